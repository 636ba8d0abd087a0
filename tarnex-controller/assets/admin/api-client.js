// Client of the controller's admin JSON API. It runs in the browser and, for the unit tests,
// in Node.js with a fake fetch: nothing here may touch the page.

export const API_SCHEMA_VERSION = "mvp-1";

const REJECTED_TEXT = "Controller rejected this request. Check the admin token and permissions.";

// The controller answers 401 for a missing or wrong token; 403 is treated alike so that a
// proxy in front of it gets the same advice.
export function formatApiError(path, status) {
  if (status === 401 || status === 403) {
    return REJECTED_TEXT;
  }
  return `${path} returned ${status}`;
}

// Operators paste the token as printed, or copy a whole "Bearer ..." header value.
export function normalizeAdminToken(value) {
  let token = String(value ?? "").trim();
  if (token.slice(0, 7).toLowerCase() === "bearer ") {
    token = token.slice(7).trim();
  }
  return token;
}

// One row per operation of api.schema.json. `param` names the path placeholder the operation
// fills; `body` says whether it sends a JSON body.
const OPERATIONS = [
  { name: "listAgents", method: "GET", path: "/api/agents" },
  { name: "getLatestFacts", method: "GET", path: "/api/agents/{agent_id}/facts/latest", param: true },
  { name: "getLatestMetrics", method: "GET", path: "/api/agents/{agent_id}/metrics/latest", param: true },
  { name: "getLatestDrift", method: "GET", path: "/api/agents/{agent_id}/drift/latest", param: true },
  { name: "revokeAgentKey", method: "POST", path: "/api/agents/{agent_id}/revoke-key", param: true, body: true },
  { name: "listJobs", method: "GET", path: "/api/jobs" },
  { name: "getJobOutput", method: "GET", path: "/api/jobs/{job_id}/output", param: true },
  { name: "listAudit", method: "GET", path: "/api/audit" },
  { name: "listEnrollmentTokens", method: "GET", path: "/api/enrollment-tokens" },
  { name: "createEnrollmentToken", method: "POST", path: "/api/enrollment-tokens", body: true },
  { name: "revokeEnrollmentToken", method: "DELETE", path: "/api/enrollment-tokens/{token_id}", param: true },
  { name: "createCommandJob", method: "POST", path: "/api/jobs/command", body: true },
  { name: "createDriftCheckJob", method: "POST", path: "/api/jobs/drift-check", body: true },
  { name: "createRunbookJob", method: "POST", path: "/api/jobs/runbook", body: true },
];

// What a path segment may carry as it is besides letters and digits. The router compares most
// targets byte for byte, so an id holding these must arrive as written; encodeURIComponent
// would escape all but the first five.
const SEGMENT_SAFE = new Set("-._~!$&'()*+,;=:@");

// Everything else is escaped as UTF-8: what a path cannot carry, and non-ASCII letters, which the
// job routes decode.
function encodePathSegment(value) {
  let out = "";
  for (const char of String(value ?? "")) {
    out += /^[A-Za-z0-9]$/.test(char) || SEGMENT_SAFE.has(char) ? char : encodeURIComponent(char);
  }
  return out;
}

function fillPath(template, value) {
  // A function replacement, so that "$" sequences in the value are never read as patterns.
  return template.replace(/\{[a-z_]+\}/, () => encodePathSegment(value));
}

function defaultFetch() {
  if (typeof globalThis.fetch !== "function") {
    return undefined;
  }
  // Browsers refuse fetch called with a `this` other than the window.
  return globalThis.fetch.bind(globalThis);
}

export function createApiClient({ fetch, getToken = () => "", formatError = formatApiError } = {}) {
  const fetchImpl = fetch === undefined ? defaultFetch() : fetch;
  if (typeof fetchImpl !== "function") {
    throw new Error("fetch implementation is required.");
  }

  async function request(method, path, body) {
    const headers = { Accept: "application/json" };
    const token = normalizeAdminToken(getToken());
    if (token !== "") {
      headers.Authorization = `Bearer ${token}`;
    }
    const init = { method, headers };
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }

    const response = await fetchImpl(path, init);
    // A missing snapshot or report is an empty panel, not an error. A write answered 404 did
    // nothing, so it must fail rather than be reported as done.
    if (response.status === 404 && method === "GET") {
      return null;
    }
    if (response.status < 200 || response.status > 299) {
      const error = new Error(formatError(path, response.status));
      error.status = response.status;
      throw error;
    }
    if (response.status === 204) {
      return null;
    }
    return response.json();
  }

  const client = {};
  for (const op of OPERATIONS) {
    client[op.name] = (...args) => {
      const path = op.param ? fillPath(op.path, args.shift()) : op.path;
      let body;
      if (op.body) {
        body = args[0];
        if (body === undefined && op.name === "revokeAgentKey") {
          body = {};
        }
      }
      return request(op.method, path, body);
    };
  }
  return client;
}
