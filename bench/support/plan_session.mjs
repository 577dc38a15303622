// What the page benchmarks share: a planned session of many moves seeded
// through the real service, medians and the machine's load.
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { loadavg } from "node:os";
import { join } from "node:path";

export const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : Math.round((sorted[mid - 1] + sorted[mid]) / 2);
};

export const load = () => loadavg().map((v) => v.toFixed(1)).join(" ");

/** A session over `work` as the planner leaves a plan of `count` moves into "Docs"; its id and last file. */
export async function seedPlanSession(service, work, count) {
  await mkdir(work, { recursive: true });
  const names = Array.from({ length: count }, (_, i) => `file-${String(i).padStart(5, "0")}.txt`);
  for (const name of names.slice(0, 50)) await writeFile(join(work, name), name);
  const { session_id: id } = await service.api("POST", "/api/sessions", { target_dir: work });
  const file = join(service.root, "output", "sessions", `${id}.json`);
  const record = JSON.parse(await readFile(file, "utf8"));
  record.scan_lines = names.map((n) => `${n} | file | 资料 | ${n} 的摘要`).join("\n");
  record.stage = "planning";
  record.pending_plan = {
    directories: ["Docs"],
    moves: names.map((n) => ({ source: n, target: `Docs/${n}`, raw: "" })),
    user_constraints: [],
    unresolved_items: [],
    summary: "",
  };
  await writeFile(file, JSON.stringify(record));
  // The first load turns the scan lines into planner items and stores them.
  await service.api("GET", `/api/sessions/${id}`);
  return { id, last: names[names.length - 1] };
}
