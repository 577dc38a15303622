// Headless Chromium (the system's own) with a stand-in for the desktop host.
// Every page gets the host's own document-start scripts, printed by the
// host's code (tests/quorvane_page_scripts of the build): the bridge and, when the
// test injects one, the runtime object. Where WebKit would carry the bridge's
// messages to the host, a binding carries them here; commands are answered
// from the real file system and pickers from a script the test sets.
import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { mkdir, readdir, stat } from "node:fs/promises";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { builtProgram } from "./build-output.mjs";
import { HANG_GUARD_MS, waitFor } from "./wait.mjs";

export const ARTIFACTS = fileURLToPath(new URL("../../playwright-artifacts/", import.meta.url));
export const PAGE_SCRIPTS_TOOL = builtProgram("tests/quorvane_page_scripts");

const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/** One browser per test file; Playwright gives it a fresh, empty profile directory. */
export function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: CHROMIUM_ARGS,
    headless: true,
    timeout: HANG_GUARD_MS,
  });
}

/** A fresh context (own storage) at the main window's size; every wait in it has the suite's generous guard. */
export async function newWindow(browser, size = { width: 1100, height: 720 }) {
  const context = await browser.newContext({ viewport: size, locale: "zh-CN" });
  context.setDefaultTimeout(HANG_GUARD_MS);
  return context;
}

// A notice fades after a few seconds; on a loaded machine the test may look only after it has gone. With this,
// every document of the context keeps the texts its notices showed, so a test asks whether one was shown.
export function recordNotices(context) {
  return context.addInitScript(noticeRecorder);
}

function noticeRecorder() {
  const seen = [];
  window.__shownNotices = seen;
  new MutationObserver(() => {
    for (const node of document.querySelectorAll('[data-testid="notice"]')) {
      const text = node.textContent ?? "";
      if (text && seen[seen.length - 1] !== text) seen.push(text);
    }
  }).observe(document, { childList: true, subtree: true, characterData: true });
}

/** Waits until the page has shown a notice holding `text` (it may have faded since). */
export function seenNotice(page, text) {
  return waitFor(
    () => page.evaluate((t) => (window.__shownNotices ?? []).some((n) => n.includes(t)), text),
    `the notice "${text}"`,
  );
}

function errorCode(error) {
  switch (error?.code) {
    case "ENOENT":
      return "NOT_FOUND";
    case "EACCES":
    case "EPERM":
      return "PERMISSION_DENIED";
    case "EEXIST":
      return "ALREADY_EXISTS";
    case "EINVAL":
      return "INVALID_INPUT";
    case "ETIMEDOUT":
      return "TIMED_OUT";
    case "EINTR":
      return "INTERRUPTED";
    default:
      return "IO_ERROR";
  }
}

const batch = (items, ignored = 0) => ({ ok: true, items, ignored_count: ignored, error_code: null, message: null });

async function inspectPaths(paths) {
  const items = [];
  let ignored = 0;
  for (const path of paths) {
    try {
      const info = await stat(path);
      items.push({ path, is_dir: info.isDirectory(), is_file: !info.isDirectory(), error_code: null, message: null });
    } catch (error) {
      ignored += 1;
      items.push({ path, is_dir: false, is_file: false, error_code: errorCode(error), message: String(error.message) });
    }
  }
  return batch(items, ignored);
}

async function listDirectory(path) {
  let entries;
  try {
    entries = await readdir(path, { withFileTypes: true });
  } catch (error) {
    return {
      ok: false,
      items: [],
      ignored_count: 0,
      error_code: errorCode(error),
      message: `failed to read directory ${path}: ${error.message}`,
    };
  }
  const items = entries
    .filter((entry) => !entry.name.startsWith("."))
    .map((entry) => ({
      path: path.endsWith("/") ? path + entry.name : `${path}/${entry.name}`,
      is_dir: entry.isDirectory(),
      is_file: !entry.isDirectory() && !entry.isSymbolicLink(),
    }))
    .sort(
      (a, b) =>
        Number(b.is_dir) - Number(a.is_dir) ||
        (a.path.toLowerCase() < b.path.toLowerCase() ? -1 : a.path.toLowerCase() > b.path.toLowerCase() ? 1 : 0),
    );
  return batch(items);
}

