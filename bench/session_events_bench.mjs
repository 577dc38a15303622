// The service's side of opening a large plan: the time to the first byte of
// the first event of GET /api/sessions/{id}/events (compact, as the page asks)
// and to that event's end, for a planned session of `items` moves seeded as
// bench/support/plan_session.mjs seeds it. Each run restarts the service and
// asks `asks` times: the first ask is cold (the record is read from its file),
// the others warm. Prints every figure, the medians and the service's memory
// (resident set) after the asks.
//
//   node bench/session_events_bench.mjs [runs=3] [items=10000] [asks=5]
//
// Set HOLD_MS to wait that long after seeding, with the service's pid
// printed, before measuring (to attach strace or perf). Needs
// build/bin/quorvane_api. Not run by `make test`.
import { mkdtemp, readFile, rm } from "node:fs/promises";
import { cpus, tmpdir } from "node:os";
import { join } from "node:path";
import { Service, serviceAvailable, SERVICE_BINARY } from "../frontend/e2e/support/service.mjs";
import { load, median, seedPlanSession } from "./support/plan_session.mjs";

const runs = Number(process.argv[2] ?? 3);
const items = Number(process.argv[3] ?? 10_000);
const asks = Number(process.argv[4] ?? 5);
const holdMs = Number(process.env.HOLD_MS ?? 0);

/** First byte and end of the first event, in ms from the ask. */
async function firstEvent(service, id) {
  const asked = performance.now();
  const controller = new AbortController();
  const url = `${service.runtime.base_url}/api/sessions/${id}/events?access_token=${encodeURIComponent(service.token)}&compact=1`;
  const reply = await fetch(url, { signal: controller.signal });
  const reader = reply.body.getReader();
  const decoder = new TextDecoder();
  let firstByte = null;
  let tail = "";
  while (!tail.includes("\n\n")) {
    const { value, done } = await reader.read();
    if (done) break;
    if (firstByte === null) firstByte = performance.now() - asked;
    tail = tail.slice(-1) + decoder.decode(value, { stream: true });
  }
  const whole = performance.now() - asked;
  controller.abort();
  return { firstByte: Math.round(firstByte), whole: Math.round(whole) };
}

async function residentMB(pid) {
  const status = await readFile(`/proc/${pid}/status`, "utf8");
  const kb = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
  return Math.round(kb / 1024);
}

async function main() {
  if (!serviceAvailable()) throw new Error(`${SERVICE_BINARY} is not built`);
  console.log(`# ${items} items, ${runs} runs of ${asks} asks, ${cpus().length} cores, load ${load()}`);
  const service = await Service.create();
  const work = await mkdtemp(join(tmpdir(), "quorvane-bench-events-"));
  const cold = [];
  const warm = [];
  try {
    await service.start();
    const { id } = await seedPlanSession(service, join(work, "src"), items);
    for (let run = 1; run <= runs; run++) {
      await service.stop();
      await service.start();
      if (holdMs) {
        console.log(`# service pid ${service.child.pid}; waiting ${holdMs} ms`);
        await new Promise((done) => setTimeout(done, holdMs));
      }
      const figures = [];
      for (let ask = 0; ask < asks; ask++) figures.push(await firstEvent(service, id));
      cold.push(figures[0]);
      warm.push(...figures.slice(1));
      console.log(
        `run ${run}: ${figures.map((f) => `${f.firstByte}/${f.whole}`).join(", ")} ms (first byte/whole); ` +
          `resident ${await residentMB(service.child.pid)} MB; load ${load()}`,
      );
    }
    const of = (list, key) => median(list.map((f) => f[key]));
    console.log(`median cold: first byte ${of(cold, "firstByte")} ms, whole ${of(cold, "whole")} ms`);
    if (warm.length) console.log(`median warm: first byte ${of(warm, "firstByte")} ms, whole ${of(warm, "whole")} ms`);
  } finally {
    await service.dispose();
    await rm(work, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
