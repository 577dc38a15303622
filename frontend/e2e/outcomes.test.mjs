// What the page says before and after a run is what happens on disk: the
// review warns of a move the precheck will skip, the counts are of what
// moves, and the result, its trees and the history tell what did not move,
// what a run that moved nothing offers, and what a rollback gave back. One
// table of cases, each a real scan and plan by the scripted models, a real
// run and the real file system; every view a case reaches is pictured at
// the narrow and the wide window.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, readFile, rm, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { describe, test } from "node:test";
import { screenshotsAtWidths, waitForAddress } from "./support/browser.mjs";
import { pageSuite, waitFor } from "./support/suite.mjs";

const suite = pageSuite({ models: { models: ["m"] } });

const ANALYST = { name: "analyst", when: { tool: "submit_analysis_result" }, analyst: {} };
const PLANNER = {
  name: "planner",
  when: { tool: "submit_plan_diff" },
  planner: [{ content: "已按用途整理。", diff: "all", target_dir: "文档" }],
};

const file = (path) => ({ source_type: "file", path });
const inPlace = (work) => ({ target_dir: join(work, "w") });

const CASES = [
  {
    name: "two sources with a name clash into an output folder: warned and marked before the run, mended from the review",
    slug: "clash",
    files: { "Desktop/notes.md": "desktop note", "Desktop/a.txt": "a", "Phone/notes.md": "phone note" },
    create: (work) => {
      const out = join(work, "Sorted");
      return {
        sources: [
          file(join(work, "Desktop/notes.md")),
          file(join(work, "Phone/notes.md")),
          file(join(work, "Desktop/a.txt")),
        ],
        output_dir: out,
        new_directory_root: out,
        review_root: join(out, "Review"),
        organize_method: "categorize_into_new_structure",
        display_path: out,
      };
    },
    folders: ["Sorted"],
    // the second notes.md is planned by its alias; the plan says where it really is
    sourceShown: ["notes.md_2", "Phone/notes.md"],
    sourceFolders: { "notes.md": "← Desktop", "notes.md_2": "← Phone", "a.txt": "← Desktop" },
    review: {
      headline: "可以执行，建议先看提醒",
      tiles: { 将移动: 2, 将新建目录: 1, 待确认: 0, 将跳过: 1 },
      skipped: ["notes.md_2"],
      dialog: ["本次将移动2 项", "本次将创建目录1 个", "留在待确认区0 项", "将跳过（留在原地）1 项"],
    },
    applySuggestion: {
      headline: "安全检查通过",
      tiles: { 将移动: 3, 将新建目录: 1, 待确认: 0 },
      dialog: ["本次将移动3 项", "本次将创建目录1 个", "留在待确认区0 项"],
    },
    result: { title: "文件整理已完成", text: "", tiles: { 成功移动: 3, 新建目录: 1, 执行失败: 0, 处理总数: 3 } },
    notMoved: {},
    // the sources lie outside the output folder: the before-tree draws them from their own root
    beforeTreeTop: (work) => work.split("/").filter(Boolean)[0],
    moved: {
      "Sorted/文档/notes.md": "desktop note",
      "Sorted/文档/notes (2).md": "phone note",
      "Sorted/文档/a.txt": "a",
    },
    stayed: {},
    absent: ["Desktop/notes.md", "Phone/notes.md", "Desktop/a.txt"],
    history: { tiles: { 已整理项: 3, 整理成功: 3, 失败项: 0 }, caption: "全部顺利完成", rows: {}, rollback: true },
  },
  {
    name: "a file removed and a target taken between precheck and execute: the result and history say what did not move",
    slug: "vanished",
    files: { "w/a.txt": "a", "w/b.txt": "b", "w/c.txt": "c" },
    create: inPlace,
    review: {
      headline: "安全检查通过",
      tiles: { 将移动: 3, 将新建目录: 1, 待确认: 0 },
      skipped: [],
      dialog: ["本次将移动3 项", "本次将创建目录1 个", "留在待确认区0 项"],
    },
    beforeRun: async (work) => {
      await rm(join(work, "w/c.txt"));
      await mkdir(join(work, "w/文档"));
      await writeFile(join(work, "w/文档/b.txt"), "another program's b");
    },
    result: {
      title: "整理已完成，但有部分项目需要处理",
      text: "2 项未移动，原因见下方“未移动”。",
      tiles: { 成功移动: 1, 未移动: 2, 执行失败: 0, 处理总数: 3 },
    },
    notMoved: { "b.txt": "原文件仍在原位置", "c.txt": "原位置已没有这个文件" },
    moved: { "w/文档/a.txt": "a" },
    stayed: { "w/b.txt": "b", "w/文档/b.txt": "another program's b" },
    absent: ["w/a.txt", "w/c.txt"],
    history: {
      tiles: { 已整理项: 1, 整理成功: 1, 失败项: 0, 未移动: 2 },
      caption: "没有移动失败",
      rows: { "b.txt": "not_moved", "c.txt": "not_moved", "a.txt": "moved" },
      rollback: true,
    },
  },
  {
    name: "a run that moves nothing: no a → a, no rollback offered",
    slug: "nothing",
    files: { "w/a.txt": "a", "w/keep.txt": "keep" },
    create: inPlace,
    // keep.txt stays where it is by the plan
    edit: { "keep.txt": { target_dir: "" } },
    review: {
      headline: "安全检查通过",
      tiles: { 将移动: 1, 将新建目录: 1, 保留在原地: 1 },
      skipped: [],
      dialog: ["本次将移动1 项", "本次将创建目录1 个", "留在待确认区0 项"],
    },
    beforeRun: (work) => rm(join(work, "w/a.txt")),
    result: {
      title: "整理已完成，但有部分项目需要处理",
      text: "1 项未移动，原因见下方“未移动”。",
      tiles: { 成功移动: 0, 未移动: 1, 留在原地: 1, 新建目录: 1, 执行失败: 0, 处理总数: 2 },
    },
    notMoved: { "a.txt": "原位置已没有这个文件" },
    noRollback: true,
    moved: {},
    stayed: { "w/keep.txt": "keep" },
    history: {
      tiles: { 已整理项: 0, 整理成功: 0, 失败项: 0, 未移动: 1 },
      caption: "没有移动失败",
      rows: { "a.txt": "not_moved", "keep.txt": "kept" },
      rollback: false,
    },
  },
  {
    name: "moves into the review area counted as such, and the result after a rollback shows the rolled-back state",
    slug: "rollback",
    files: { "w/a.txt": "a", "w/b.txt": "b", "w/c.txt": "c" },
    create: inPlace,
    edit: { "c.txt": { move_to_review: true } },
    // the open task's card counts the item in the review area
    taskCard: { 待确认复核: 1, caption: "需人工确认分类" },
    review: {
      headline: "安全检查通过",
      tiles: { "将移动（含待确认区 1）": 3, 将新建目录: 2, 待确认: 1 },
      skipped: [],
      dialog: ["本次将移动2 项", "本次将创建目录2 个", "留在待确认区1 项"],
    },
    result: {
      title: "文件整理已完成",
      text: "",
      tiles: { 成功移动: 2, 待确认区: 1, 新建目录: 2, 执行失败: 0, 处理总数: 3 },
    },
    notMoved: {},
    moved: { "w/文档/a.txt": "a", "w/文档/b.txt": "b", "w/Review/c.txt": "c" },
    stayed: {},
    history: { tiles: { 已整理项: 3, 整理成功: 3, 失败项: 0 }, caption: "全部顺利完成", rows: {}, rollback: true },
    rollback: {
      heading: "待移回原位的条目 (3)另将清理本次新建的 2 个目录",
      tiles: { 已还原: 3, 执行失败: 0, 处理总数: 3 },
      back: { "w/a.txt": "a", "w/b.txt": "b", "w/c.txt": "c" },
      gone: ["w/文档", "w/Review"],
    },
  },
];