// A runtime record as backend.json holds it, from what a test injects (which may give only base_url and token).
function runtimeInput(runtime) {
  const url = new URL(runtime.base_url?.trim() || "http://127.0.0.1:9");
  const record = {
    base_url: runtime.base_url ?? "",
    host: runtime.host ?? url.hostname,
    port: runtime.port ?? (Number(url.port) || 80),
    pid: runtime.pid ?? 0,
    started_at: runtime.started_at ?? "",
    instance_id: runtime.instance_id ?? null,
  };
  return { record, api_token: runtime.api_token ?? "" };
}

const printed = new Map();

/** The host's document-start scripts for pages of `origin`, with the runtime object when one is given. */
export function hostPageScripts(origin, runtime) {
  if (!existsSync(PAGE_SCRIPTS_TOOL)) {
    throw new Error(
      `${PAGE_SCRIPTS_TOOL} is missing: build the C++ side first (make build; QUORVANE_OUTPUT_DIR names another build's output folder)`,
    );
  }
  const input = runtime ? JSON.stringify(runtimeInput(runtime)) : "";
  const key = `${origin} ${input}`;
  if (!printed.has(key)) {
    const args = ["--origin", origin, ...(runtime ? ["--runtime"] : [])];
    printed.set(key, JSON.parse(execFileSync(PAGE_SCRIPTS_TOOL, args, { input, encoding: "utf8" })));
  }
  return printed.get(key);
}

const reply = (ok, value) => JSON.stringify({ ok, value: value === undefined ? null : value });

/**
 * The host as the page sees it. `runtime` is what get_runtime_config answers;
 * `picks` holds the scripted answers of the pickers, taken in order, and
 * `handlers` the answers of other commands a test scripts.
 */
export class HostStandIn {
  constructor(runtime) {
    this.runtime = runtime;
    this.calls = [];
    this.picks = { pick_directory: [], pick_directories: [], pick_files: [] };
    // Commands a test answers itself: name -> async (args) => answer (a throw is the host's failure text).
    this.handlers = {};
    this.maximized = false;
  }

  async answer(command, args) {
    this.calls.push({ command, args });
    switch (command) {
      case "get_runtime_config":
        // As the host answers it: the whole runtime record plus the token.
        return this.runtime
          ? { ...runtimeInput(this.runtime).record, api_token: runtimeInput(this.runtime).api_token }
          : null;
      case "inspect_paths":
        if (!Array.isArray(args?.paths)) throw "invalid args `paths` for command `inspect_paths`";
        return inspectPaths(args.paths);
      case "list_directory_entries":
        if (typeof args?.path !== "string") throw "invalid args `path` for command `list_directory_entries`";
        return listDirectory(args.path);
      case "pick_directory":
      case "pick_directories":
      case "pick_files":
        return this.picks[command].shift() ?? null;
      case "open_directory":
      case "open_url":
        return this.handlers[command] ? this.handlers[command](args) : null;
      default:
        if (this.handlers[command]) return this.handlers[command](args);
        throw `Command ${command} not found`;
    }
  }

