// The standalone scripted OpenAI-compatible model server (the build's
// bin/scripted_model_server) on a free loopback port, for pages that test model
// endpoints. Rules are the server's JSON script form.
import { spawn } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { builtProgram } from "./build-output.mjs";
import { HANG_GUARD_MS } from "./wait.mjs";

export const MODEL_SERVER_BINARY = builtProgram("bin/scripted_model_server");
export const modelServerAvailable = () => existsSync(MODEL_SERVER_BINARY);

export class ModelServer {
  /** Starts the server; resolves once it prints its address. */
  static async start({ models = [], rules = [] } = {}) {
    const dir = await mkdtemp(join(tmpdir(), "quorvane-model-"));
    const script = join(dir, "script.json");
    await writeFile(script, JSON.stringify({ models, rules }));
    const child = spawn(MODEL_SERVER_BINARY, ["--script", script], { stdio: ["ignore", "pipe", "pipe"] });
    let output = "";
    const baseUrl = await new Promise((done, fail) => {
      const timer = setTimeout(() => fail(new Error(`scripted_model_server did not start:\n${output}`)), HANG_GUARD_MS);
      child.stdout.on("data", (chunk) => {
        output += chunk;
        const match = /LISTENING (\S+)/.exec(output);
        if (match) {
          clearTimeout(timer);
          done(match[1]);
        }
      });
      child.stderr.on("data", (chunk) => (output += chunk));
      child.once("exit", (code) => {
        clearTimeout(timer);
        fail(new Error(`scripted_model_server exited with ${code}:\n${output}`));
      });
    });
    return new ModelServer(child, dir, baseUrl);
  }

  constructor(child, dir, baseUrl) {
    this.child = child;
    this.dir = dir;
    this.baseUrl = baseUrl; // "http://127.0.0.1:P/v1"
    this.origin = new URL(baseUrl).origin;
  }

  /** Every request the server received, in order. */
  async requests() {
    return (await fetch(`${this.origin}/_scripted/requests`)).json();
  }

  async stop() {
    if (this.child.exitCode === null) {
      const exited = new Promise((done) => this.child.once("exit", done));
      this.child.kill("SIGTERM");
      await exited;
    }
    await rm(this.dir, { recursive: true, force: true });
  }
}
