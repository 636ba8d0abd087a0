// Unit tests of the admin page's pure helpers, run by `node --test`. Importing app.js here
// also shows that it wires nothing without a document.

import assert from "node:assert/strict";
import { test } from "node:test";

import {
  buildCommandJobRequest,
  buildEnrollmentTokenRequest,
  escapeHtml,
  formatApiError,
  parseCommandArgs,
  renderAgents,
  renderAudit,
  renderCreatedEnrollmentToken,
  renderDrift,
  renderEnrollmentTokens,
  renderJobOutput,
  renderJobs,
  renderSnapshot,
} from "../../assets/admin/app.js";

// Element descriptions: { tag, attrs, children } with texts as plain strings.
function textOf(nodes) {
  return [].concat(nodes).map((n) => (typeof n === "string" ? n : textOf(n.children))).join("");
}

function elements(nodes) {
  return [].concat(nodes).flatMap((n) => (typeof n === "string" ? [] : [n, ...elements(n.children)]));
}

function rowTexts(nodes) {
  return elements(nodes)
    .filter((n) => n.tag === "li")
    .map((li) => li.children.map((c) => textOf(c)));
}

const PROBE = `<img src=x onerror=alert(1)>"'&`;

test("escapeHtml replaces the five markup characters", () => {
  const cases = [
    ["plain", "plain"],
    ["<img src=x onerror=alert(1)>", "&lt;img src=x onerror=alert(1)&gt;"],
    [`a & "b" 'c'`, "a &amp; &quot;b&quot; &#39;c&#39;"],
    ["&amp;", "&amp;amp;"],
    [undefined, ""],
    [42, "42"],
  ];
  for (const [input, expected] of cases) assert.equal(escapeHtml(input), expected);
});

test("formatApiError", () => {
  const rejected = "Controller rejected this request. Check the admin token and permissions.";
  assert.equal(formatApiError("/api/agents", 401), rejected);
  assert.equal(formatApiError("/api/agents", 403), rejected);
  assert.equal(formatApiError("/api/jobs/j1/output", 500), "/api/jobs/j1/output returned 500");
});

test("renderers keep API text as text, never as elements or attributes", () => {
  const hostile = { id: PROBE, name: PROBE, status: PROBE, hostname: PROBE, os: PROBE, arch: PROBE };
  const rendered = [
    renderAgents([{ ...hostile, labels: [{ key: PROBE, value: PROBE }] }], PROBE),
    renderJobs([{ id: PROBE, command_program: PROBE, command_args: [PROBE], status: PROBE }]),
    renderAudit([{ category: PROBE, action: PROBE, actor: PROBE, target: PROBE, value_kind: PROBE, value: PROBE }]),
    renderEnrollmentTokens([{ id: PROBE, default_labels: PROBE, max_uses: 1 }]),
    renderDrift({ status: PROBE, policy_name: PROBE, expected: PROBE, actual: PROBE }),
  ];
  const allowedTags = new Set(["ul", "li", "div", "strong", "span", "p", "pre", "h3", "button"]);
  for (const nodes of rendered) {
    assert.ok(textOf(nodes).includes(PROBE));
    for (const node of elements(nodes)) {
      assert.ok(allowedTags.has(node.tag), node.tag);
      for (const name of Object.keys(node.attrs)) assert.ok(!name.startsWith("on"), name);
      // Data may only reach attributes that carry ids, never a class list built from it.
      assert.ok(!String(node.attrs.class ?? "").includes("<"), node.attrs.class);
    }
  }
});

