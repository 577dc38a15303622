// Chromium driven over its DevTools pipe with only the Page and Runtime
// domains: no network instrumentation, which Playwright always switches on
// and which copies every received byte and every server-sent event into
// DevTools messages. The desktop host's web view has none of it, so the
// page's own figures are measured here as well.
import { spawn } from "node:child_process";
import { mkdtemp, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";

export class PlainChromium {
  static async launch() {
    const profile = await mkdtemp(join(tmpdir(), "quorvane-bench-chromium-"));
    const child = spawn(
      "/usr/bin/chromium",
      ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update",
        "--disable-sync", "--remote-debugging-pipe", `--user-data-dir=${profile}`, "--window-size=1440,900", "--lang=zh-CN", "about:blank"],
      { stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"] },
    );
    return new PlainChromium(child, profile);
  }

  constructor(child, profile) {
    this.child = child;
    this.profile = profile;
    this.next = 1;
    this.waiting = new Map();
    this.listeners = new Set();
    let pending = "";
    child.stdio[4].on("data", (chunk) => {
      pending += chunk.toString("utf8");
      let cut;
      while ((cut = pending.indexOf("\0")) >= 0) {
        const message = JSON.parse(pending.slice(0, cut));
        pending = pending.slice(cut + 1);
        if (message.method) {
          for (const listener of this.listeners) listener(message);
          continue;
        }
        const waiter = this.waiting.get(message.id);
        if (!waiter) continue;
        this.waiting.delete(message.id);
        if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
        else waiter.resolve(message.result);
      }
    });
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.next++;
    this.child.stdio[3].write(`${JSON.stringify({ id, method, params, sessionId })}\0`);
    return new Promise((resolve, reject) => this.waiting.set(id, { resolve, reject, method }));
  }

  /** A new tab with `script` run before the page's own; returns its session. */
  async openTab(script) {
    const { browserContextId } = await this.send("Target.createBrowserContext");
    const { targetId } = await this.send("Target.createTarget", { url: "about:blank", browserContextId });
    const { sessionId } = await this.send("Target.attachToTarget", { targetId, flatten: true });
    await this.send("Page.enable", {}, sessionId);
    await this.send("Page.addScriptToEvaluateOnNewDocument", { source: script }, sessionId);
    const evaluate = async (expression) => {
      const { result, exceptionDetails } = await this.send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true }, sessionId);
      if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
      return result.value;
    };
    return {
      navigate: (url) => this.send("Page.navigate", { url }, sessionId),
      startTracing: (categories) => this.send("Tracing.start", { traceConfig: { includedCategories: categories }, transferMode: "ReturnAsStream" }, sessionId),
      stopTracing: async () => {
        const complete = new Promise((done) => {
          const listener = (message) => {
            if (message.method !== "Tracing.tracingComplete" || message.sessionId !== sessionId) return;
            this.listeners.delete(listener);
            done(message.params.stream);
          };
          this.listeners.add(listener);
        });
        await this.send("Tracing.end", {}, sessionId);
        const stream = await complete;
        let text = "";
        for (;;) {
          const { data, eof, base64Encoded } = await this.send("IO.read", { handle: stream, size: 1 << 20 }, sessionId);
          text += base64Encoded ? Buffer.from(data, "base64").toString("utf8") : data;
          if (eof) break;
        }
        await this.send("IO.close", { handle: stream }, sessionId);
        const parsed = JSON.parse(text);
        return Array.isArray(parsed) ? parsed : parsed.traceEvents;
      },
      evaluate,
      close: () => this.send("Target.disposeBrowserContext", { browserContextId }),
    };
  }

  async close() {
    this.child.kill();
    await new Promise((done) => this.child.once("exit", done));
    await rm(this.profile, { recursive: true, force: true });
  }
}
