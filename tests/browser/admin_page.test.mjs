// The admin web app in a real browser: Debian's headless Chromium, driven by playwright-core,
// against a controller started with `corvath controller init` and `corvath controller start`
// on 127.0.0.1. A scripted agent enrolls and reports facts; one of them, and one job's program,
// carry markup that must be shown as text.
//
// Screenshots go to CORVATH_BROWSER_ARTIFACTS (the build folder when run by ctest).

import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { chromium } from "playwright-core";

import { Controller, waitFor } from "./controller.mjs";
import { ScriptedAgent } from "./scripted_agent.mjs";

const CHROMIUM = process.env.CORVATH_CHROMIUM || "/usr/bin/chromium";
const ARTIFACTS = process.env.CORVATH_BROWSER_ARTIFACTS || join(tmpdir(), "corvath-browser-artifacts");
const REJECTED = "Controller rejected this request. Check the admin token and permissions.";
const HOSTILE_HOSTNAME = "<img src=x onerror=alert(1)>";
const HOSTILE_PROGRAM = "<b>x</b>";

const FACTS = { hostname: HOSTILE_HOSTNAME, os: "linux", arch: "x86_64", kernel: "6.1.0", uptime_seconds: 3600 };
const METRICS = { cpu_percent: 12.5, memory_used_bytes: 1048576, load: [0.1, 0.2, 0.3] };

const controller = new Controller();
let agent;
let context;
let page;
let profileDir;
const dialogs = [];
const pageErrors = [];
const consoleErrors = [];
const requests = [];
let expectedConfirm = null;

async function statusIs(text, kind) {
  await waitFor(`status "${text}"`, async () => (await page.textContent("#status")) === text);
  if (kind) assert.equal(await page.getAttribute("#status", "class"), `status ${kind}`);
}

function answerWith(data) {
  return () => ({ chunks: [{ stream: "stdout", data }], exitCode: 0 });
}

// A failure while setting up names the controller's own output, which usually says why.
before(async () => {
  try {
    await setUp();
  } catch (error) {
    throw new Error(`${error.message}${error.cause ? ` (${error.cause.message})` : ""}\ncontroller output:\n${controller.output}`);
  }
});

async function setUp() {
  controller.init();
  await controller.start();

  const enrollment = await controller.apiExpect(201, "POST", "/api/enrollment-tokens", { max_uses: 1 });
  agent = ScriptedAgent.enroll(controller, { name: "web-01", token: enrollment.token, labels: "role=web" });
  assert.equal(agent.agentId, "agent-web-01");
  // A job whose program is markup, created over the API and answered by the agent's first
  // session, which also brings the facts with the markup host name.
  await controller.apiExpect(201, "POST", "/api/jobs/command", {
    job_id: "job-probe",
    target_agent_ids: [agent.agentId],
    program: HOSTILE_PROGRAM,
    args: [],
    timeout_seconds: 30,
    confirmed_high_risk: true,
    confirmed_by: "browser-test",
    expires_in_seconds: 60,
  });
  const task = await agent.session(controller, { facts: FACTS, metrics: METRICS, answerTask: answerWith("probe\n") });
  assert.equal(task?.envelope.job_id, "job-probe");

  profileDir = mkdtempSync(join(tmpdir(), "corvath-chromium-"));
  context = await chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
  page = context.pages()[0] ?? (await context.newPage());
  page.on("dialog", async (dialog) => {
    dialogs.push(`${dialog.type()}: ${dialog.message()}`);
    if (dialog.type() === "confirm" && dialog.message() === expectedConfirm) await dialog.accept();
    else await dialog.dismiss();
  });
  page.on("pageerror", (error) => pageErrors.push(error.message));
  page.on("console", (message) => {
    if (message.type() === "error") consoleErrors.push(`${message.text()} (${message.location().url})`);
  });
  page.on("request", (request) => {
    requests.push({ url: request.url(), authorization: request.headers().authorization });
  });
  await page.goto(`${controller.origin}/admin`);
}

after(async () => {
  await context?.close();
  if (profileDir) rmSync(profileDir, { recursive: true, force: true });
  await controller.stop();
});

test("the page starts empty and asks for the admin token", async () => {
  assert.equal(await page.title(), "Corvath Tarnex Admin");
  assert.equal(await page.textContent("h1"), "Corvath Tarnex Admin");
  assert.equal(await page.textContent("#status"), "Enter the one-time admin token printed by corvath controller init.");
  assert.equal(await page.textContent("#status code"), "corvath controller init");
  assert.equal(await page.textContent("#agents-count"), "0 known");
  assert.equal(await page.isDisabled("#revoke-key"), true);
  assert.equal(await page.textContent("#agents-list"), "No data loaded.");
  assert.equal(await page.textContent("#facts"), "Select an agent.");
  assert.equal(await page.textContent("#run-output"), "No job output.");
});

