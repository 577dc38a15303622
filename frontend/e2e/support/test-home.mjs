// A home of its own for the tests: HOME and the XDG folders point into a
// fresh temporary folder. The browser, the service and the model server the
// tests start inherit them, so their caches, keys and settings land there and
// never in the real home. Each end-to-end file's suite takes one for its run;
// for vitest this is the global setup, whose workers inherit it.
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const FOLDERS = {
  HOME: "home",
  XDG_CACHE_HOME: "cache",
  XDG_CONFIG_HOME: "config",
  XDG_DATA_HOME: "data",
  XDG_STATE_HOME: "state",
  XDG_RUNTIME_DIR: "run",
};

/** Points this process's home at a fresh folder; returns what puts the old one back and removes the folder. */
export default function useOwnHome() {
  const root = mkdtempSync(join(tmpdir(), "quorvane-home-"));
  const before = {};
  for (const [name, folder] of Object.entries(FOLDERS)) {
    mkdirSync(join(root, folder), { mode: 0o700 });
    before[name] = process.env[name];
    process.env[name] = join(root, folder);
  }
  return () => {
    for (const [name, value] of Object.entries(before)) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
    rmSync(root, { recursive: true, force: true });
  };
}
