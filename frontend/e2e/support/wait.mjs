// Waiting in the page tests: for a condition, never for a while. The one
// limit is a guard against a wait that would never end; it is generous
// because the suite runs on loaded machines (two busy cores in CI) where a
// step can take many times as long as on a developer's machine. Every
// Playwright wait gets it too (newWindow sets it as the context's default).
// Speed is measured by the benchmarks, not here.

export const HANG_GUARD_MS = 120000;

export const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

/** Polls `check` every 100 ms until it returns something truthy, which it returns; a throw from it fails at once. */
export async function waitFor(check, what, guardMs = HANG_GUARD_MS) {
  const deadline = Date.now() + guardMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}