test("a wrong token shows the rejection and loads nothing", async () => {
  await page.fill("#admin-token", "admin-wrong");
  await page.click("#refresh");
  await statusIs(REJECTED, "error");
  assert.equal(await page.textContent("#agents-count"), "0 known");
  assert.equal(await page.textContent("#agents-list"), "No data loaded.");
  assert.equal(await page.textContent("#jobs-list"), "No jobs loaded.");
  // Chromium logs the 401 answer itself; the page must not add errors of its own.
  assert.ok(consoleErrors.every((line) => line.includes("status of 401")), consoleErrors.join("\n"));
  consoleErrors.length = 0;
});

test("an empty token is refused before any request", async () => {
  const before = requests.length;
  await page.fill("#admin-token", "   ");
  await page.click("#refresh");
  await statusIs("Admin token is required.", "error");
  assert.equal(requests.length, before);
});

test("Refresh with a pasted Bearer value loads the fleet", async () => {
  await page.fill("#admin-token", `  Bearer ${controller.adminToken} `);
  await page.click("#refresh");
  await statusIs("Loaded latest controller data.", "success");
  assert.equal(await page.textContent("#agents-count"), "1 known");
  assert.equal(await page.isEnabled("#revoke-key"), true);
  const row = page.locator(`#agents-list li[data-agent-id="${agent.agentId}"]`);
  assert.match(await row.innerText(), /web-01/);
  assert.match(await row.getAttribute("class"), /selected/);
});

test("the selected agent's facts and metrics are shown as indented JSON", async () => {
  await waitFor("facts", async () => (await page.textContent("#facts")).includes("hostname"));
  const facts = await page.textContent("#facts");
  assert.deepEqual(JSON.parse(facts), FACTS);
  assert.equal(facts, JSON.stringify(FACTS, null, 2));
  assert.deepEqual(JSON.parse(await page.textContent("#metrics")), METRICS);
  assert.equal(await page.textContent("#drift"), "No drift report.");
});

test("markup from an agent and from an API caller is shown as text", async () => {
  const agentRow = await page.locator("#agents-list li").first().innerText();
  assert.ok(agentRow.includes(`${HOSTILE_HOSTNAME} · linux/x86_64 · last seen`), agentRow);
  const jobRow = await page.locator('#jobs-list li[data-job-id="job-probe"]').innerText();
  assert.ok(jobRow.includes(HOSTILE_PROGRAM), jobRow);
  assert.equal(await page.locator("img").count(), 0);
  assert.equal(await page.locator("#jobs-list b").count(), 0);
  assert.deepEqual(dialogs, []);
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(consoleErrors, []);
});

test("a created enrollment token shows its one-time value and init command", async () => {
  await page.fill("#token-agent-name", "");
  await page.click("#create-token");
  await waitFor("the created token", async () => (await page.textContent("#created-token")).startsWith("One-time token:"));
  const box = await page.textContent("#created-token");
  assert.ok(box.includes("--token enroll-"), box);
  assert.ok(box.includes("--name agent-01"), box);
  const id = /^Created enrollment token (et-\S+)\. Copy the token before refreshing\.$/.exec(
    await page.textContent("#status"),
  )?.[1];
  assert.ok(id, await page.textContent("#status"));

  await waitFor("the new token row", async () => (await page.locator(`#tokens-list li[data-token-row="${id}"]`).count()) === 1);
  const row = page.locator(`#tokens-list li[data-token-row="${id}"]`);
  assert.match(await row.innerText(), /active/);
  assert.match(await row.innerText(), /1 of 1 use\(s\) left/);

  await row.locator("button").click();
  await statusIs(`Revoked enrollment token ${id}.`, "success");
  await waitFor("the faded row", async () => (await row.getAttribute("class")) === "row faded");
  assert.equal(await row.locator("button").isDisabled(), true);
  assert.match(await row.innerText(), /revoked/);
});

test("revoking a token that the API already revoked is an error, not a success", async () => {
  const created = await controller.apiExpect(201, "POST", "/api/enrollment-tokens", {});
  await page.fill("#admin-token", "");
  await page.click("#create-token"); // any action with an empty field keeps the stored token
  await waitFor("both new rows", async () => (await page.locator(`#tokens-list li[data-token-row="${created.id}"]`).count()) === 1);
  await controller.apiExpect(204, "DELETE", `/api/enrollment-tokens/${created.id}`);

  const row = page.locator(`#tokens-list li[data-token-row="${created.id}"]`);
  await row.locator("button").click();
  await statusIs(`/api/enrollment-tokens/${created.id} returned 404`, "error");
  assert.ok(consoleErrors.every((line) => line.includes("status of 404")), consoleErrors.join("\n"));
  consoleErrors.length = 0;
});