test("renderAgents draws name, pills, labels and the facts summary", () => {
  const agents = [
    {
      id: "a1", name: "web-1", status: "online", revoked: false,
      labels: [{ key: "role", value: "web" }, { key: "env", value: "prod" }],
      hostname: "h1", os: "linux", arch: "x86_64", last_seen_age_seconds: 0,
    },
    { id: "a2", name: "", status: "offline", revoked: true, labels: [], hostname: null, os: null, arch: null,
      last_seen_age_seconds: null },
    { id: "a3", name: "db", labels: [], os: "linux", last_seen_age_seconds: 12 },
  ];
  assert.deepEqual(rowTexts(renderAgents(agents, "a2")), [
    ["web-1online", "a1", "role=web, env=prod", "h1 · linux/x86_64 · last seen 0s ago"],
    ["a2offlinerevoked", "a2", "no labels", "no facts summary"],
    ["dbunknown", "a3", "no labels", "linux · last seen 12s ago"],
  ]);
  const rows = elements(renderAgents(agents, "a2")).filter((n) => n.tag === "li");
  assert.deepEqual(rows.map((r) => r.attrs["data-agent-id"]), ["a1", "a2", "a3"]);
  assert.deepEqual(rows.map((r) => r.attrs.class.includes("selected")), [false, true, false]);
  const pills = elements(rows[1]).filter((n) => n.attrs.class?.startsWith("pill"));
  assert.deepEqual(pills.map((p) => [textOf(p), p.attrs.class]), [
    ["offline", "pill pill-red"],
    ["revoked", "pill pill-grey"],
  ]);
  assert.equal(textOf(renderAgents([], null)), "No agents enrolled.");
  assert.equal(textOf(renderAgents(null, null)), "No agents enrolled.");
});

test("renderSnapshot and renderDrift", () => {
  assert.equal(renderSnapshot({ body: { hostname: "h1", disks: [1] } }, "No facts snapshot."),
    '{\n  "hostname": "h1",\n  "disks": [\n    1\n  ]\n}');
  for (const empty of [null, undefined, {}, { body: null }]) {
    assert.equal(renderSnapshot(empty, "No metrics snapshot."), "No metrics snapshot.");
  }
  assert.equal(textOf(renderDrift(null)), "No drift report.");
  const drift = renderDrift({ status: "drifted", policy_name: "base", expected: "running", actual: "stopped" });
  assert.equal(textOf(drift), "driftedbaseExpectedrunningActualstopped");
  assert.equal(elements(drift)[1].attrs.class, "pill pill-red");
});

test("renderJobs and renderAudit rows", () => {
  const jobs = [
    { id: "j1", command_program: "uptime", command_args: ["-a", "-b"], status: "success", target_count: 2 },
    { id: "j2", command_program: null, command_args: [], status: "queued", target_count: 1 },
    { id: "j3" },
  ];
  assert.deepEqual(rowTexts(renderJobs(jobs)), [
    ["j1success", "uptime -a -b", "2 target(s)"],
    ["j2queued", "non-command job", "1 target(s)"],
    ["j3unknown", "non-command job", "0 target(s)"],
  ]);
  assert.equal(textOf(renderJobs([])), "No jobs created.");

  const events = [{ category: "security", action: "auth_failed", actor: "agent", target: "a1", value_kind: "plain", value: "bad" }];
  assert.deepEqual(rowTexts(renderAudit(events)), [["securityauth_failed -> agent -> a1", "plain:bad"]]);
  assert.equal(textOf(renderAudit(null)), "No audit events.");
});

test("renderEnrollmentTokens: remaining uses never below zero, revoked rows faded and disabled", () => {
  const tokens = [
    { id: "et-1", default_labels: "role=web", max_uses: 3, used_count: 1, remaining_uses: 2, revoked: false, expires_at_epoch: 0 },
    { id: "et-2", default_labels: "", max_uses: 1, used_count: 4, revoked: true },
    { id: "et-3", max_uses: 5, used_count: 2, revoked: false },
  ];
  const nodes = renderEnrollmentTokens(tokens);
  assert.deepEqual(rowTexts(nodes), [
    ["et-1activeRevoke", "role=web", "2 of 3 use(s) left · expires unknown"],
    ["et-2revokedRevoke", "no default labels", "0 of 1 use(s) left · expires unknown"],
    ["et-3activeRevoke", "no default labels", "3 of 5 use(s) left · expires unknown"],
  ]);
  const rows = elements(nodes).filter((n) => n.tag === "li");
  assert.deepEqual(rows.map((r) => r.attrs.class), ["row", "row faded", "row"]);
  const buttons = elements(nodes).filter((n) => n.tag === "button");
  assert.deepEqual(buttons.map((b) => [b.attrs["data-token-id"], b.attrs.disabled]), [
    ["et-1", false], ["et-2", true], ["et-3", false],
  ]);
  const dated = textOf(renderEnrollmentTokens([{ id: "et-4", max_uses: 1, used_count: 0, expires_at_epoch: 1700000000 }]));
  assert.match(dated, /expires \S/);
  assert.doesNotMatch(dated, /unknown/);
  assert.equal(textOf(renderEnrollmentTokens([])), "No enrollment tokens created.");
});

