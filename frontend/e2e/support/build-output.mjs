// The programs of the C++ build that the page's tests run, all from one
// output folder: QUORVANE_OUTPUT_DIR when set (an out-of-source build's, say
// `cmake -B elsewhere`), else the source's build/ that make builds into, as
// the C++ tests' build_output_dir(). A test whose program is not there is
// skipped with one line saying what was skipped; under CI, where every test
// has to run, it fails instead, naming what it could not find.
import { existsSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

// (No `new URL(…, import.meta.url)`: Vite rewrites that for a page environment such as jsdom.)
export const OUTPUT_DIR = resolve(
  process.env.QUORVANE_OUTPUT_DIR?.trim() || join(dirname(fileURLToPath(import.meta.url)), "../../../build"),
);

/** A program of the output folder by its place there ("bin/quorvane_api"). */
export const builtProgram = (relative) => join(OUTPUT_DIR, relative);

const ci = () => !["", "0", "false"].includes((process.env.CI ?? "").trim().toLowerCase());
const said = new Set();

/**
 * Whether all of `programs` are built. When one is missing, `what` (the tests
 * that need them) is skipped with one line naming it, once per process; under
 * CI this throws instead.
 */
export function programsBuilt(programs, what) {
  const missing = programs.filter((program) => !existsSync(program));
  if (missing.length === 0) return true;
  const why = `${missing.join(" and ")} not found (QUORVANE_OUTPUT_DIR names the build's output folder)`;
  if (ci()) throw new Error(`${what} cannot run: ${why}`);
  const line = `# skipped ${what}: ${why}`;
  if (!said.has(line)) {
    said.add(line);
    console.log(line);
  }
  return false;
}