test("Run checks the confirmation, then queues the job and shows the agent's output", async () => {
  await page.fill("#run-program", "uptime");
  await page.fill("#run-args", "-p   --since");
  await page.uncheck("#run-confirm");
  await page.click("#run");
  await statusIs("Check Confirm high-risk execution before running the command.", "error");

  await page.check("#run-confirm");
  await page.click("#run");
  await waitFor("the job to be created", async () => /^Created job-ui-\d+ for 1 target\.$/.test(await page.textContent("#status")));
  const jobId = /^Created (job-ui-\d+) /.exec(await page.textContent("#status"))[1];

  const task = await agent.session(controller, { facts: FACTS, metrics: METRICS, answerTask: answerWith(" 16:00 up 1 day\n") });
  assert.equal(task?.envelope.job_id, jobId);
  assert.deepEqual(task.task, {
    kind: "command",
    payload: { ...task.task.payload, program: "uptime", args: ["-p", "--since"] },
  });

  // The page polls ten times, a second apart.
  await waitFor(
    "the job output",
    async () => (await page.textContent("#run-output")) === `[${agent.agentId} stdout]  16:00 up 1 day\n`,
    { timeoutMs: 12000 },
  );
});

test("clicking a job in the list shows its output", async () => {
  await page.click('#jobs-list li[data-job-id="job-probe"]');
  await waitFor("the probe job's output", async () => (await page.textContent("#run-output")) === `[${agent.agentId} stdout] probe\n`);
});

// The ids hold what a path segment carries as it is (':' and '@') and what a browser must escape
// (non-ASCII letters), which only the job routes decode.
test("a job whose id holds ':' and '@', and one whose id is not ASCII, show their output", async () => {
  const jobs = [
    { id: "deploy@web:1", path: "/api/jobs/deploy@web:1/output" },
    { id: "jöb-ü-日本", path: "/api/jobs/j%C3%B6b-%C3%BC-%E6%97%A5%E6%9C%AC/output" },
  ];
  for (const { id } of jobs) {
    await controller.apiExpect(201, "POST", "/api/jobs/command", {
      job_id: id,
      target_agent_ids: [agent.agentId],
      program: "hostname",
      args: [],
      timeout_seconds: 30,
      confirmed_high_risk: true,
      confirmed_by: "browser-test",
      expires_in_seconds: 60,
    });
    const task = await agent.session(controller, { facts: FACTS, metrics: METRICS, answerTask: answerWith(`output of ${id}\n`) });
    assert.equal(task?.envelope.job_id, id);
  }
  await page.fill("#admin-token", controller.adminToken);
  await page.click("#refresh");
  await statusIs("Loaded latest controller data.", "success");
  for (const { id, path } of jobs) {
    await page.click(`#jobs-list li[data-job-id="${id}"]`);
    await waitFor(`the output of ${id}`, async () => (await page.textContent("#run-output")) === `[${agent.agentId} stdout] output of ${id}\n`);
    assert.ok(requests.some((r) => new URL(r.url).pathname === path), path);
  }
});

test("the page keeps nothing in the browser and talks only to its own origin with the token", async () => {
  assert.equal(await page.evaluate(() => localStorage.length), 0);
  assert.equal(await page.evaluate(() => sessionStorage.length), 0);
  assert.equal(await page.evaluate(() => document.cookie), "");
  assert.deepEqual(await context.cookies(), []);

  assert.ok(requests.length > 10);
  for (const request of requests) {
    assert.equal(new URL(request.url).origin, controller.origin, request.url);
    if (new URL(request.url).pathname.startsWith("/api/")) {
      assert.match(request.authorization ?? "", /^Bearer admin-/, request.url);
    }
  }
  const withToken = requests.filter((r) => r.authorization === `Bearer ${controller.adminToken}`);
  assert.ok(withToken.length > 5);
});

test("Revoke key asks first, then shows the agent offline and revoked", async () => {
  expectedConfirm = "Revoke key for web-01?";
  await page.click("#revoke-key");
  await statusIs("Revoked agent key for web-01.", "success");
  assert.deepEqual(dialogs, ["confirm: Revoke key for web-01?"]);
  const row = await page.locator("#agents-list li").first().innerText();
  assert.match(row, /offline/);
  assert.match(row, /revoked/);
  assert.equal(await page.isDisabled("#revoke-key"), true);
  assert.deepEqual(pageErrors, []);
  assert.deepEqual(consoleErrors, []);
});

test("screenshots at 1280 and 800 pixels: three columns, then one", async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  const columns = () => page.evaluate(() => getComputedStyle(document.querySelector(".panels")).gridTemplateColumns.split(" ").length);

  await page.setViewportSize({ width: 1280, height: 900 });
  assert.equal(await columns(), 3);
  await page.screenshot({ path: join(ARTIFACTS, "admin-1280.png"), fullPage: true });

  await page.setViewportSize({ width: 800, height: 900 });
  assert.equal(await columns(), 1);
  await page.screenshot({ path: join(ARTIFACTS, "admin-800.png"), fullPage: true });
});
