// The admin page. The helpers at the top are pure: they turn API answers into element
// descriptions or plain text and build request bodies, so they run in Node.js as well. The
// page is wired only when a document exists.
//
// Agents and API callers choose much of the text shown here (names, host names, labels,
// programs, audit values). None of it is ever parsed as markup: renderers return plain
// element descriptions whose texts become text nodes, and the snapshot, output and token
// boxes are set through textContent.

import { createApiClient, formatApiError, normalizeAdminToken } from "./api-client.js";

export { formatApiError };

const HTML_ESCAPES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

export function escapeHtml(value) {
  return String(value ?? "").replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

// An element description: a fixed tag and attributes chosen by this file, and children that
// are descriptions or texts. Falsy children are dropped so optional parts read naturally.
function el(tag, attrs, ...children) {
  return {
    tag,
    attrs: attrs ?? {},
    children: children
      .flat()
      .filter((c) => c !== null && c !== undefined && c !== false)
      .map((c) => (typeof c === "object" ? c : String(c))),
  };
}

function emptyNote(text) {
  return [el("p", { class: "empty" }, text)];
}

function asList(value) {
  return Array.isArray(value) ? value : [];
}

function asText(value) {
  if (value === null || value === undefined) return "";
  return typeof value === "string" ? value : JSON.stringify(value);
}

const GREEN_PILLS = new Set(["online", "compliant", "agent", "active"]);
const RED_PILLS = new Set(["offline", "drifted", "security"]);

function pill(text) {
  const word = String(text);
  const colour = GREEN_PILLS.has(word) ? "pill-green" : RED_PILLS.has(word) ? "pill-red" : "pill-grey";
  return el("span", { class: `pill ${colour}` }, word);
}

function hasText(value) {
  return typeof value === "string" ? value !== "" : value !== null && value !== undefined;
}

function agentSummaryLine(agent) {
  const parts = [];
  if (hasText(agent.hostname)) parts.push(String(agent.hostname));
  const platform = [agent.os, agent.arch].filter(hasText).join("/");
  if (platform !== "") parts.push(platform);
  if (typeof agent.last_seen_age_seconds === "number") {
    parts.push(`last seen ${agent.last_seen_age_seconds}s ago`);
  }
  return parts.length === 0 ? "no facts summary" : parts.join(" · ");
}

function agentLabels(agent) {
  const labels = asList(agent.labels).map((l) => `${asText(l?.key)}=${asText(l?.value)}`);
  return labels.length === 0 ? "no labels" : labels.join(", ");
}

export function renderAgents(agents, selectedId) {
  const list = asList(agents);
  if (list.length === 0) return emptyNote("No agents enrolled.");
  return [
    el(
      "ul",
      { class: "rows" },
      list.map((agent) => {
        const id = asText(agent.id);
        const selected = selectedId !== null && selectedId !== undefined && id === selectedId;
        return el(
          "li",
          { class: selected ? "row clickable selected" : "row clickable", "data-agent-id": id },
          el(
            "div",
            { class: "row-head" },
            el("strong", {}, hasText(agent.name) ? asText(agent.name) : id),
            pill(agent.revoked ? "offline" : hasText(agent.status) ? asText(agent.status) : "unknown"),
            agent.revoked && pill("revoked"),
          ),
          el("div", { class: "sub mono" }, id),
          el("div", { class: "sub" }, agentLabels(agent)),
          el("div", { class: "sub" }, agentSummaryLine(agent)),
        );
      }),
    ),
  ];
}

// Facts and metrics boxes are plain text: the snapshot body indented, or the empty text.
export function renderSnapshot(snapshot, emptyText) {
  if (snapshot === null || snapshot === undefined || snapshot.body === undefined || snapshot.body === null) {
    return emptyText;
  }
  return JSON.stringify(snapshot.body, null, 2);
}

export function renderDrift(report) {
  if (report === null || report === undefined || typeof report !== "object") {
    return emptyNote("No drift report.");
  }
  return [
    el(
      "div",
      { class: "row-head" },
      pill(hasText(report.status) ? asText(report.status) : "unknown"),
      el("strong", {}, asText(report.policy_name)),
    ),
    el(
      "div",
      { class: "columns" },
      el("div", {}, el("h3", {}, "Expected"), el("pre", { class: "box" }, asText(report.expected))),
      el("div", {}, el("h3", {}, "Actual"), el("pre", { class: "box" }, asText(report.actual))),
    ),
  ];
}

export function renderAudit(events) {
  const list = asList(events);
  if (list.length === 0) return emptyNote("No audit events.");
  return [
    el(
      "ul",
      { class: "rows" },
      list.map((event) =>
        el(
          "li",
          { class: "row" },
          el(
            "div",
            { class: "row-head" },
            pill(asText(event.category)),
            el("span", {}, [event.action, event.actor, event.target].map(asText).join(" -> ")),
          ),
          el("div", { class: "sub mono" }, `${asText(event.value_kind)}:${asText(event.value)}`),
        ),
      ),
    ),
  ];
}

function jobCommand(job) {
  if (!hasText(job.command_program)) return "non-command job";
  return [job.command_program, ...asList(job.command_args)].map(asText).join(" ");
}

export function renderJobs(jobs) {
  const list = asList(jobs);
  if (list.length === 0) return emptyNote("No jobs created.");
  return [
    el(
      "ul",
      { class: "rows" },
      list.map((job) =>
        el(
          "li",
          { class: "row clickable", "data-job-id": asText(job.id) },
          el(
            "div",
            { class: "row-head" },
            el("strong", { class: "mono" }, asText(job.id)),
            pill(hasText(job.status) ? asText(job.status) : "unknown"),
          ),
          el("div", { class: "sub mono" }, jobCommand(job)),
          el("div", { class: "sub" }, `${typeof job.target_count === "number" ? job.target_count : 0} target(s)`),
        ),
      ),
    ),
  ];
}

function remainingUses(token) {
  if (typeof token.remaining_uses === "number") return token.remaining_uses;
  const max = typeof token.max_uses === "number" ? token.max_uses : 0;
  const used = typeof token.used_count === "number" ? token.used_count : 0;
  return Math.max(0, max - used);
}

function expiryText(epochSeconds) {
  if (typeof epochSeconds !== "number" || epochSeconds === 0) return "expires unknown";
  return `expires ${new Date(epochSeconds * 1000).toLocaleString()}`;
}

export function renderEnrollmentTokens(tokens) {
  const list = asList(tokens);
  if (list.length === 0) return emptyNote("No enrollment tokens created.");
  return [
    el(
      "ul",
      { class: "rows" },
      list.map((token) => {
        const id = asText(token.id);
        const revoked = token.revoked === true;
        return el(
          "li",
          { class: revoked ? "row faded" : "row", "data-token-row": id },
          el(
            "div",
            { class: "row-head" },
            el("strong", { class: "mono" }, id),
            pill(revoked ? "revoked" : "active"),
            el("button", { type: "button", class: "small", "data-token-id": id, disabled: revoked }, "Revoke"),
          ),
          el("div", { class: "sub" }, hasText(token.default_labels) ? asText(token.default_labels) : "no default labels"),
          el(
            "div",
            { class: "sub" },
            `${remainingUses(token)} of ${typeof token.max_uses === "number" ? token.max_uses : 0} use(s) left`,
            " · ",
            expiryText(token.expires_at_epoch),
          ),
        );
      }),
    ),
  ];
}

export const EXAMPLE_CONTROLLER_URL = "https://controller.example.com:8443";

// The token box text: the one-time token and the command that enrolls an agent with it.
export function renderCreatedEnrollmentToken(created, { controllerUrl = "", agentName = "" } = {}) {
  const token = asText(created?.token);
  const url = String(controllerUrl).trim() || EXAMPLE_CONTROLLER_URL;
  const name = String(agentName).trim() || "agent-01";
  return [
    "One-time token:",
    token,
    "",
    "Agent init command:",
    `corvath agent init --url ${url} --token ${token} --name ${name}`,
  ].join("\n");
}

function positiveInteger(text) {
  const trimmed = String(text ?? "").trim();
  if (!/^[0-9]+$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return value >= 1 ? value : null;
}

export function buildEnrollmentTokenRequest({ labels = "", maxUses, expiresInSeconds }) {
  const max = positiveInteger(maxUses);
  if (max === null) throw new Error("Max uses must be at least 1.");
  const expiry = positiveInteger(expiresInSeconds);
  if (expiry === null) throw new Error("Expiry must be at least 1 second.");
  return { labels: String(labels).trim(), max_uses: max, expires_in_seconds: expiry };
}

export function parseCommandArgs(text) {
  return String(text ?? "")
    .split(/\s+/)
    .filter((part) => part !== "");
}

// The checks run in the order the operator meets the fields; the admin token is checked
// before this by the caller.
export function buildCommandJobRequest({ agentId, program, argsText, confirmed, nowMs }) {
  if (!agentId) throw new Error("Select an agent from the Agents list before running a command.");
  const trimmedProgram = String(program ?? "").trim();
  if (trimmedProgram === "") throw new Error("Enter a program to run, for example uptime.");
  if (!confirmed) throw new Error("Check Confirm high-risk execution before running the command.");
  const jobId = `job-ui-${nowMs}`;
  return {
    job_id: jobId,
    target_agent_ids: [agentId],
    program: trimmedProgram,
    args: parseCommandArgs(argsText),
    timeout_seconds: 30,
    confirmed_high_risk: true,
    confirmed_by: "web-admin",
    expires_in_seconds: 60,
    nonce_prefix: jobId,
  };
}

// Chunks are joined without a separator: the data's own line breaks divide the lines.
export function renderJobOutput(chunks) {
  const list = asList(chunks);
  if (list.length === 0) return "No job output.";
  return list
    .map((c) => `[${hasText(c?.agent_id) ? asText(c.agent_id) : "agent"} ${hasText(c?.stream) ? asText(c.stream) : "stdout"}] ${asText(c?.data)}`)
    .join("");
}

// ---------------------------------------------------------------------------------------
// The page.

const TOKEN_REQUIRED = "Admin token is required. Paste the token from controller init, then retry.";
const POLL_ATTEMPTS = 10;
const POLL_INTERVAL_MS = 1000;

function buildNode(doc, node) {
  if (typeof node === "string") return doc.createTextNode(node);
  const element = doc.createElement(node.tag);
  for (const [name, value] of Object.entries(node.attrs)) {
    if (value === false || value === null || value === undefined) continue;
    element.setAttribute(name, value === true ? "" : String(value));
  }
  for (const child of node.children) element.appendChild(buildNode(doc, child));
  return element;
}

function mount(container, nodes) {
  container.replaceChildren(...nodes.map((n) => buildNode(container.ownerDocument, n)));
}

function wirePage(doc, win) {
  const $ = (id) => doc.getElementById(id);
  const state = {
    token: "",
    agents: [],
    selectedAgentId: null,
    lastJobId: null,
    lastCreatedToken: null,
    pollGeneration: 0,
  };
  const api = createApiClient({ getToken: () => state.token });

  function setStatus(text, kind) {
    const status = $("status");
    status.textContent = text;
    status.className = kind ? `status ${kind}` : "status";
  }

  // Every action but Refresh: a typed token replaces the kept one, an empty field keeps it.
  function requireToken() {
    const typed = normalizeAdminToken($("admin-token").value);
    if (typed !== "") state.token = typed;
    if (state.token === "") throw new Error(TOKEN_REQUIRED);
  }

  function runAction(action) {
    return async (event) => {
      event?.preventDefault?.();
      try {
        await action(event);
      } catch (error) {
        setStatus(error?.message || String(error), "error");
      }
    };
  }

  function selectedAgent() {
    return state.agents.find((a) => a.id === state.selectedAgentId) ?? null;
  }

  function drawAgents() {
    $("agents-count").textContent = `${state.agents.length} known`;
    mount($("agents-list"), renderAgents(state.agents, state.selectedAgentId));
    const agent = selectedAgent();
    $("revoke-key").disabled = !(agent && agent.revoked !== true);
  }

  async function loadDetails() {
    const agentId = state.selectedAgentId;
    if (!agentId) return;
    const [facts, metrics, drift] = await Promise.allSettled([
      api.getLatestFacts(agentId),
      api.getLatestMetrics(agentId),
      api.getLatestDrift(agentId),
    ]);
    // The operator may have picked another agent while these were on their way.
    if (state.selectedAgentId !== agentId) return;
    const failed = (label) => `Could not load ${label}. Refresh or check controller logs.`;
    $("facts").textContent =
      facts.status === "fulfilled" ? renderSnapshot(facts.value, "No facts snapshot.") : failed("facts");
    $("metrics").textContent =
      metrics.status === "fulfilled" ? renderSnapshot(metrics.value, "No metrics snapshot.") : failed("metrics");
    mount($("drift"), drift.status === "fulfilled" ? renderDrift(drift.value) : emptyNote(failed("drift")));
  }

  async function loadAgents() {
    state.agents = asList(await api.listAgents());
    if (!state.agents.some((a) => a.id === state.selectedAgentId)) {
      state.selectedAgentId = state.agents.length > 0 ? state.agents[0].id : null;
    }
    drawAgents();
    await loadDetails();
  }

  async function loadJobs() {
    mount($("jobs-list"), renderJobs(await api.listJobs()));
  }

  async function loadAudit() {
    mount($("audit-list"), renderAudit(await api.listAudit()));
  }

  async function loadTokens() {
    mount($("tokens-list"), renderEnrollmentTokens(await api.listEnrollmentTokens()));
  }

  async function reloadEverything() {
    state.token = normalizeAdminToken($("admin-token").value);
    if (state.token === "") {
      setStatus("Admin token is required.", "error");
      return;
    }
    setStatus("Loading controller data...");
    await loadAgents();
    await Promise.all([loadJobs(), loadAudit(), loadTokens()]);
    setStatus("Loaded latest controller data.", "success");
  }

  async function pollOutput(jobId) {
    const generation = ++state.pollGeneration;
    for (let attempt = 1; attempt <= POLL_ATTEMPTS; attempt += 1) {
      const chunks = await api.getJobOutput(jobId);
      // A newer run or a click on another job took the box over.
      if (generation !== state.pollGeneration) return;
      $("run-output").textContent = renderJobOutput(chunks);
      if (asList(chunks).length > 0 || attempt === POLL_ATTEMPTS) return;
      await new Promise((resolve) => win.setTimeout(resolve, POLL_INTERVAL_MS));
      if (generation !== state.pollGeneration) return;
    }
  }

  async function createToken() {
    requireToken();
    const body = buildEnrollmentTokenRequest({
      labels: $("token-labels").value,
      maxUses: $("token-max-uses").value,
      expiresInSeconds: $("token-expiry").value,
    });
    const created = await api.createEnrollmentToken(body);
    state.lastCreatedToken = created;
    $("created-token").textContent = renderCreatedEnrollmentToken(created, {
      controllerUrl: $("token-controller-url").value,
      agentName: $("token-agent-name").value,
    });
    setStatus(`Created enrollment token ${asText(created?.id)}. Copy the token before refreshing.`, "success");
    await loadTokens();
  }

  async function revokeToken(tokenId) {
    requireToken();
    await api.revokeEnrollmentToken(tokenId);
    setStatus(`Revoked enrollment token ${tokenId}.`, "success");
    await loadTokens();
  }

  async function revokeKey() {
    requireToken();
    const agent = selectedAgent();
    if (!agent) throw new Error("Select an agent first.");
    const name = hasText(agent.name) ? asText(agent.name) : asText(agent.id);
    if (!win.confirm(`Revoke key for ${name}?`)) return;
    const answer = await api.revokeAgentKey(agent.id);
    if (answer && typeof answer === "object" && !Array.isArray(answer)) {
      state.agents = state.agents.map((a) => (a.id === agent.id ? answer : a));
    }
    drawAgents();
    await loadDetails();
    await loadAudit();
    setStatus(`Revoked agent key for ${name}.`, "success");
  }

  async function runCommand() {
    requireToken();
    const body = buildCommandJobRequest({
      agentId: state.selectedAgentId,
      program: $("run-program").value,
      argsText: $("run-args").value,
      confirmed: $("run-confirm").checked,
      nowMs: Date.now(),
    });
    const answer = await api.createCommandJob(body);
    const jobId = asText(answer?.job_id);
    state.lastJobId = jobId;
    $("run-output").textContent = "Job queued. Waiting for output...";
    setStatus(`Created ${jobId} for ${asText(answer?.target_count)} target.`, "success");
    await pollOutput(jobId);
  }

  async function openJob(jobId) {
    requireToken();
    state.lastJobId = jobId;
    await pollOutput(jobId);
  }

  async function selectAgent(agentId) {
    state.selectedAgentId = agentId;
    drawAgents();
    requireToken();
    await loadDetails();
  }

  $("token-form").addEventListener("submit", runAction(reloadEverything));
  $("token-create-form").addEventListener("submit", runAction(createToken));
  $("run-form").addEventListener("submit", runAction(runCommand));
  $("revoke-key").addEventListener("click", runAction(revokeKey));
  $("agents-list").addEventListener(
    "click",
    runAction(async (event) => {
      const row = event.target.closest("[data-agent-id]");
      if (row) await selectAgent(row.getAttribute("data-agent-id"));
    }),
  );
  $("jobs-list").addEventListener(
    "click",
    runAction(async (event) => {
      const row = event.target.closest("[data-job-id]");
      if (row) await openJob(row.getAttribute("data-job-id"));
    }),
  );
  $("tokens-list").addEventListener(
    "click",
    runAction(async (event) => {
      const button = event.target.closest("button[data-token-id]");
      if (button && !button.disabled) await revokeToken(button.getAttribute("data-token-id"));
    }),
  );
}

if (typeof document !== "undefined") {
  wirePage(document, window);
}