test("renderCreatedEnrollmentToken shows the token and the enrollment command", () => {
  const created = { id: "et-1", token: "enroll-01ABC" };
  assert.equal(
    renderCreatedEnrollmentToken(created, { controllerUrl: " http://127.0.0.1:8080 ", agentName: "web-01" }),
    "One-time token:\nenroll-01ABC\n\nAgent init command:\n" +
      "corvath agent init --url http://127.0.0.1:8080 --token enroll-01ABC --name web-01",
  );
  assert.equal(
    renderCreatedEnrollmentToken(created, { controllerUrl: "", agentName: "  " }).split("\n").at(-1),
    "corvath agent init --url https://controller.example.com:8443 --token enroll-01ABC --name agent-01",
  );
});

test("buildEnrollmentTokenRequest reads whole numbers of at least 1", () => {
  assert.deepEqual(buildEnrollmentTokenRequest({ labels: "  role=web ", maxUses: "2", expiresInSeconds: " 60 " }), {
    labels: "role=web",
    max_uses: 2,
    expires_in_seconds: 60,
  });
  const maxUses = "Max uses must be at least 1.";
  const expiry = "Expiry must be at least 1 second.";
  const cases = [
    [["0", "60"], maxUses],
    [["", "60"], maxUses],
    [["1.5", "60"], maxUses],
    [["-1", "60"], maxUses],
    [["1e2", "60"], maxUses],
    [["0", "0"], maxUses],
    [["1", "0"], expiry],
    [["1", ""], expiry],
    [["1", "abc"], expiry],
  ];
  for (const [[maxUsesText, expiryText], message] of cases) {
    assert.throws(() => buildEnrollmentTokenRequest({ maxUses: maxUsesText, expiresInSeconds: expiryText }),
      { message }, `${maxUsesText}/${expiryText}`);
  }
});

test("parseCommandArgs splits at runs of white space", () => {
  const cases = [
    ["-a", ["-a"]],
    ["-l   -h\t/tmp", ["-l", "-h", "/tmp"]],
    ["  \t  ", []],
    ["", []],
    [" x\n y ", ["x", "y"]],
  ];
  for (const [input, expected] of cases) assert.deepEqual(parseCommandArgs(input), expected, JSON.stringify(input));
});

test("buildCommandJobRequest fills every field and checks the form in order", () => {
  assert.deepEqual(
    buildCommandJobRequest({ agentId: "a1", program: "  uptime ", argsText: "-a  -b", confirmed: true, nowMs: 1700000000123 }),
    {
      job_id: "job-ui-1700000000123",
      target_agent_ids: ["a1"],
      program: "uptime",
      args: ["-a", "-b"],
      timeout_seconds: 30,
      confirmed_high_risk: true,
      confirmed_by: "web-admin",
      expires_in_seconds: 60,
      nonce_prefix: "job-ui-1700000000123",
    },
  );
  const cases = [
    [{ agentId: null, program: "", confirmed: false }, "Select an agent from the Agents list before running a command."],
    [{ agentId: "a1", program: " \t", confirmed: false }, "Enter a program to run, for example uptime."],
    [{ agentId: "a1", program: "uptime", confirmed: false }, "Check Confirm high-risk execution before running the command."],
  ];
  for (const [input, message] of cases) {
    assert.throws(() => buildCommandJobRequest({ argsText: "", nowMs: 1, ...input }), { message });
  }
});

test("renderJobOutput joins chunks without a separator", () => {
  assert.equal(
    renderJobOutput([
      { agent_id: "agent-1", stream: "stdout", data: "line 1\n" },
      { agent_id: "agent-1", stream: "stderr", data: "oops" },
      { data: "!" },
    ]),
    "[agent-1 stdout] line 1\n[agent-1 stderr] oops[agent stdout] !",
  );
  assert.equal(renderJobOutput([]), "No job output.");
  assert.equal(renderJobOutput(null), "No job output.");
});
