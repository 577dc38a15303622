// Opens the workspace's plan view of a 10,000-item session in Chromium against
// the real service and prints, per run and as medians: navigation to the
// first plan rows, scrolling to the last row, the page's long tasks (its own
// script time) and how often the page asked for the session. A run restarts
// the service first (its caches cold, as when the application starts), then
// opens the page a second time (warm).
//
//   node bench/workspace_plan_bench.mjs [runs=3] [items=10000]
//
// Needs frontend/out (npm run build in frontend/), build/bin/quorvane_api and
// build/tests/quorvane_page_scripts. Not run by `make test`.
import { mkdir, mkdtemp, readFile, rm, writeFile } from "node:fs/promises";
import { cpus, loadavg, tmpdir } from "node:os";
import { join } from "node:path";
import { Service, serviceAvailable, SERVICE_BINARY } from "../frontend/e2e/support/service.mjs";
import { PageSuite } from "../frontend/e2e/support/suite.mjs";

const runs = Number(process.argv[2] ?? 3);
const items = Number(process.argv[3] ?? 10_000);

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : Math.round((sorted[mid - 1] + sorted[mid]) / 2);
};
const load = () => loadavg().map((v) => v.toFixed(1)).join(" ");

/** A session over `work` as the planner leaves a plan of `count` moves. */
async function seedSession(service, work, count) {
  await mkdir(work, { recursive: true });
  const names = Array.from({ length: count }, (_, i) => `file-${String(i).padStart(5, "0")}.txt`);
  for (const name of names.slice(0, 50)) await writeFile(join(work, name), name);
  const { session_id: id } = await service.api("POST", "/api/sessions", { target_dir: work });
  const file = join(service.root, "output", "sessions", `${id}.json`);
  const record = JSON.parse(await readFile(file, "utf8"));
  record.scan_lines = names.map((n) => `${n} | file | 资料 | ${n} 的摘要`).join("\n");
  record.stage = "planning";
  record.pending_plan = { directories: ["Docs"], moves: names.map((n) => ({ source: n, target: `Docs/${n}`, raw: "" })), user_constraints: [], unresolved_items: [], summary: "" };
  await writeFile(file, JSON.stringify(record));
  // The first load turns the scan lines into planner items and stores them.
  await service.api("GET", `/api/sessions/${id}`);
  return { id, last: names[names.length - 1] };
}

/** One opening of the plan view; the figures of that opening. */
async function openPlan(suite, service, url, last) {
  const { page, problems, close } = await suite.openPage({ runtime: service.runtime, size: { width: 1440, height: 900 } });
  try {
    const asked = { get: 0, stream: 0 };
    page.on("request", (request) => {
      const path = new URL(request.url()).pathname;
      if (request.method() !== "GET" || !path.startsWith("/api/sessions/")) return;
      if (path.endsWith("/events")) asked.stream += 1;
      else if (/^\/api\/sessions\/[^/]+$/.test(path)) asked.get += 1;
    });
    // The page's own script time: the long tasks of its main thread.
    await page.addInitScript(() => {
      window.__longTasks = 0;
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) window.__longTasks += entry.duration;
      }).observe({ type: "longtask", buffered: true });
    });
    const started = Date.now();
    await page.goto(url);
    await page.getByTestId("tree-leaf").first().waitFor({ timeout: 180000 });
    const firstRows = Date.now() - started;
    const scriptMs = Math.round(await page.evaluate(() => window.__longTasks));
    const count = await page.getByTestId("plan-count").textContent();
    const scrolled = Date.now();
    await page.getByTestId("plan-tree").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.getByText(last).waitFor({ timeout: 60000 });
    const lastRow = Date.now() - scrolled;
    const rows = await page.locator(".plan-row-wrap").count();
    if (problems.length) throw new Error(`page errors: ${problems.join("\n")}`);
    return { firstRows, lastRow, scriptMs, rows, count, ...asked };
  } finally {
    await close();
  }
}

async function main() {
  if (!serviceAvailable()) throw new Error(`${SERVICE_BINARY} is not built`);
  console.log(`# ${items} items, ${runs} runs, ${cpus().length} cores, load ${load()}`);
  const suite = new PageSuite();
  await suite.start();
  const service = await Service.create();
  const work = await mkdtemp(join(tmpdir(), "quorvane-bench-ws-"));
  const results = { cold: [], warm: [] };
  try {
    await service.start();
    const { id, last } = await seedSession(service, join(work, "src"), items);
    const url = `${suite.origin}/workspace/plan?session_id=${id}&dir=${encodeURIComponent(join(work, "src"))}`;
    for (let run = 1; run <= runs; run++) {
      await service.stop();
      await service.start();
      for (const kind of ["cold", "warm"]) {
        const figures = await openPlan(suite, service, url, last);
        results[kind].push(figures);
        console.log(
          `run ${run} ${kind}: first rows ${figures.firstRows} ms, last row after scrolling ${figures.lastRow} ms, ` +
            `long tasks ${figures.scriptMs} ms, ${figures.rows} rows in the page, count "${figures.count}", ` +
            `asked ${figures.get} GET + ${figures.stream} stream; load ${load()}`,
        );
      }
    }
    // The service alone, for comparison: one GET of the session.
    const asked = Date.now();
    const reply = await fetch(`${service.runtime.base_url}/api/sessions/${id}`, { headers: { Authorization: `Bearer ${service.token}` } });
    const body = await reply.text();
    console.log(`# one GET of the session: ${Date.now() - asked} ms, ${(body.length / 1e6).toFixed(1)} MB`);
    for (const kind of ["cold", "warm"]) {
      const of = (key) => median(results[kind].map((r) => r[key]));
      console.log(`median ${kind}: first rows ${of("firstRows")} ms, last row ${of("lastRow")} ms, long tasks ${of("scriptMs")} ms`);
    }
    console.log(`# load at the end ${load()}`);
  } finally {
    await service.dispose();
    await suite.stop();
    await rm(work, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
