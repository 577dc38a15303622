// Starts the real quorvane_api on a temporary project root with a token, the
// way the desktop host does, and waits until it answers its health probe.
import { spawn } from "node:child_process";
import { randomUUID } from "node:crypto";
import { existsSync } from "node:fs";
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { builtProgram } from "./build-output.mjs";
import { sleep, waitFor } from "./wait.mjs";

export const SERVICE_BINARY = builtProgram("bin/quorvane_api");
export const serviceAvailable = () => existsSync(SERVICE_BINARY);

export async function freePort() {
  const probe = createServer();
  await new Promise((done) => probe.listen(0, "127.0.0.1", done));
  const { port } = probe.address();
  await new Promise((done) => probe.close(done));
  return port;
}

// A check that throws (no file yet, no answer yet) counts as not yet.
const untilAnswered = (check, what) => waitFor(() => check().catch(() => null), what);

export class Service {
  constructor({ root, port, token, instanceId }) {
    this.root = root;
    this.port = port;
    this.token = token;
    this.instanceId = instanceId;
    this.child = null;
    this.output = "";
  }

  static async create() {
    const root = await mkdtemp(join(tmpdir(), "quorvane-e2e-"));
    return new Service({ root, port: await freePort(), token: randomUUID(), instanceId: randomUUID() });
  }

  get runtimeFile() {
    return join(this.root, "output", "runtime", "backend.json");
  }

  /** Starts the service and resolves with its runtime record plus the token. */
  async start() {
    this.child = spawn(SERVICE_BINARY, [], {
      cwd: this.root,
      env: {
        ...process.env,
        QUORVANE_PROJECT_ROOT: this.root,
        QUORVANE_API_HOST: "127.0.0.1",
        QUORVANE_API_PORT: String(this.port),
        QUORVANE_API_TOKEN: this.token,
        QUORVANE_INSTANCE_ID: this.instanceId,
        QUORVANE_API_RELOAD: "false",
        // The secret key lives beside the project, never in the user's own config folder.
        XDG_CONFIG_HOME: join(this.root, "config-home"),
      },
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.child.stdout.on("data", (chunk) => (this.output += chunk));
    this.child.stderr.on("data", (chunk) => (this.output += chunk));
    const exited = new Promise((done) => this.child.once("exit", done));
    this.exited = exited;
    const record = await Promise.race([
      untilAnswered(async () => {
        const parsed = JSON.parse(await readFile(this.runtimeFile, "utf8"));
        return parsed.instance_id === this.instanceId ? parsed : null;
      }, "backend.json"),
      exited.then((code) => {
        throw new Error(`quorvane_api exited with ${code}:\n${this.output}`);
      }),
    ]);
    await untilAnswered(async () => {
      const health = await (await fetch(`${record.base_url}/api/health`)).json();
      return health.status === "ok" && health.instance_id === this.instanceId;
    }, "the health probe");
    this.runtime = { ...record, api_token: this.token };
    return this.runtime;
  }

  /** One JSON request with the token; a non-2xx answer throws with its body. */
  async api(method, path, body) {
    const response = await fetch(`${this.runtime.base_url}${path}`, {
      method,
      headers: { Authorization: `Bearer ${this.token}`, "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
    return text ? JSON.parse(text) : null;
  }

  /** Ends the service at once, as a crash would: nothing of its own shutdown runs. */
  async kill() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.kill("SIGKILL");
    await this.exited;
  }

  async stop() {
    if (!this.child || this.child.exitCode !== null) return;
    this.child.kill("SIGTERM");
    const done = await Promise.race([this.exited.then(() => true), sleep(5000).then(() => false)]);
    if (!done) {
      this.child.kill("SIGKILL");
      await this.exited;
    }
  }

  async dispose() {
    await this.stop();
    await rm(this.root, { recursive: true, force: true });
  }
}