const snapshotOf = async (service, id) => (await service.api("GET", `/api/sessions/${id}`)).session_snapshot;

async function plannedSession(service, work, c) {
  for (const [path, text] of Object.entries(c.files)) {
    await mkdir(dirname(join(work, path)), { recursive: true });
    await writeFile(join(work, path), text);
  }
  for (const folder of c.folders ?? []) await mkdir(join(work, folder), { recursive: true });
  const { session_id: id } = await service.api("POST", "/api/sessions", c.create(work));
  await service.api("POST", `/api/sessions/${id}/scan`);
  await waitFor(async () => {
    const s = await snapshotOf(service, id);
    return s.stage === "ready_for_precheck" && s.planner_progress?.status !== "running";
  }, "the automatic plan");
  const items = (await snapshotOf(service, id)).plan_snapshot.items;
  for (const [name, change] of Object.entries(c.edit ?? {})) {
    const item = items.find((i) => i.display_name === name);
    await service.api("POST", `/api/sessions/${id}/update-item`, { item_id: item.item_id, ...change });
  }
  return id;
}

/** The count tiles of a headline, label to number. */
const tiles = (scope) =>
  scope
    .locator(".rv-count")
    .evaluateAll((nodes) =>
      Object.fromEntries(
        nodes.map((n) => [n.querySelector("span").textContent, Number(n.querySelector("strong").textContent)]),
      ),
    );

