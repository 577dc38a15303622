// Opens the workspace's plan view of a 10,000-item session in Chromium against
// the real service and prints, per run and as medians: navigation to the
// first plan rows, scrolling to the last row, the page's long tasks (its own
// script time), how often the page asked for the session, and a timeline of
// the opening (page script loaded, stream asked for and open, snapshot event
// received, its JSON parsed and handled, first rows drawn). A run restarts
// the service first (its caches cold, as when the application starts), then
// opens the page a second time (warm).
//
//   node bench/workspace_plan_bench.mjs [runs=3] [items=10000] [--trace] [--against=DIR]
//
// --against=DIR also serves another build of the pages (DIR is its out/
// folder) and opens both in plain Chromium, alternating, on the same
// service: a before/after comparison under the same load.
//
// "shown" is the page's own figure: navigation start to the first plan rows
// painted (a MutationObserver and the next animation frame inside the page).
// "first rows (node)" is when Playwright saw them: its polling cannot run
// while the page's main thread is busy, so it lags the paint.
// --trace adds one warm opening under a Chrome trace and prints where the
// page's main thread spent its time, and compares the stream's first event
// with a fetch() of the same route from the page.
//
// Needs frontend/out (npm run build in frontend/), build/bin/quorvane_api and
// build/tests/quorvane_page_scripts. Not run by `make test`.
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import { cpus, tmpdir } from "node:os";
import { join } from "node:path";
import { Service, serviceAvailable, SERVICE_BINARY } from "../frontend/e2e/support/service.mjs";
import { PageSuite } from "../frontend/e2e/support/suite.mjs";
import { startStaticServer } from "../frontend/e2e/support/static-server.mjs";
import { PlainChromium } from "./plain_chromium.mjs";
import { load, median, seedPlanSession } from "./support/plan_session.mjs";

const args = process.argv.slice(2).filter((a) => !a.startsWith("--"));
const runs = Number(args[0] ?? 3);
const items = Number(args[1] ?? 10_000);
const tracing = process.argv.includes("--trace");
const against = process.argv.find((a) => a.startsWith("--against="))?.slice("--against=".length) ?? null;

const TRACE_CATEGORIES = ["devtools.timeline", "disabled-by-default-devtools.timeline", "v8.execute", "blink", "blink.user_timing", "loading", "toplevel"];

/**
 * Self time of the page's main thread by event name, in the windows between
 * the timeline's marks (ms from navigation start). The renderer's main
 * thread is the CrRendererMain with the most work; events are nested on one
 * thread, so a stack gives each its time without its children's.
 */
function summariseTrace(events, timeline) {
  const mains = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`));
  const busy = new Map();
  for (const e of events) if (e.ph === "X" && mains.has(`${e.pid}:${e.tid}`)) busy.set(`${e.pid}:${e.tid}`, (busy.get(`${e.pid}:${e.tid}`) ?? 0) + (e.dur ?? 0));
  const main = [...busy.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
  const start = events.find((e) => e.name === "navigationStart" && `${e.pid}:${e.tid}` === main && e.args?.data?.isLoadingMainFrame)
    ?? events.find((e) => e.name === "navigationStart" && `${e.pid}:${e.tid}` === main);
  if (!main || !start) return "  (no main thread or navigation start in the trace)";
  const label = (e) => {
    const data = e.args?.data ?? {};
    if (e.name === "EventDispatch" && data.type) return `EventDispatch ${data.type}`;
    return e.name;
  };
  const own = events
    .filter((e) => e.ph === "X" && `${e.pid}:${e.tid}` === main && e.dur > 0)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur)
    .map((e) => ({ name: label(e), ts: e.ts, end: e.ts + e.dur, self: e.dur }));
  const stack = [];
  for (const e of own) {
    while (stack.length && stack[stack.length - 1].end <= e.ts) stack.pop();
    const parent = stack[stack.length - 1];
    if (parent) parent.self -= Math.min(e.end, parent.end) - e.ts;
    stack.push(e);
  }
  const marks = Object.entries(timeline).filter(([k]) => k !== "parsed MB");
  const bounds = [["navigation", 0], ...marks.sort((a, b) => a[1] - b[1])];
  const lines = [];
  for (let i = 0; i < bounds.length; i++) {
    const [from, a] = bounds[i];
    const [to, b] = bounds[i + 1] ?? ["end", Infinity];
    const inside = own.filter((e) => (e.ts - start.ts) / 1000 >= a && (e.ts - start.ts) / 1000 < b);
    const byName = new Map();
    for (const e of inside) byName.set(e.name, (byName.get(e.name) ?? 0) + e.self);
    const total = [...byName.values()].reduce((n, v) => n + v, 0) / 1000;
    if (total < 5) continue;
    const top = [...byName.entries()].sort((x, y) => y[1] - x[1]).slice(0, 6).map(([n, v]) => `${n} ${Math.round(v / 1000)}`);
    lines.push(`  ${from} ${a} → ${to} ${b === Infinity ? "" : b}: main thread busy ${Math.round(total)} ms (${top.join(", ")})`);
  }
  return lines.join("\n");
}

/** In the page: the first event of the page's stream by an EventSource, then by a fetch() of the same address. */
async function measureDelivery(address) {
  const bySource = await new Promise((done) => {
    const asked = performance.now();
    let opened = 0;
    const source = new EventSource(address);
    source.onopen = () => (opened = performance.now() - asked);
    source.addEventListener("session.snapshot", (message) => {
      const received = performance.now() - asked;
      JSON.parse(message.data);
      source.close();
      done({ opened, received, parsed: performance.now() - asked, length: message.data.length });
    });
  });
  const asked = performance.now();
  const controller = new AbortController();
  const reply = await fetch(address, { signal: controller.signal });
  const headers = performance.now() - asked;
  const reader = reply.body.getReader();
  const chunks = [];
  let tail = "";
  const decoder = new TextDecoder();
  while (!tail.includes("\n\n")) {
    const { value, done } = await reader.read();
    if (done) break;
    const text = decoder.decode(value, { stream: true });
    chunks.push(text);
    tail = tail.slice(-1) + text;
  }
  const received = performance.now() - asked;
  controller.abort();
  const text = chunks.join("");
  JSON.parse(text.slice(text.indexOf("data: ") + 6, text.lastIndexOf("\n\n")));
  return { bySource, byFetch: { opened: headers, received, parsed: performance.now() - asked, length: text.length } };
}

/** measureDelivery's figures, printed. */
function printDelivery(where, { bySource, byFetch }) {
  const ms = (v) => Math.round(v);
  const line = (f) => `open ${ms(f.opened)} ms, received ${ms(f.received)} ms, parsed ${ms(f.parsed)} ms (${(f.length / 1e6).toFixed(1)} M characters)`;
  console.log(`# ${where}, the stream's first event by EventSource: ${line(bySource)}; by fetch(): ${line(byFetch)}`);
}

