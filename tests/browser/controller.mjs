// Runs a real controller for the browser test: `corvath controller init` in a temporary data
// directory, then `corvath controller start` on 127.0.0.1 at a free port, and a small API
// client that speaks to it with the admin token.

import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";

export function corvathBinary() {
  const binary = process.env.CORVATH_BINARY;
  if (!binary) throw new Error("CORVATH_BINARY must name the built corvath executable");
  return binary;
}

// Asks the kernel for a free port on the loopback address. The controller prints its
// listening line before it binds, so it cannot report a port 0 choice back to us.
async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Waits for a condition with a deadline, checking it every `intervalMs`. A check that throws
// is tried again, unless its error is marked `fatal`.
export async function waitFor(what, check, { timeoutMs = 15000, intervalMs = 50 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let lastError;
  while (Date.now() < deadline) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      if (error.fatal) throw error;
      lastError = error;
    }
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
  throw new Error(`timed out waiting for ${what}${lastError ? `: ${lastError.message}` : ""}`);
}

export class Controller {
  constructor() {
    this.root = mkdtempSync(join(tmpdir(), "corvath-browser-"));
    this.dataDir = join(this.root, "data");
    this.child = null;
    this.output = "";
    this.adminToken = "";
    this.origin = "";
  }

  init() {
    const result = spawnSync(corvathBinary(), ["controller", "init", "--data-dir", this.dataDir], {
      encoding: "utf8",
      timeout: 30000,
    });
    if (result.status !== 0) {
      throw new Error(`controller init failed (${result.status}): ${result.stdout}${result.stderr}`);
    }
    const match = /^admin token: (admin-\S+)$/m.exec(result.stdout);
    if (!match) throw new Error(`controller init printed no admin token: ${result.stdout}`);
    this.adminToken = match[1];
  }

  async start() {
    const port = await freePort();
    this.origin = `http://127.0.0.1:${port}`;
    this.child = spawn(
      corvathBinary(),
      ["controller", "start", "--host", "127.0.0.1", "--port", String(port), "--data-dir", this.dataDir],
      { stdio: ["ignore", "pipe", "pipe"] },
    );
    const keep = (chunk) => {
      this.output += chunk.toString("utf8");
    };
    this.child.stdout.on("data", keep);
    this.child.stderr.on("data", keep);
    let exited = null;
    this.child.once("exit", (code, signal) => {
      exited = `${code ?? signal}`;
    });
    await waitFor("the controller to answer /healthz", async () => {
      if (exited !== null) throw Object.assign(new Error(`controller exited (${exited})`), { fatal: true });
      const response = await fetch(`${this.origin}/healthz`);
      return response.status === 200;
    });
  }

  async stop() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) {
      const exited = new Promise((resolve) => this.child.once("exit", resolve));
      this.child.kill("SIGTERM");
      await exited;
    }
    rmSync(this.root, { recursive: true, force: true });
  }

  // One admin API call; answers { status, body } with the body parsed when it is JSON.
  async api(method, path, body) {
    const headers = { Authorization: `Bearer ${this.adminToken}` };
    const init = { method, headers };
    if (body !== undefined) {
      headers["Content-Type"] = "application/json";
      init.body = JSON.stringify(body);
    }
    const response = await fetch(`${this.origin}${path}`, init);
    const text = await response.text();
    let parsed = null;
    try {
      parsed = text.trim() === "" ? null : JSON.parse(text);
    } catch {
      parsed = text;
    }
    return { status: response.status, body: parsed };
  }

  // The same call, failing unless the controller answers with the expected status.
  async apiExpect(expectedStatus, method, path, body) {
    const answer = await this.api(method, path, body);
    if (answer.status !== expectedStatus) {
      throw new Error(`${method} ${path} answered ${answer.status}: ${JSON.stringify(answer.body)}`);
    }
    return answer.body;
  }
}
