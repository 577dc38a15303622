// The workspace's review, result and recovery views in a real browser
// against the built pages, the real service, the real file system and the
// standalone scripted model server (analyst for the scan, planner for the
// plan).
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { existsSync } from "node:fs";
import { readFile, readdir, rename, rm, symlink, unlink, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { describe, test } from "node:test";
import { ARTIFACTS, screenshot, screenshotsAtWidths, settle, waitForAddress } from "./support/browser.mjs";
import { pageSuite, waitFor } from "./support/suite.mjs";

const suite = pageSuite({ models: { models: ["m"] } });

const ANALYST = { name: "analyst", when: { tool: "submit_analysis_result" }, analyst: {} };
const PLANNER = {
  name: "planner",
  when: { tool: "submit_plan_diff" },
  planner: [{ content: "已按用途整理。", diff: "all", target_dir: "Docs" }],
};

const useRules = (rules) => suite.useRules(rules, { reset: true });

// yarn.lock is a project file: moving it is a high-impact move, which the precheck warns about.
const FILES = {
  "会议纪要.txt": "周一例会",
  "travel.jpg": "not really a picture",
  "yarn.lock": "# lock",
  "old-notes.md": "旧笔记",
};

async function withWorkspace(t, body) {
  if (suite.ready()) await useRules([ANALYST, PLANNER]);
  await suite.withService(
    t,
    async (service, work) => {
      for (const [name, text] of Object.entries(FILES)) await writeFile(join(work, name), text);
      await body(service, work);
    },
    { work: "review", text: { model: "m", key: "sk-review" } },
  );
}

const snapshotOf = async (service, id) => (await service.api("GET", `/api/sessions/${id}`)).session_snapshot;

/** A session scanned and planned by the scripted models, every item into Docs. */
async function plannedSession(service, work) {
  const { session_id: id } = await service.api("POST", "/api/sessions", { target_dir: work });
  await service.api("POST", `/api/sessions/${id}/scan`);
  await waitFor(async () => {
    const s = await snapshotOf(service, id);
    return (
      s.stage === "ready_for_precheck" &&
      s.planner_progress?.status !== "running" &&
      (s.plan_snapshot?.stats?.move_count ?? 0) > 0
    );
  }, "the automatic plan");
  return id;
}

const itemNamed = async (service, id, name) =>
  (await snapshotOf(service, id)).plan_snapshot.items.find((i) => i.display_name === name);

/** Requests that could change something (anything but GET and the event stream). */
function recordMutations(page) {
  const sent = [];
  page.on("request", (request) => {
    if (request.method() !== "GET" && request.method() !== "OPTIONS")
      sent.push(`${request.method()} ${new URL(request.url()).pathname}`);
  });
  return sent;
}

async function openWorkspace(service, path) {
  const opened = await suite.openPage({ runtime: service.runtime, size: { width: 1280, height: 860 } });
  const mutations = recordMutations(opened.page);
  await opened.page.goto(`${suite.origin}${path}`);
  return { ...opened, mutations };
}

describe("review, result and rollback", () => {
  test("a warned precheck asks for YES; the moves, the cleanup and the rollback happen on disk", async (t) => {
    await withWorkspace(t, async (service, work) => {
      const id = await plannedSession(service, work);
      // old-notes.md goes to a folder of its own and vanishes before the run: that folder is left empty
      const notes = await itemNamed(service, id, "old-notes.md");
      await service.api("POST", `/api/sessions/${id}/update-item`, { item_id: notes.item_id, target_dir: "Archive" });
      const checked = await service.api("POST", `/api/sessions/${id}/precheck`);
      assert.equal(checked.session_snapshot.stage, "ready_to_execute");
      assert.ok(checked.session_snapshot.precheck_summary.warnings.length > 0, "the lock file is a high-impact move");

      // The record first: nothing that changes the session is sent from it.
      const record = await openWorkspace(service, `/workspace/review?session_id=${id}&readonly=1`);
      try {
        await record.page.getByTestId("review-view").waitFor();
        await record.page.getByText("安全检查记录").waitFor();
        assert.equal(await record.page.getByRole("button", { name: "开始移动文件" }).count(), 0);
        assert.equal(await record.page.getByRole("button", { name: "返回修改" }).count(), 0);
        await record.page
          .getByRole("button", { name: "定位问题" })
          .first()
          .click({ force: true })
          .catch(() => {});
        await settle(record.page);
        assert.deepEqual(record.mutations, []);
        await screenshot(record.page, "review-readonly");
      } finally {
        await record.close();
      }

      const { page, problems, close } = await openWorkspace(service, `/workspace/review?session_id=${id}`);
      try {
        const review = page.getByTestId("review-view");
        await review.waitFor();
        await review.getByText("可以执行，建议先看提醒").waitFor();
        const lockRow = review.locator(".rv-move", { hasText: "yarn.lock" });
        await lockRow.getByText("重要变动").waitFor();
        assert.match(await lockRow.locator(".qv-chip.is-danger").getAttribute("title"), /高影响移动/);
        await review.getByText("执行前提醒").waitFor();
        await settle(page);
        await screenshot(page, "review-warned");

        await page.getByRole("button", { name: "开始移动文件" }).click();
        const dialog = page.getByRole("alertdialog");
        await dialog.getByText("确认开始移动文件？").waitFor();
        const go = dialog.getByRole("button", { name: "开始移动" });
        assert.equal(await go.isDisabled(), true);
        const described = await dialog.locator(".qv-dialog-description").textContent();
        assert.match(described, /本次涉及 4 项，其中 4 项将移动至目标目录。/);
        await dialog.getByPlaceholder("请输入大写 YES 确认执行").fill("  yes ");
        assert.equal(await go.isEnabled(), true);
        await screenshot(page, "review-execute-dialog");
        await rm(join(work, "old-notes.md"));
        await go.click();

        const result = page.getByTestId("result-view");
        await result.waitFor();
        await waitForAddress(page, /\/workspace\/result\?/);
        assert.deepEqual((await readdir(join(work, "Docs"))).sort(), ["travel.jpg", "yarn.lock", "会议纪要.txt"]);
        assert.ok(!existsSync(join(work, "会议纪要.txt")));
        const journal = await service.api("GET", `/api/sessions/${id}/journal`);
        const count = async (label) =>
          Number(await result.locator(".rv-count", { hasText: label }).locator("strong").textContent());
        // The journal lists the folders the run made beside the moves: they are counted apart.
        const moves = journal.items.filter((i) => i.action_type === "MOVE");
        const folders = journal.items.filter((i) => i.action_type === "MKDIR" && i.status === "success");
        assert.ok(folders.length > 0 && journal.success_count > moves.filter((i) => i.status === "success").length);
        assert.equal(await count("成功移动"), 3);
        assert.equal(await count("新建目录"), folders.length);
        assert.equal(await count("执行失败"), journal.failure_count);
        assert.equal(await count("处理总数"), moves.length);
        // old-notes.md was planned to move and had gone by then: it did not move, and nothing is left in its place
        const skipped = moves.filter((i) => i.status === "skipped");
        assert.deepEqual(
          skipped.map((i) => i.display_name),
          ["old-notes.md"],
        );
        assert.equal(await count("未移动"), skipped.length);
        assert.equal(
          (await count("成功移动")) + (await count("未移动")) + (await count("执行失败")),
          await count("处理总数"),
          "the counts add up",
        );
        const notMoved = result.getByTestId("result-not-moved").locator("li", { hasText: "old-notes.md" });
        await notMoved.getByText("原位置已没有这个文件").waitFor();
        await result.locator(".rv-headline", { hasText: "1 项未移动，原因见下方“未移动”。" }).waitFor();
        await result.getByText("为整理后的目录美化图标？").waitFor();
        await settle(page);
        await screenshot(page, "result-completed");

        const cleanup = page.getByRole("button", { name: "清理空目录 (1)" });
        assert.equal(await cleanup.getAttribute("title"), "将检查并清理 1 个空目录候选");
        assert.ok(existsSync(join(work, "Archive")));
        await cleanup.click();
        await page.getByRole("alertdialog").getByText("确认清理空目录？").waitFor();
        await page.getByRole("button", { name: "开始清理" }).click();
        await page.getByRole("button", { name: "清理空目录", exact: true }).waitFor();
        assert.ok(!existsSync(join(work, "Archive")), "the empty folder is gone");
        assert.ok(existsSync(join(work, "Docs")));
        assert.equal(
          await page.getByRole("button", { name: "清理空目录", exact: true }).getAttribute("title"),
          "当前没有可清理的空目录候选",
        );

        await page.getByRole("button", { name: "一键还原", exact: true }).click();
        const rollback = page.getByTestId("rollback-dialog");
        // three files go back; the two folders the run made are removed beside them, not counted as items
        await rollback.getByText("待移回原位的条目 (3)").waitFor();
        await rollback.getByText("另将清理本次新建的 2 个目录").waitFor();
        for (const name of ["会议纪要.txt", "travel.jpg", "yarn.lock"])
          await rollback.locator(".qv-rollback-list strong", { hasText: name }).waitFor();
        // the cleanup took Archive away already: the rollback finds nothing to remove there, which is no skip
        await rollback.getByText("检查通过：可以将文件安全移回原位").waitFor();
        assert.equal(await rollback.getByText("无法还原的项（将跳过，保持现状）").count(), 0);
        await screenshot(page, "result-rollback-dialog");
        // The session folder moved away and a link put in its place since the run: nothing is rolled back,
        // and the dialog says so in a rollback's words (not an execute's), until the folder is back.
        await rename(work, `${work}-moved`);
        await symlink(`${work}-moved`, work);
        try {
          await rollback.getByRole("button", { name: "确认还原" }).click();
          await rollback
            .locator(".qv-dialog-error")
            .getByText("整理目录在执行后已被移动、替换或变成链接，未回退任何移动；请把它放回原处后再回退。")
            .waitFor();
          assert.equal(await page.getByText("未执行任何移动").count(), 0);
          assert.ok(existsSync(join(`${work}-moved`, "Docs", "yarn.lock")), "nothing moved back");
          await screenshotsAtWidths(page, "result-rollback-folder-changed");
        } finally {
          await unlink(work);
          await rename(`${work}-moved`, work);
        }
        await rollback.getByRole("button", { name: "确认还原" }).click();
        await waitForAddress(page, /\/workspace\/recovery\?/);
        const rolledBack = page.getByTestId("result-view");
        await rolledBack.getByText("文件整理已成功还原回退").waitFor();
        const after = await snapshotOf(service, id);
        assert.equal(after.stage, "stale", "the service keeps the stage");
        assert.equal(after.rollback_report.failure_count, 0);
        // the report counts the removed folders too; the page counts the three files it put back
        assert.ok(after.rollback_report.success_count > 3);
        await rolledBack.getByText("已成功将 3 项文件还原到整理前的位置。").waitFor();
        // A finished undo: no warning, no blocked step, no task left open.
        const banner = page.getByTestId("status-banner");
        await banner.getByText("已成功将 3 项文件还原到整理前的位置。").waitFor();
        assert.equal(await banner.getAttribute("class"), "ws-banner tone-info");
        assert.equal(await page.getByText("目录内容已变化").count(), 0);
        assert.equal(await banner.locator(".ws-steps li.is-blocked").count(), 0);
        assert.equal(await banner.locator(".ws-steps li.is-done").count(), 4);
        assert.equal(await page.evaluate(() => localStorage.getItem("workspace_active_route")), null);
        assert.equal(await page.getByTestId("header-detail").textContent(), "已回退");
        for (const name of ["会议纪要.txt", "travel.jpg", "yarn.lock"])
          assert.ok(existsSync(join(work, name)), `${name} is back`);
        assert.equal(await page.getByRole("button", { name: "一键还原", exact: true }).count(), 0);
        assert.equal(await page.getByRole("button", { name: /清理空目录/ }).count(), 0);
        assert.equal(
          await page.getByText("为整理后的目录美化图标？").count(),
          0,
          "no icons for folders the rollback took away",
        );
        await settle(page);
        await screenshot(page, "recovery-rolled-back");
        await screenshotsAtWidths(page, "recovery-rolled-back");
        // Each view's picture shows that view.
        const pictures = await Promise.all(
          ["review-warned", "result-completed", "recovery-rolled-back"].map((name) =>
            readFile(join(ARTIFACTS, `${name}.png`)),
          ),
        );
        assert.equal(new Set(pictures.map((png) => createHash("sha256").update(png).digest("hex"))).size, 3);

        // History and the launcher show the undone execution only, not an unfinished task.
        const listed = await service.api("GET", "/api/history");
        assert.deepEqual(
          listed.map((entry) => [entry.status, entry.is_session]),
          [["rolled_back", false]],
        );
        await page.goto(`${suite.origin}/history`);
        await page.locator(".history-row").first().waitFor();
        assert.deepEqual(await page.locator(".history-row-label").allTextContents(), ["已回退"]);
        await page.getByText("回退执行").waitFor({ state: "detached" });
        await settle(page);
        await screenshot(page, "history-after-rollback");
        await screenshotsAtWidths(page, "history-after-rollback");
        await page.goto(`${suite.origin}/`);
        await page.locator(".recent-entry").first().waitFor();
        assert.equal(await page.locator(".recent-entry").count(), 1);
        assert.equal(await page.getByText("恢复处理").count(), 0);
        assert.equal(await page.getByText("查看记录").count(), 1);
        await screenshot(page, "launcher-after-rollback");
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }

      // The result as a record: it loads the journal and sends nothing that changes anything.
      const late = await openWorkspace(service, `/workspace/recovery?session_id=${id}&readonly=1`);
      try {
        await late.page.getByTestId("result-view").getByText("文件整理已成功还原回退").waitFor();
        assert.equal(await late.page.getByRole("button", { name: /一键还原|清理空目录/ }).count(), 0);
        assert.deepEqual(late.mutations, []);
      } finally {
        await late.close();
      }
    });
  });

  test("the result hands its new folders to the icon workbench, which adds them", async (t) => {
    await withWorkspace(t, async (service, work) => {
      const id = await plannedSession(service, work);
      await service.api("POST", `/api/sessions/${id}/precheck`);
      await service.api("POST", `/api/sessions/${id}/execute`, { confirm: true });
      const { page, close } = await openWorkspace(service, `/workspace/result?session_id=${id}`);
      try {
        await page.getByTestId("result-view").waitFor();
        await page.getByRole("button", { name: "去生成文件夹图标" }).click();
        await page.waitForURL(/\/icons/);
        await page.getByTestId("folder-card").first().waitFor();
        assert.equal(new URL(page.url()).searchParams.get("import_paths"), null, "the address forgets the hand-over");
        const sessions = (await service.api("GET", "/api/icon-workbench/sessions")).sessions;
        assert.equal(sessions.length, 1);
        await screenshot(page, "icons-imported");
      } finally {
        await close();
      }
    });
  });
});

describe("recovery", () => {
  test("a scan cut short by a crash offers the rescan, and the rescan plans", async (t) => {
    await withWorkspace(t, async (service, work) => {
      // The analyst never answers: the service is killed mid-scan.
      await useRules([{ ...ANALYST, analyst: { hold: "never" } }, PLANNER]);
      const { session_id: id } = await service.api("POST", "/api/sessions", { target_dir: work });
      await service.api("POST", `/api/sessions/${id}/scan`);
      await waitFor(async () => (await snapshotOf(service, id)).stage === "scanning", "the scan");
      // The service dies mid-scan; its session file says scanning, last written two minutes ago.
      await service.kill();
      const file = join(service.root, "output", "sessions", `${id}.json`);
      const stored = JSON.parse(await readFile(file, "utf8"));
      assert.equal(stored.stage, "scanning");
      stored.updated_at = new Date(Date.now() - 120000).toISOString().replace("Z", "+00:00");
      await writeFile(file, JSON.stringify(stored, null, 2));
      await useRules([ANALYST, PLANNER]);
      await service.start();
      const found = await snapshotOf(service, id);
      assert.equal(found.stage, "interrupted");
      assert.equal(found.integrity_flags.interrupted_during, "scanning");

      const { page, close } = await openWorkspace(service, `/workspace/recovery?session_id=${id}`);
      try {
        await page.getByText("扫描中断，尚未形成方案").waitFor();
        await page.getByText("任务已中断").first().waitFor();
        await screenshot(page, "recovery-interrupted-scan");
        await page.getByRole("button", { name: "重新扫描" }).first().click();
        await waitForAddress(page, /\/workspace\/(progress|plan)\?/);
        await waitFor(
          async () => (await snapshotOf(service, id)).stage === "ready_for_precheck",
          "the plan after the rescan",
        );
        await waitForAddress(page, /\/workspace\/plan\?/);
      } finally {
        await close();
      }
    });
  });

  test("a scan the service's own stop cut off says so and offers the rescan", async (t) => {
    await withWorkspace(t, async (service, work) => {
      await useRules([{ ...ANALYST, analyst: { hold: "never" } }, PLANNER]);
      const { session_id: id } = await service.api("POST", "/api/sessions", { target_dir: work });
      await service.api("POST", `/api/sessions/${id}/scan`);
      await waitFor(
        async () => (await suite.models.requests()).some((request) => request.rule === ANALYST.name),
        "the scan's model request",
      );
      // Quit or restart: the service cancels the scan on its way out.
      await service.stop();
      await useRules([ANALYST, PLANNER]);
      await service.start();
      const found = await snapshotOf(service, id);
      assert.equal(found.stage, "interrupted");
      assert.equal(found.last_error, "scan_cancelled");

      const { page, close } = await openWorkspace(service, `/workspace/recovery?session_id=${id}`);
      try {
        await page.getByText("扫描因本地服务停止而中断，请重新扫描后再继续。").first().waitFor();
        await page.getByText("任务已中断").first().waitFor();
        await screenshot(page, "recovery-scan-cancelled-by-stop");
        await page.getByRole("button", { name: "重新扫描" }).first().click();
        await waitFor(
          async () => (await snapshotOf(service, id)).stage === "ready_for_precheck",
          "the plan after the rescan",
        );
      } finally {
        await close();
      }
    });
  });
});
