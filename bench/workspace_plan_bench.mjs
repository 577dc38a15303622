// Opens the workspace's plan view of a 10,000-item session in Chromium against
// the real service and prints, per run and as medians: navigation to the
// first plan rows, scrolling to the last row, the page's long tasks (its own
// script time), how often the page asked for the session, and a timeline of
// the opening (page script loaded, stream asked for and open, snapshot event
// received, its JSON parsed and handled, first rows drawn). A run restarts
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
      // The opening's timeline, in ms from navigation start.
      const marks = (window.__marks = {});
      const mark = (name) => {
        if (!(name in marks)) marks[name] = Math.round(performance.now());
      };
      const parse = JSON.parse;
      JSON.parse = function (text, ...rest) {
        if (typeof text !== "string" || text.length < 100000) return parse.call(this, text, ...rest);
        mark("parse start");
        const value = parse.call(this, text, ...rest);
        mark("parsed");
        marks["parsed MB"] = Math.round(text.length / 1e5) / 10;
        return value;
      };
      const Source = window.EventSource;
      window.EventSource = class extends Source {
        constructor(...args) {
          super(...args);
          mark("stream asked");
          this.addEventListener("open", () => mark("stream open"));
          this.addEventListener("session.snapshot", () => {
            mark("snapshot event");
            // Runs after the page's own listener (added later) has handled the event.
            setTimeout(() => mark("event handled"), 0);
          });
        }
      };
      new MutationObserver(() => {
        if (!("first row" in marks) && document.querySelector('[data-testid="tree-leaf"]')) {
          mark("first row");
          requestAnimationFrame(() => mark("first row painted"));
        }
      }).observe(document, { childList: true, subtree: true });
      addEventListener("DOMContentLoaded", () => mark("page script loaded"));
    });
    const started = Date.now();
    await page.goto(url);
    await page.getByTestId("tree-leaf").first().waitFor({ timeout: 180000 });
    const firstRows = Date.now() - started;
    const scriptMs = Math.round(await page.evaluate(() => window.__longTasks));
    await page.waitForFunction(() => "first row painted" in window.__marks);
    const timeline = await page.evaluate(() => window.__marks);
    const count = await page.getByTestId("plan-count").textContent();
    const scrolled = Date.now();
    await page.getByTestId("plan-tree").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.getByText(last).waitFor({ timeout: 60000 });
    const lastRow = Date.now() - scrolled;
    const rows = await page.locator(".plan-row-wrap").count();
    if (problems.length) throw new Error(`page errors: ${problems.join("\n")}`);
    return { firstRows, lastRow, scriptMs, rows, count, timeline, ...asked };
  } finally {
    await close();
  }
}

/** When the events route sends its headers, the first byte of its first event, and that event's end. */
async function streamTimes(service, id, query) {
  const asked = Date.now();
  const controller = new AbortController();
  const url = `${service.runtime.base_url}/api/sessions/${id}/events?access_token=${encodeURIComponent(service.token)}${query}`;
  const reply = await fetch(url, { signal: controller.signal });
  const headers = Date.now() - asked;
  const reader = reply.body.getReader();
  const decoder = new TextDecoder();
  let firstByte = null;
  let tail = "";
  let bytes = 0;
  let chunks = 0;
  // Only the end is searched: a growing 10 MB string would cost more than the transfer.
  while (!tail.includes("\n\n")) {
    const { value, done } = await reader.read();
    if (done) break;
    if (firstByte === null) firstByte = Date.now() - asked;
    chunks += 1;
    bytes += value.length;
    tail = tail.slice(-1) + decoder.decode(value, { stream: true });
  }
  const whole = Date.now() - asked;
  controller.abort();
  return `headers ${headers} ms, first byte ${firstByte} ms, first event whole ${whole} ms (${(bytes / 1e6).toFixed(1)} MB in ${chunks} reads)`;
}

/** A GET of the session as the page's client sends it (the browser offers compression). */
async function pageGet(suite, service, url, id) {
  const { page, close } = await suite.openPage({ runtime: service.runtime });
  try {
    await page.goto(url.replace(/\/workspace\/plan\?.*/, "/404"));
    const { headers, whole, bytes } = await page.evaluate(async ({ base, token, id }) => {
      const asked = performance.now();
      const reply = await fetch(`${base}/api/sessions/${id}`, { headers: { Authorization: `Bearer ${token}` } });
      const headers = performance.now() - asked;
      const text = await reply.text();
      return { headers, whole: performance.now() - asked, bytes: text.length };
    }, { base: service.runtime.base_url, token: service.token, id });
    return `headers ${Math.round(headers)} ms, whole ${Math.round(whole)} ms (${(bytes / 1e6).toFixed(1)} M characters)`;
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
        console.log(`  timeline (ms): ${Object.entries(figures.timeline).map(([k, v]) => `${k} ${v}`).join(", ")}`);
      }
    }
    // The service alone, for comparison: one GET of the session.
    const asked = Date.now();
    const reply = await fetch(`${service.runtime.base_url}/api/sessions/${id}`, { headers: { Authorization: `Bearer ${service.token}` } });
    const body = await reply.text();
    console.log(`# one GET of the session: ${Date.now() - asked} ms, ${(body.length / 1e6).toFixed(1)} MB`);
    console.log(`# the events route alone: ${await streamTimes(service, id, "")}`);
    console.log(`# the events route alone, compact as the page asks: ${await streamTimes(service, id, "&compact=1")}`);
    console.log(`# one GET of the session from the page: ${await pageGet(suite, service, url, id)}`);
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
