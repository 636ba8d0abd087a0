// A scripted agent for the browser test: it enrolls with `corvath agent init` and then runs
// agent sessions of its own over the agent WebSocket, with facts chosen by the test, so that the
// page can be shown text an agent controls. Tasks are answered with scripted output; nothing runs.

import { spawnSync } from "node:child_process";
import { createHash, createPrivateKey, randomBytes, sign } from "node:crypto";
import { readFileSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";

import { corvathBinary } from "./controller.mjs";

const WEBSOCKET_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The smallest WebSocket client that an agent session needs: the upgrade, masked text frames
// out, and text, close and ping frames in. Every read has a deadline.
class WebSocketClient {
  static async open(host, port, path, { timeoutMs = 10000 } = {}) {
    const client = new WebSocketClient(timeoutMs);
    await client.handshake(host, port, path);
    return client;
  }

  constructor(timeoutMs) {
    this.timeoutMs = timeoutMs;
    this.buffer = Buffer.alloc(0);
    this.messages = [];
    this.waiters = [];
    this.closed = false;
    this.fragments = [];
  }

  handshake(host, port, path) {
    return new Promise((resolve, reject) => {
      const key = randomBytes(16).toString("base64");
      const expectedAccept = createHash("sha1").update(key + WEBSOCKET_GUID).digest("base64");
      const timer = setTimeout(() => reject(new Error("WebSocket upgrade timed out")), this.timeoutMs);
      this.socket = connect(port, host, () => {
        this.socket.write(
          `GET ${path} HTTP/1.1\r\nHost: ${host}:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
            `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`,
        );
      });
      let upgraded = false;
      this.socket.on("data", (data) => {
        this.buffer = Buffer.concat([this.buffer, data]);
        if (!upgraded) {
          const end = this.buffer.indexOf("\r\n\r\n");
          if (end < 0) return;
          const head = this.buffer.subarray(0, end).toString("latin1");
          this.buffer = this.buffer.subarray(end + 4);
          clearTimeout(timer);
          const accept = /^sec-websocket-accept:\s*(\S+)/im.exec(head);
          if (!/^HTTP\/1\.1 101 /.test(head) || !accept || accept[1] !== expectedAccept) {
            reject(new Error(`WebSocket upgrade refused: ${head.split("\r\n")[0]}`));
            this.socket.destroy();
            return;
          }
          upgraded = true;
          resolve();
        }
        this.readFrames();
      });
      this.socket.on("error", (error) => {
        clearTimeout(timer);
        reject(error);
        this.finish();
      });
      this.socket.on("close", () => this.finish());
    });
  }

  readFrames() {
    for (;;) {
      if (this.buffer.length < 2) return;
      const fin = (this.buffer[0] & 0x80) !== 0;
      const opcode = this.buffer[0] & 0x0f;
      const masked = (this.buffer[1] & 0x80) !== 0;
      let length = this.buffer[1] & 0x7f;
      let offset = 2;
      if (length === 126) {
        if (this.buffer.length < 4) return;
        length = this.buffer.readUInt16BE(2);
        offset = 4;
      } else if (length === 127) {
        if (this.buffer.length < 10) return;
        length = Number(this.buffer.readBigUInt64BE(2));
        offset = 10;
      }
      const maskOffset = offset;
      if (masked) offset += 4;
      if (this.buffer.length < offset + length) return;
      const payload = Buffer.from(this.buffer.subarray(offset, offset + length));
      if (masked) {
        for (let i = 0; i < payload.length; i += 1) payload[i] ^= this.buffer[maskOffset + (i % 4)];
      }
      this.buffer = this.buffer.subarray(offset + length);
      this.handleFrame(fin, opcode, payload);
    }
  }

  handleFrame(fin, opcode, payload) {
    if (opcode === 0x8) {
      this.finish();
      this.socket.end();
      return;
    }
    if (opcode === 0x9) {
      this.sendFrame(0xa, payload);
      return;
    }
    if (opcode === 0xa) return;
    this.fragments.push(payload);
    if (!fin) return;
    const text = Buffer.concat(this.fragments).toString("utf8");
    this.fragments = [];
    const waiter = this.waiters.shift();
    if (waiter) waiter.resolve(text);
    else this.messages.push(text);
  }

  finish() {
    if (this.closed) return;
    this.closed = true;
    for (const waiter of this.waiters.splice(0)) waiter.resolve(null);
  }

  sendFrame(opcode, payload) {
    const mask = randomBytes(4);
    const masked = Buffer.from(payload);
    for (let i = 0; i < masked.length; i += 1) masked[i] ^= mask[i % 4];
    let header;
    if (masked.length < 126) {
      header = Buffer.from([0x80 | opcode, 0x80 | masked.length]);
    } else if (masked.length < 65536) {
      header = Buffer.alloc(4);
      header[0] = 0x80 | opcode;
      header[1] = 0x80 | 126;
      header.writeUInt16BE(masked.length, 2);
    } else {
      header = Buffer.alloc(10);
      header[0] = 0x80 | opcode;
      header[1] = 0x80 | 127;
      header.writeBigUInt64BE(BigInt(masked.length), 2);
    }
    this.socket.write(Buffer.concat([header, mask, masked]));
  }

  send(text) {
    this.sendFrame(0x1, Buffer.from(text, "utf8"));
  }

  // The next text message, or null once the controller has closed the connection.
  receive() {
    if (this.messages.length > 0) return Promise.resolve(this.messages.shift());
    if (this.closed) return Promise.resolve(null);
    return new Promise((resolve, reject) => {
      const waiter = {
        resolve: (value) => {
          clearTimeout(timer);
          resolve(value);
        },
      };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        reject(new Error("no WebSocket message before the deadline"));
      }, this.timeoutMs);
      this.waiters.push(waiter);
    });
  }

  close() {
    if (!this.closed) this.sendFrame(0x8, Buffer.from([0x03, 0xe8]));
    this.socket.end();
  }
}

// Ed25519 private keys in PKCS#8 DER are this fixed prefix followed by the 32-byte seed.
const ED25519_PKCS8_PREFIX = Buffer.from("302e020100300506032b657004220420", "hex");

function readKeyValueFile(path) {
  const values = {};
  for (const line of readFileSync(path, "utf8").split("\n")) {
    const at = line.indexOf("=");
    if (at > 0) values[line.slice(0, at)] = line.slice(at + 1);
  }
  return values;
}

export class ScriptedAgent {
  // Enrolls with `corvath agent init`, then takes over the identity it wrote, so that the
  // sessions can be scripted with the agent's own key.
  static enroll(controller, { name, token, labels = "" }) {
    const dataDir = join(controller.root, `agent-${name}`);
    const result = spawnSync(
      corvathBinary(),
      ["agent", "init", "--url", controller.origin, "--token", token, "--name", name, "--labels", labels, "--data-dir", dataDir],
      { encoding: "utf8", timeout: 30000 },
    );
    if (result.status !== 0) throw new Error(`agent init failed (${result.status}): ${result.stdout}${result.stderr}`);
    const conf = readKeyValueFile(join(dataDir, "agent", "agent.conf"));
    const seed = Buffer.from(readFileSync(join(dataDir, "agent", "agent_private.key"), "utf8").trim(), "hex");
    const privateKey = createPrivateKey({ key: Buffer.concat([ED25519_PKCS8_PREFIX, seed]), format: "der", type: "pkcs8" });
    return new ScriptedAgent(name, conf.agent_id, conf.fingerprint, privateKey);
  }

  constructor(name, agentId, fingerprint, privateKey) {
    this.name = name;
    this.agentId = agentId;
    this.fingerprint = fingerprint;
    this.privateKey = privateKey;
  }

  wire(correlationId, type, payload) {
    return JSON.stringify({
      protocol_version: 1,
      message_id: `msg-${randomBytes(8).toString("hex")}`,
      correlation_id: correlationId,
      agent_id: this.agentId,
      timestamp_ms: Date.now(),
      payload: payload === undefined ? { type } : { type, payload },
    });
  }

  // One session: handshake, heartbeat, the two snapshots, then at most one task, answered with
  // `answerTask(task)` -> { chunks: [{ stream, data }], exitCode }. Returns the task received,
  // or null when the controller had none.
  async session(controller, { facts, metrics, answerTask }) {
    const url = new URL(controller.origin);
    const ws = await WebSocketClient.open(url.hostname, Number(url.port), "/api/agents/ws");
    const corr = `corr-${randomBytes(8).toString("hex")}`;
    const expect = async (type) => {
      const text = await ws.receive();
      if (text === null) throw new Error(`connection closed while waiting for ${type}`);
      const message = JSON.parse(text);
      if (message.payload?.type !== type) throw new Error(`expected ${type}, got ${text}`);
      return message.payload.payload;
    };
    try {
      ws.send(this.wire(corr, "agent_hello", { agent_id: this.agentId, fingerprint: this.fingerprint }));
      const challenge = await expect("auth_challenge");
      const signature = sign(null, Buffer.from(challenge.nonce, "utf8"), this.privateKey).toString("hex");
      ws.send(this.wire(corr, "auth_response", { nonce: challenge.nonce, signature }));
      await expect("auth_accepted");
      ws.send(this.wire(corr, "heartbeat", { agent_id: this.agentId, status: "online" }));
      ws.send(this.wire(corr, "facts_snapshot", { agent_id: this.agentId, body: JSON.stringify(facts) }));
      ws.send(this.wire(corr, "metrics_snapshot", { agent_id: this.agentId, body: JSON.stringify(metrics) }));

      const text = await ws.receive();
      if (text === null) return null;
      const message = JSON.parse(text);
      if (message.payload?.type !== "task_assignment") throw new Error(`unexpected message ${text}`);
      const task = message.payload.payload;
      const { envelope } = task;
      const answer = answerTask(task);
      answer.chunks.forEach((chunk, sequence) => {
        ws.send(
          this.wire(corr, "output_chunk", {
            job_id: envelope.job_id,
            task_id: envelope.task_id,
            stream: chunk.stream,
            sequence,
            data: chunk.data,
          }),
        );
      });
      ws.send(this.wire(corr, "task_result", { job_id: envelope.job_id, task_id: envelope.task_id, exit_code: answer.exitCode }));
      // The controller closes the session once it has stored the result.
      while ((await ws.receive()) !== null) {
        // Nothing else is expected; anything that arrives is dropped.
      }
      return task;
    } finally {
      ws.close();
    }
  }
}