/** Runs in the page before its own script: long tasks and the opening's marks, in ms from navigation start. */
function installMarks() {
  // The page's own script time: the long tasks of its main thread.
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
}

/** One opening of the plan view; the figures of that opening. */
async function openPlan(suite, service, url, last, trace = null) {
  const { page, problems, close } = await suite.openPage({ runtime: service.runtime, size: { width: 1440, height: 900 } });
  try {
    const asked = { get: 0, stream: 0 };
    page.on("request", (request) => {
      const path = new URL(request.url()).pathname;
      if (request.method() !== "GET" || !path.startsWith("/api/sessions/")) return;
      if (path.endsWith("/events")) asked.stream += 1;
      else if (/^\/api\/sessions\/[^/]+$/.test(path)) asked.get += 1;
    });
    await page.addInitScript(installMarks);
    if (trace) await suite.browser.startTracing(page, { categories: TRACE_CATEGORIES });
    const started = Date.now();
    await page.goto(url);
    await page.getByTestId("tree-leaf").first().waitFor({ timeout: 180000 });
    const firstRows = Date.now() - started;
    const scriptMs = Math.round(await page.evaluate(() => window.__longTasks));
    await page.waitForFunction(() => "first row painted" in window.__marks);
    const timeline = await page.evaluate(() => window.__marks);
    if (trace) trace.events = JSON.parse((await suite.browser.stopTracing()).toString("utf8")).traceEvents;
    const count = await page.getByTestId("plan-count").textContent();
    const scrolled = Date.now();
    await page.getByTestId("plan-tree").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.getByText(last).waitFor({ timeout: 60000 });
    const lastRow = Date.now() - scrolled;
    const rows = await page.locator(".plan-row-wrap").count();
    if (problems.length) throw new Error(`page errors: ${problems.join("\n")}`);
    return { shown: timeline["first row painted"], firstRows, lastRow, scriptMs, rows, count, timeline, ...asked };
  } finally {
    await close();
  }
}

