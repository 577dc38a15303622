// Headless Chromium (the system's own) with a stand-in for the desktop host:
// an init script puts the runtime object and the host bridge into every page,
// and the bridge's commands are answered here, path commands from the real
// file system and pickers from a script the test sets.
import { mkdir, readdir, stat } from "node:fs/promises";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const ARTIFACTS = fileURLToPath(new URL("../../playwright-artifacts/", import.meta.url));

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
  return chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, headless: true });
}

/** A fresh context (own storage) at the main window's size. */
export function newWindow(browser, size = { width: 1100, height: 720 }) {
  return browser.newContext({ viewport: size, locale: "zh-CN" });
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
    return { ok: false, items: [], ignored_count: 0, error_code: errorCode(error), message: `failed to read directory ${path}: ${error.message}` };
  }
  const items = entries
    .filter((entry) => !entry.name.startsWith("."))
    .map((entry) => ({
      path: path.endsWith("/") ? path + entry.name : `${path}/${entry.name}`,
      is_dir: entry.isDirectory(),
      is_file: !entry.isDirectory() && !entry.isSymbolicLink(),
    }))
    .sort((a, b) => Number(b.is_dir) - Number(a.is_dir) || (a.path.toLowerCase() < b.path.toLowerCase() ? -1 : a.path.toLowerCase() > b.path.toLowerCase() ? 1 : 0));
  return batch(items);
}

/**
 * The host as the page sees it. `runtime` is what get_runtime_config answers;
 * `picks` holds the scripted answers of the pickers, taken in order.
 */
export class HostStandIn {
  constructor(runtime) {
    this.runtime = runtime;
    this.calls = [];
    this.picks = { pick_directory: [], pick_directories: [], pick_files: [] };
    this.maximized = false;
  }

  async answer(command, args) {
    this.calls.push({ command, args });
    switch (command) {
      case "get_runtime_config":
        return this.runtime;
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
        return null;
      default:
        throw `Command ${command} not found`;
    }
  }

  windowOperation(operation) {
    this.calls.push({ window: operation });
    if (operation === "toggleMaximize") this.maximized = !this.maximized;
    return operation === "isMaximized" ? this.maximized : null;
  }

  /** Files dragged onto the window, as the host reports them. */
  async dropFiles(page, event) {
    await page.evaluate((detail) => window.dispatchEvent(new CustomEvent("quorvane-file-drop", { detail })), event);
  }

  /** Installs the stand-in into every page of the context, injecting `injected` as the runtime object. */
  async install(context, injected) {
    await context.exposeBinding("__quorvaneHostStandIn", (_source, message) =>
      message.kind === "window" ? this.windowOperation(message.op) : this.answer(message.command, message.args),
    );
    await context.addInitScript((runtime) => {
      const send = (message) => window.__quorvaneHostStandIn(message);
      const windowOp = (op) => () => send({ kind: "window", op });
      window.__QUORVANE_HOST__ = Object.freeze({
        invoke: (command, args) => send({ kind: "invoke", command, args: args ?? {} }),
        window: Object.freeze({
          minimize: windowOp("minimize"),
          toggleMaximize: windowOp("toggleMaximize"),
          isMaximized: windowOp("isMaximized"),
          close: windowOp("close"),
          startDragging: windowOp("startDragging"),
        }),
        onFileDrop: (listener) => {
          const wrapped = (event) => listener(event.detail);
          window.addEventListener("quorvane-file-drop", wrapped);
          return Promise.resolve(() => window.removeEventListener("quorvane-file-drop", wrapped));
        },
      });
      if (runtime) {
        const frozen = Object.freeze(runtime);
        window.__QUORVANE_RUNTIME__ = frozen;
        window.dispatchEvent(new CustomEvent("quorvane-runtime-ready", { detail: frozen }));
      }
    }, injected);
  }
}

export async function screenshot(page, name) {
  await mkdir(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
}