/** The names of the top folders of one column of a tree comparison. */
const treeTops = (view, column) =>
  view
    .getByTestId(`tree-${column}`)
    .locator(":scope > .tree-list > li > .tree-row .tree-name, :scope > .tree-list > li.tree-row .tree-name")
    .allTextContents();

/** The leaf rows of one column, name to the folder it is drawn in. */
const leafFolders = (view, column) =>
  view
    .getByTestId(`tree-${column}`)
    .locator("li.tree-row")
    .evaluateAll((rows) =>
      Object.fromEntries(
        rows.map((r) => [
          r.querySelector(".tree-name").textContent,
          r.parentElement.closest("li")?.querySelector(".tree-name")?.textContent ?? "",
        ]),
      ),
    );

/** The leaf rows of one column, name to chip text ("" without a chip). */
const treeLeaves = (view, column) =>
  view
    .getByTestId(`tree-${column}`)
    .locator("li.tree-row")
    .evaluateAll((rows) =>
      rows.map((r) => [r.querySelector(".tree-name").textContent, r.querySelector(".qv-chip")?.textContent ?? ""]),
    );

async function checkReview(page, expected, name) {
  const review = page.getByTestId("review-view");
  await review.locator(".rv-headline h2", { hasText: expected.headline }).waitFor();
  assert.deepEqual(await tiles(review.locator(".rv-headline")), expected.tiles);
  const skippedRows = await review
    .locator(".rv-move.is-skipped strong")
    .evaluateAll((nodes) => nodes.map((n) => n.textContent));
  assert.deepEqual(skippedRows, expected.skipped);
  if (expected.skipped.length > 0) {
    // every skip line is under the reminders, and the skipped move stays where it is in both trees
    const issues = await review.getByTestId("review-issues").textContent();
    assert.match(issues, /将跳过（留在原地）：计划内多个项目指向同一目标/);
    for (const column of ["整理前", "整理后"]) {
      const chips = (await treeLeaves(review, column)).filter(([, chip]) => chip === "将跳过");
      assert.equal(chips.length, expected.skipped.length, `${column}: ${JSON.stringify(chips)}`);
    }
  }
  await screenshotsAtWidths(page, name, 900);
  await page.getByRole("button", { name: "开始移动文件" }).click();
  const dialog = page.getByRole("alertdialog");
  await dialog.getByText("确认开始移动文件？").waitFor();
  const rows = await dialog
    .locator(".rv-dialog-rows > div")
    .evaluateAll((nodes) => nodes.map((n) => n.querySelector("dt").textContent + n.querySelector("dd").textContent));
  assert.deepEqual(rows, expected.dialog);
  return dialog;
}

