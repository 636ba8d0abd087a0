// Unit tests of the admin page's API client, run by `node --test` with a fake fetch.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { test } from "node:test";

import {
  API_SCHEMA_VERSION,
  createApiClient,
  normalizeAdminToken,
} from "../../assets/admin/api-client.js";

const REJECTED = "Controller rejected this request. Check the admin token and permissions.";

// Records every request and answers with the next status (and JSON body) of its script.
function fakeFetch(...answers) {
  const calls = [];
  const fetch = async (url, init) => {
    calls.push({ url, method: init.method, headers: { ...init.headers }, body: init.body });
    const { status = 200, json = null } = answers.shift() ?? {};
    return { status, ok: status >= 200 && status <= 299, json: async () => json };
  };
  return { fetch, calls };
}

test("normalizeAdminToken drops white space and a leading bearer word in any case", () => {
  const cases = [
    [" Bearer x ", "x"],
    ["bearer  x", "x"],
    ["BEARER\tx", "BEARER\tx"],
    ["x", "x"],
    ["  ", ""],
    [undefined, ""],
    ["Bearerx", "Bearerx"],
  ];
  for (const [input, expected] of cases) {
    assert.equal(normalizeAdminToken(input), expected, `input ${JSON.stringify(input)}`);
  }
});

test("createApiClient refuses to work without a fetch implementation", () => {
  assert.throws(() => createApiClient({ fetch: null }), { message: "fetch implementation is required." });
});

test("every operation sends its method, encoded path and body", async () => {
  const cases = [
    ["listAgents", [], "GET", "/api/agents", undefined],
    ["getLatestFacts", ["a/b"], "GET", "/api/agents/a%2Fb/facts/latest", undefined],
    ["getLatestMetrics", ["a b"], "GET", "/api/agents/a%20b/metrics/latest", undefined],
    ["getLatestDrift", [undefined], "GET", "/api/agents//drift/latest", undefined],
    ["revokeAgentKey", ["a?1"], "POST", "/api/agents/a%3F1/revoke-key", "{}"],
    ["revokeAgentKey", ["a1", { reason: "x" }], "POST", "/api/agents/a1/revoke-key", '{"reason":"x"}'],
    ["listJobs", [], "GET", "/api/jobs", undefined],
    ["getJobOutput", ["job-$&1"], "GET", "/api/jobs/job-$&1/output", undefined],
    ["listAudit", [], "GET", "/api/audit", undefined],
    ["listEnrollmentTokens", [], "GET", "/api/enrollment-tokens", undefined],
    ["createEnrollmentToken", [{ max_uses: 2 }], "POST", "/api/enrollment-tokens", '{"max_uses":2}'],
    ["revokeEnrollmentToken", ["et-1"], "DELETE", "/api/enrollment-tokens/et-1", undefined],
    ["createCommandJob", [{ program: "uptime" }], "POST", "/api/jobs/command", '{"program":"uptime"}'],
    ["createDriftCheckJob", [{ job_id: "d" }], "POST", "/api/jobs/drift-check", '{"job_id":"d"}'],
    ["createRunbookJob", [{ job_id: "r" }], "POST", "/api/jobs/runbook", '{"job_id":"r"}'],
  ];
  for (const [name, args, method, url, body] of cases) {
    const { fetch, calls } = fakeFetch({ status: 200, json: [] });
    const client = createApiClient({ fetch, getToken: () => "t1" });
    await client[name](...args);
    assert.equal(calls.length, 1, name);
    assert.deepEqual(
      { method: calls[0].method, url: calls[0].url, body: calls[0].body },
      { method, url, body },
      name,
    );
    assert.equal(calls[0].headers["Content-Type"], body === undefined ? undefined : "application/json", name);
    assert.equal(calls[0].headers.Accept, "application/json", name);
  }
});