  /** One message the bridge posted; answers with the reply text the bridge reads. */
  async receive(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      return reply(false, "malformed bridge message");
    }
    if (message?.kind === "invoke" && typeof message.cmd === "string") {
      try {
        return reply(true, await this.answer(message.cmd, message.args ?? {}));
      } catch (error) {
        return reply(
          false,
          typeof error === "string" ? error : `command ${message.cmd} failed: ${error?.message ?? error}`,
        );
      }
    }
    if (message?.kind === "window" && typeof message.op === "string") return this.windowOperation(message.op);
    return reply(false, "malformed bridge message");
  }

  windowOperation(operation) {
    this.calls.push({ window: operation });
    switch (operation) {
      case "toggle_maximize":
        this.maximized = !this.maximized;
        return reply(true, null);
      case "maximize":
      case "unmaximize":
        this.maximized = operation === "maximize";
        return reply(true, null);
      case "is_maximized":
        return reply(true, this.maximized);
      case "minimize":
      case "close":
      case "start_dragging":
        return reply(true, null);
      default:
        return reply(false, `window operation ${operation} is not allowed`);
    }
  }

  /** Files dragged onto the window, as the host reports them. */
  async dropFiles(page, event) {
    const name = this.scripts.file_drop_event;
    await page.evaluate(({ name, detail }) => window.dispatchEvent(new CustomEvent(name, { detail })), {
      name,
      detail: event,
    });
  }

  /**
   * Installs the stand-in into every page of `origin` in the context, with
   * `injected` as the runtime object the host would inject (null: none).
   */
  async install(context, origin, injected) {
    this.scripts = hostPageScripts(origin, injected);
    await context.exposeBinding("__quorvaneHostStandIn", (_source, text) => this.receive(text));
    // One script, so that the message channel exists before the bridge looks for it.
    const channel = `window.webkit = { messageHandlers: { ${JSON.stringify(this.scripts.message_handler)}: { postMessage: (text) => window.__quorvaneHostStandIn(text) } } };`;
    await context.addInitScript([channel, this.scripts.bridge, this.scripts.runtime ?? ""].join("\n"));
  }
}

export async function screenshot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  // Finite animations (a page fading in, a dialog rising) are taken to their end: the picture shows the
  // state itself, not a half-faded frame on the way to it.
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), animations: "disabled" });
}

/** Pictures at the narrow and the wide window (`${name}-960`, `${name}-1440`), then back at the page's own size. */
export async function screenshotsAtWidths(page, name, height = 860) {
  const size = page.viewportSize();
  for (const width of [960, 1440]) {
    await page.setViewportSize({ width, height });
    await settle(page);
    await screenshot(page, `${name}-${width}`);
  }
  await page.setViewportSize(size);
}

/**
 * Waits until the page's address matches, by polling it. The workspace replaces its address in place
 * (no navigation event) each time the session's stage calls for another view.
 */
export async function waitForAddress(page, pattern) {
  const matches = (url) => (typeof pattern === "string" ? url === pattern : pattern.test(url));
  await waitFor(() => matches(page.url()), `the address ${pattern} (it is ${page.url()})`);
}

/**
 * Resolves once the page has handled what reached it so far: its running
 * animations that end (the page's fade-in, a sliding panel) have ended and
 * it has drawn two more frames. Before a screenshot, and before checking that
 * something did not happen.
 */
export function settle(page) {
  return page.evaluate(async () => {
    const ending = document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity);
    await Promise.all(ending.map((a) => a.finished.catch(() => null)));
    await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
  });
}

/**
 * The buttons and links in view that the element matching `cover` overlaps
 * (its own controls aside), by their text: a floating notice or bar must
 * leave every action it is not part of uncovered.
 */
export function actionsUnder(page, cover) {
  return page.evaluate((selector) => {
    const over = document.querySelector(selector);
    if (!over) return [];
    const a = over.getBoundingClientRect();
    const meets = (b) =>
      b.width > 0 && b.height > 0 && b.left < a.right && b.right > a.left && b.top < a.bottom && b.bottom > a.top;
    const inView = (b) => b.bottom > 0 && b.top < window.innerHeight;
    return [...document.querySelectorAll("button, a[href], [role='button']")]
      .filter((element) => !over.contains(element) && !element.contains(over))
      .filter((element) => inView(element.getBoundingClientRect()) && meets(element.getBoundingClientRect()))
      .map((element) => element.textContent.trim() || element.getAttribute("aria-label") || element.tagName);
  }, cover);
}