describe("what the page says is what moves", () => {
  for (const c of CASES) {
    test(c.name, async (t) => {
      if (suite.ready()) await suite.useRules([ANALYST, PLANNER], { reset: true });
      await suite.withService(
        t,
        async (service, work) => {
          const id = await plannedSession(service, work, c);
          const { page, problems, close } = await suite.openPage({
            runtime: service.runtime,
            size: { width: 1280, height: 900 },
          });
          try {
            if (c.sourceShown) {
              const [alias, real] = c.sourceShown;
              await page.goto(`${suite.origin}/workspace/plan?session_id=${id}`);
              await page.getByTestId("plan-view").waitFor();
              // beside each moved item, the folder it really comes from
              await page.getByTestId("tree-leaf").filter({ hasText: alias }).waitFor();
              const from = await page
                .getByTestId("tree-leaf")
                .evaluateAll((rows) =>
                  Object.fromEntries(
                    rows.map((r) => [
                      r.querySelector(".plan-row-name").textContent,
                      r.querySelector(".plan-from")?.textContent ?? "",
                    ]),
                  ),
                );
              assert.deepEqual(from, c.sourceFolders);
              await page.getByTestId("tree-leaf").filter({ hasText: alias }).getByTestId("edit-item").click();
              const edit = page.getByTestId("edit-dialog");
              const shown = await edit.locator("dt", { hasText: "来源路径" }).locator("xpath=../dd").textContent();
              assert.equal(shown, join(work, real));
              // and it keeps its own name there
              const target = await edit.locator("dt", { hasText: "完整目标路径" }).locator("xpath=../dd").textContent();
              assert.equal(target, "文档/notes.md");
              await screenshotsAtWidths(page, `outcomes-${c.slug}-edit-dialog`, 900);
              await edit.getByRole("button", { name: "关闭" }).first().click();
            }
            if (c.taskCard) {
              await page.goto(`${suite.origin}/history?entry_id=${id}`);
              const card = page.getByTestId("history-task-card");
              const counter = card.locator(".history-counter", { hasText: "待确认复核" });
              await counter.getByText(c.taskCard.caption).waitFor();
              assert.equal(Number(await counter.locator("strong").textContent()), c.taskCard.待确认复核);
              await screenshotsAtWidths(page, `outcomes-${c.slug}-history-task-card`, 900);
            }

            await service.api("POST", `/api/sessions/${id}/precheck`);
            await page.goto(`${suite.origin}/workspace/review?session_id=${id}`);
            let dialog = await checkReview(page, c.review, `outcomes-${c.slug}-review`);
            if (c.applySuggestion) {
              await dialog.getByRole("button", { name: "再看看" }).click();
              const conflicts = page.getByTestId("review-conflicts");
              await conflicts.getByText("建议目标 文档/notes (2).md").waitFor();
              await conflicts.evaluate((el) => el.scrollIntoView({ block: "center" }));
              await screenshotsAtWidths(page, `outcomes-${c.slug}-review-conflicts`, 900);
              await conflicts.getByRole("button", { name: "应用冲突建议" }).click();
              dialog = await checkReview(
                page,
                { ...c.applySuggestion, skipped: [] },
                `outcomes-${c.slug}-review-applied`,
              );
              // the renamed move's source line names the file as it is now
              const renamed = page.locator(".rv-move", { hasText: "notes.md_2" }).locator(".qv-path-box .qv-path-line");
              assert.equal(await renamed.first().textContent(), join(work, "Phone/notes.md"));
              assert.equal(await renamed.last().textContent(), "文档/notes (2).md");
            }
            const word = dialog.getByPlaceholder("请输入大写 YES 确认执行");
            if (await word.count()) await word.fill("YES");
            await c.beforeRun?.(work);
            await dialog.getByRole("button", { name: "开始移动" }).click();

            const result = page.getByTestId("result-view");
            await result.waitFor();
            await waitForAddress(page, /\/workspace\/result\?/);
            await result.locator(".rv-headline h2", { hasText: c.result.title }).waitFor();
            const text = await result.locator(".rv-headline p:not(.rv-muted)").allTextContents();
            assert.deepEqual(text, c.result.text ? [c.result.text] : []);
            assert.deepEqual(await tiles(result.locator(".rv-headline")), c.result.tiles);
            const notes = await result
              .getByTestId("result-not-moved")
              .locator("li")
              .evaluateAll((rows) =>
                Object.fromEntries(
                  rows.map((r) => [r.querySelector("strong").textContent, r.querySelector(".qv-chip").textContent]),
                ),
              )
              .catch(() => ({}));
            assert.deepEqual(notes, c.notMoved);
            // a move that did not happen is not drawn at its target; the caption about the original place
            // is only said of files that are there
            // (one whose source had gone is drawn where it was, marked that nothing is there now)
            const after = await treeLeaves(result, "整理后");
            const [beforeFolders, afterFolders] = [
              await leafFolders(result, "整理前"),
              await leafFolders(result, "整理后"),
            ];
            for (const [name, note] of Object.entries(c.notMoved)) {
              const chip = note === "原位置已没有这个文件" ? note : "未移动";
              assert.deepEqual(
                after.filter(([leaf]) => leaf === name),
                [[name, chip]],
              );
              assert.ok(beforeFolders[name], `${name} is drawn in a folder before: ${JSON.stringify(beforeFolders)}`);
              assert.equal(afterFolders[name], beforeFolders[name], `${name} is drawn where it was`);
            }
            if (c.beforeTreeTop) assert.deepEqual(await treeTops(result, "整理前"), [c.beforeTreeTop(work)]);
            const undo = result.getByRole("button", { name: "一键还原", exact: true });
            assert.equal(await undo.isDisabled(), Boolean(c.noRollback));
            if (c.noRollback) assert.equal(await undo.getAttribute("title"), "本次没有移动任何文件，无需还原");
            await screenshotsAtWidths(page, `outcomes-${c.slug}-result`, 900);

            for (const [path, text] of Object.entries({ ...c.moved, ...c.stayed }))
              assert.equal(await readFile(join(work, path), "utf8"), text, path);
            for (const path of c.absent ?? []) assert.ok(!existsSync(join(work, path)), `${path} moved away`);

            const journalId = (await snapshotOf(service, id)).last_journal_id;
            await page.goto(`${suite.origin}/history?entry_id=${journalId}`);
            const report = page.getByTestId("history-report");
            await report.waitFor();
            const counters = await report
              .locator(".history-counter")
              .evaluateAll((nodes) =>
                Object.fromEntries(
                  nodes.map((n) => [
                    n.querySelector(".history-counter-label").textContent,
                    Number(n.querySelector("strong").textContent),
                  ]),
                ),
              );
            assert.deepEqual(counters, c.history.tiles);
            await report.getByText(c.history.caption).waitFor();
            const rows = await report
              .locator(".history-items li")
              .evaluateAll((items) =>
                items.map((li) => [
                  li.querySelector(".history-item-name").firstChild.textContent,
                  li.dataset.rowKind,
                  li.querySelectorAll(".history-item-move > span").length,
                ]),
              );
            for (const [name, kind] of Object.entries(c.history.rows)) {
              const row = rows.find(([shown]) => shown === name);
              assert.ok(row, `${name} in ${JSON.stringify(rows)}`);
              assert.equal(row[1], kind, name);
              // a row that did not move names one place, no "a → a"
              assert.equal(row[2], kind === "kept" ? 1 : 2, name);
            }
            assert.equal(await report.getByRole("button", { name: "回退执行" }).count(), c.history.rollback ? 1 : 0);
            assert.equal(await page.getByText("支持回退").count(), c.history.rollback ? 1 : 0);
            await screenshotsAtWidths(page, `outcomes-${c.slug}-history`, 900);

            if (c.rollback) {
              await page.goto(`${suite.origin}/workspace/result?session_id=${id}`);
              await page.getByRole("button", { name: "一键还原", exact: true }).click();
              const rollback = page.getByTestId("rollback-dialog");
              await rollback.locator(".qv-rollback-section h3").first().waitFor();
              assert.equal(await rollback.locator(".qv-rollback-section h3").first().textContent(), c.rollback.heading);
              await screenshotsAtWidths(page, `outcomes-${c.slug}-rollback-dialog`, 900);
              await rollback.getByRole("button", { name: "确认还原" }).click();
              await waitForAddress(page, /\/workspace\/recovery\?/);
              const undone = page.getByTestId("result-view");
              await undone.getByText("文件整理已成功还原回退").waitFor();
              assert.deepEqual(await tiles(undone.locator(".rv-headline")), c.rollback.tiles);
              // both trees tell the rolled-back state: every item back, nothing left at a target
              assert.deepEqual([...new Set((await treeLeaves(undone, "整理前")).map(([, chip]) => chip))], ["已还原"]);
              assert.deepEqual(await treeLeaves(undone, "整理后"), []);
              await undone.getByTestId("tree-整理后").getByText("当前没有可展示的目标目录结构。").waitFor();
              assert.equal(await undone.getByText("已完成", { exact: true }).count(), 0);
              for (const [path, text] of Object.entries(c.rollback.back))
                assert.equal(await readFile(join(work, path), "utf8"), text, path);
              for (const path of c.rollback.gone) assert.ok(!existsSync(join(work, path)), `${path} is gone`);
              await screenshotsAtWidths(page, `outcomes-${c.slug}-recovery`, 900);
            }
            assert.deepEqual(problems, []);
          } finally {
            await close();
          }
        },
        { work: "outcomes", text: { model: "m", key: "sk-outcomes" } },
      );
    });
  }
});