// The router compares targets byte for byte, and decodes escapes only in a job id: what a path
// segment may carry must arrive as written, and everything else escaped as UTF-8.
test("a path value keeps what a path segment may carry and escapes the rest", async () => {
  const cases = [
    ["a:b", "a:b"],
    ["deploy@web", "deploy@web"],
    ["a+b", "a+b"],
    ["a=b,c", "a=b,c"],
    ["-._~!$&'()*+,;=:@", "-._~!$&'()*+,;=:@"],
    ["ü", "%C3%BC"],
    ["jöb-ü-日本", "j%C3%B6b-%C3%BC-%E6%97%A5%E6%9C%AC"],
    ["an emoji 🙂", "an%20emoji%20%F0%9F%99%82"],
    ['a/b?c#d%e\\f"g<h>i`j{k}l|m^n[o]p', "a%2Fb%3Fc%23d%25e%5Cf%22g%3Ch%3Ei%60j%7Bk%7Dl%7Cm%5En%5Bo%5Dp"],
    ["tab\tand line\n", "tab%09and%20line%0A"],
  ];
  for (const [id, segment] of cases) {
    const { fetch, calls } = fakeFetch({ status: 200, json: [] }, { status: 200, json: null });
    const client = createApiClient({ fetch });
    await client.getJobOutput(id);
    await client.getLatestFacts(id);
    assert.equal(calls[0].url, `/api/jobs/${segment}/output`, id);
    assert.equal(calls[1].url, `/api/agents/${segment}/facts/latest`, id);
  }
});

test("the operations are exactly the endpoints of api.schema.json", async () => {
  const schema = JSON.parse(readFileSync(new URL("../../assets/admin/api.schema.json", import.meta.url), "utf8"));
  assert.equal(schema.schema_version, API_SCHEMA_VERSION);
  const { fetch, calls } = fakeFetch(...schema.endpoints.map(() => ({ status: 204 })));
  const client = createApiClient({ fetch });
  assert.deepEqual(Object.keys(client).sort(), schema.endpoints.map((e) => e.name).sort());
  for (const endpoint of schema.endpoints) {
    await client[endpoint.name]("ID", {});
    const call = calls.at(-1);
    assert.equal(call.method, endpoint.method, endpoint.name);
    assert.equal(call.url, endpoint.path.replace(/\{[a-z_]+\}/, "ID"), endpoint.name);
  }
});

test("the Authorization header carries the normalised token and is left out when there is none", async () => {
  const cases = [
    ["  Bearer admin-1  ", "Bearer admin-1"],
    ["admin-1", "Bearer admin-1"],
    ["", undefined],
  ];
  for (const [token, header] of cases) {
    const { fetch, calls } = fakeFetch({ status: 200, json: [] });
    await createApiClient({ fetch, getToken: () => token }).listAgents();
    assert.equal(calls[0].headers.Authorization, header, `token ${JSON.stringify(token)}`);
  }
});

test("answers: JSON on success, empty for 204 and for 404 on GET, errors for the rest", async () => {
  const cases = [
    { op: "listJobs", args: [], status: 200, json: [{ id: "j1" }], result: [{ id: "j1" }] },
    { op: "createCommandJob", args: [{}], status: 201, json: { job_id: "j1" }, result: { job_id: "j1" } },
    { op: "revokeEnrollmentToken", args: ["et-1"], status: 204, result: null },
    { op: "getLatestFacts", args: ["a1"], status: 404, result: null },
    { op: "revokeEnrollmentToken", args: ["et-1"], status: 404, error: "/api/enrollment-tokens/et-1 returned 404" },
    { op: "revokeAgentKey", args: ["a1"], status: 404, error: "/api/agents/a1/revoke-key returned 404" },
    { op: "createEnrollmentToken", args: [{}], status: 404, error: "/api/enrollment-tokens returned 404" },
    { op: "listAgents", args: [], status: 401, error: REJECTED },
    { op: "listAgents", args: [], status: 403, error: REJECTED },
    { op: "listJobs", args: [], status: 500, error: "/api/jobs returned 500" },
    { op: "createCommandJob", args: [{}], status: 400, error: "/api/jobs/command returned 400" },
    { op: "listAudit", args: [], status: 302, error: "/api/audit returned 302" },
  ];
  for (const c of cases) {
    const label = `${c.op} ${c.status}`;
    const { fetch } = fakeFetch({ status: c.status, json: c.json ?? null });
    const pending = createApiClient({ fetch, getToken: () => "t" })[c.op](...c.args);
    if (c.error !== undefined) {
      await assert.rejects(pending, { message: c.error, status: c.status }, label);
    } else {
      assert.deepEqual(await pending, c.result, label);
    }
  }
});

test("a custom formatter names failed requests, a failed fetch passes its own error on", async () => {
  const { fetch } = fakeFetch({ status: 500 });
  const client = createApiClient({ fetch, formatError: (path, status) => `${status} at ${path}` });
  await assert.rejects(client.listAudit(), { message: "500 at /api/audit" });

  const broken = createApiClient({ fetch: async () => { throw new TypeError("Failed to fetch"); } });
  await assert.rejects(broken.listAgents(), { message: "Failed to fetch" });
});