/** One opening in Chromium without DevTools' network instrumentation: the page's timeline and rows. */
async function openPlainly(chromium, service, url, trace = null) {
  const runtime = `window.__QUORVANE_RUNTIME__ = Object.freeze(${JSON.stringify(service.runtime)});`;
  const tab = await chromium.openTab(`${runtime}\n(${installMarks})();`);
  try {
    if (trace) await tab.startTracing(TRACE_CATEGORIES);
    await tab.navigate(url);
    const deadline = Date.now() + Number(process.env.PLAIN_WAIT_MS ?? 180000);
    for (;;) {
      const state = await tab.evaluate(`window.__marks && "first row painted" in window.__marks ? { marks: window.__marks, rows: document.querySelectorAll(".plan-row-wrap").length, longTasks: Math.round(window.__longTasks) } : null`);
      if (state) {
        if (trace) trace.events = await tab.stopTracing();
        return { shown: state.marks["first row painted"], timeline: state.marks, rows: state.rows, scriptMs: state.longTasks };
      }
      if (Date.now() > deadline) {
        const seen = await tab.evaluate(`JSON.stringify({ marks: window.__marks, url: location.href, text: document.body?.innerText?.slice(0, 300) })`);
        throw new Error(`the plan's first rows never showed: ${seen}`);
      }
      await new Promise((done) => setTimeout(done, 100));
    }
  } finally {
    await tab.close();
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
  const results = { cold: [], warm: [], plain: [], mine: [], against: [] };
  const chromium = await PlainChromium.launch();
  const other = against ? await startStaticServer(against.endsWith("/") ? against : `${against}/`) : null;
  try {
    await service.start();
    const { id, last } = await seedPlanSession(service, join(work, "src"), items);
    const url = `${suite.origin}/workspace/plan?session_id=${id}&dir=${encodeURIComponent(join(work, "src"))}`;
    for (let run = 1; run <= runs; run++) {
      await service.stop();
      await service.start();
      for (const kind of ["cold", "warm"]) {
        const figures = await openPlan(suite, service, url, last);
        results[kind].push(figures);
        console.log(
          `run ${run} ${kind}: shown (page: navigation → first rows painted) ${figures.shown} ms, first rows (node) ${figures.firstRows} ms, last row after scrolling ${figures.lastRow} ms, ` +
            `long tasks ${figures.scriptMs} ms, ${figures.rows} rows in the page, count "${figures.count}", ` +
            `asked ${figures.get} GET + ${figures.stream} stream; load ${load()}`,
        );
        console.log(`  timeline (ms): ${Object.entries(figures.timeline).map(([k, v]) => `${k} ${v}`).join(", ")}`);
      }
      const plain = await openPlainly(chromium, service, url);
      results.plain.push(plain);
      console.log(`run ${run} plain (warm, no DevTools network instrumentation): shown (page) ${plain.shown} ms, long tasks ${plain.scriptMs} ms, ${plain.rows} rows in the page; load ${load()}`);
      console.log(`  timeline (ms): ${Object.entries(plain.timeline).map(([k, v]) => `${k} ${v}`).join(", ")}`);
      if (other) {
        // Both builds, the order changing from run to run.
        const theirs = url.replace(suite.origin, other.origin);
        for (const [kind, address] of run % 2 ? [["against", theirs], ["mine", url]] : [["mine", url], ["against", theirs]]) {
          const figures = await openPlainly(chromium, service, address);
          results[kind].push(figures);
          console.log(`run ${run} ${kind === "mine" ? "this build" : "the other build"} (plain): shown (page) ${figures.shown} ms; load ${load()}`);
          console.log(`  timeline (ms): ${Object.entries(figures.timeline).map(([k, v]) => `${k} ${v}`).join(", ")}`);
        }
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
    if (tracing) {
      const address = `${service.runtime.base_url}/api/sessions/${id}/events?compact=1&access_token=${encodeURIComponent(service.token)}`;
      const blank = url.replace(/\/workspace\/plan\?.*/, "/404");
      const { page, close } = await suite.openPage({ runtime: service.runtime });
      try {
        await page.goto(blank);
        printDelivery("Playwright's Chromium", await page.evaluate(measureDelivery, address));
      } finally {
        await close();
      }
      const tab = await chromium.openTab("");
      try {
        await tab.navigate(blank);
        await new Promise((done) => setTimeout(done, 1000));
        printDelivery("plain Chromium", await tab.evaluate(`(${measureDelivery})(${JSON.stringify(address)})`));
      } finally {
        await tab.close();
      }
      const trace = {};
      const figures = await openPlan(suite, service, url, last, trace);
      const saved = join(tmpdir(), "workspace-plan-trace.json");
      await writeFile(saved, JSON.stringify({ traceEvents: trace.events }));
      console.log(`# a traced warm opening (trace in ${saved}, for the Performance panel): shown (page) ${figures.shown} ms; main thread by window (self ms):`);
      console.log(summariseTrace(trace.events, figures.timeline));
      const plainTrace = {};
      const plain = await openPlainly(chromium, service, url, plainTrace);
      await writeFile(join(tmpdir(), "workspace-plan-trace-plain.json"), JSON.stringify({ traceEvents: plainTrace.events }));
      console.log(`# a traced opening in plain Chromium: shown (page) ${plain.shown} ms; main thread by window (self ms):`);
      console.log(summariseTrace(plainTrace.events, plain.timeline));
    }
    for (const kind of ["cold", "warm"]) {
      const of = (key) => median(results[kind].map((r) => r[key]));
      console.log(`median ${kind}: shown (page) ${of("shown")} ms, first rows (node) ${of("firstRows")} ms, last row ${of("lastRow")} ms, long tasks ${of("scriptMs")} ms`);
    }
    const plainOf = (key) => median(results.plain.map((r) => r[key]));
    console.log(`median plain (warm, no DevTools network instrumentation): shown (page) ${plainOf("shown")} ms, long tasks ${plainOf("scriptMs")} ms`);
    if (other) {
      for (const [kind, name] of [["mine", "this build"], ["against", "the other build"]]) {
        const of = (key) => median(results[kind].map((r) => r[key]));
        console.log(`median of ${name}, alternating (plain): shown (page) ${of("shown")} ms, long tasks ${of("scriptMs")} ms`);
      }
    }
    console.log(`# load at the end ${load()}`);
  } finally {
    await chromium.close();
    await other?.close();
    await service.dispose();
    await suite.stop();
    await rm(work, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
