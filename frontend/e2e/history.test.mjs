// The history page in a real browser against the built pages and the real
// service, over journals written as the service writes them and files on
// disk where those journals put them.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { describe, test } from "node:test";
import { screenshot, settle } from "./support/browser.mjs";
import { pageSuite, waitFor } from "./support/suite.mjs";

const suite = pageSuite();

const move = (source, target) => ({
  action_type: "MOVE",
  status: "success",
  message: "moved",
  source_before: source,
  target_after: target,
  display_name: source.split("/").pop(),
});

/** A journal of moves that already happened: the targets exist on disk, the sources do not. */
async function writeExecution(service, id, folder, createdAt, moves) {
  const items = [];
  for (const [from, to] of moves) {
    const target = join(folder, to);
    await mkdir(join(target, ".."), { recursive: true });
    await writeFile(target, `content of ${to}`);
    items.push(move(join(folder, from), target));
  }
  const dir = join(service.root, "output", "history", "executions");
  await mkdir(dir, { recursive: true });
  const journal = {
    execution_id: id,
    target_dir: folder,
    created_at: createdAt,
    status: "completed",
    items,
    rollback_attempts: [],
    rule_snapshot: null,
  };
  await writeFile(join(dir, `${id}.json`), JSON.stringify(journal, null, 2));
}

// the folders being tidied lie outside the service's own project root
const withHistory = (t, body) =>
  suite.withService(
    t,
    async (service, work) => {
      const docs = join(work, "docs");
      const photos = join(work, "photos");
      await writeExecution(service, "exec-old", docs, "2026-03-01T10:00:00", [
        ["a.pdf", "Reports/a.pdf"],
        ["budget.xlsx", "Reports/budget.xlsx"],
      ]);
      await writeExecution(service, "exec-new", photos, "2026-04-01T10:00:00", [["x.jpg", "Images/x.jpg"]]);
      const inbox = join(work, "inbox");
      await mkdir(inbox, { recursive: true });
      const created = await service.api("POST", "/api/sessions", { target_dir: inbox });
      await body(service, { docs, photos, inbox, sessionId: created.session_id });
    },
    { work: "history" },
  );

async function openHistory(service, query = "") {
  const opened = await suite.openPage({ runtime: service.runtime });
  await opened.page.goto(`${suite.origin}/history${query}`);
  await opened.page.getByTestId("history-list").waitFor();
  return opened;
}

const selectedRow = (page) => page.locator('.history-row[aria-current="true"]').getAttribute("data-entry-id");
const chipText = (page) => page.locator(".history-chip").allTextContents();

describe("history page", () => {
  test("lists sessions and executions newest first and selects the newest", async (t) => {
    await withHistory(t, async (service, { sessionId, inbox }) => {
      const { page, problems, close } = await openHistory(service);
      try {
        assert.deepEqual(await chipText(page), ["全部3", "进行中1", "已完成2", "部分失败0", "已回退0"]);
        assert.deepEqual(await page.locator(".history-row").evaluateAll((rows) => rows.map((r) => r.dataset.entryId)), [
          sessionId,
          "exec-new",
          "exec-old",
        ]);
        assert.equal(await selectedRow(page), sessionId);
        const card = page.getByTestId("history-task-card");
        await card.getByText("任务还没开始扫描").waitFor();
        assert.equal(
          await card.getByRole("link", { name: "继续并扫描" }).getAttribute("href"),
          `/workspace/progress?session_id=${sessionId}&dir=${encodeURIComponent(inbox)}`,
        );
        assert.match(await card.getByRole("link", { name: "只读查看" }).getAttribute("href"), /&readonly=1$/);
        assert.equal(
          await page.evaluate(() => localStorage.getItem("history_header_context")),
          JSON.stringify({ detail: "正在准备方案" }),
        );
        await screenshot(page, "history-task-card");

        await page.locator(".history-chip", { hasText: "已完成" }).click();
        await page.waitForFunction(
          () => document.querySelector('.history-row[aria-current="true"]')?.dataset.entryId === "exec-new",
        );
        await page.getByTestId("history-report").getByText("变更执行明细").waitFor();
        assert.equal(await page.locator(".history-row").count(), 2);
        await page.locator(".history-query").fill("docs");
        await page.waitForFunction(() => document.querySelectorAll(".history-row").length === 1);
        assert.equal(await selectedRow(page), "exec-old");
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    });
  });

  test("entry_id selects an older entry; an unknown one selects nothing until a click", async (t) => {
    await withHistory(t, async (service) => {
      const { page, close } = await openHistory(service, "?entry_id=exec-old");
      try {
        await page.getByTestId("history-report").waitFor();
        assert.equal(await selectedRow(page), "exec-old");
        await page.locator(".history-detail-header").getByText("docs", { exact: true }).waitFor();
        assert.deepEqual(await page.locator(".history-items li .history-item-move").allTextContents(), [
          "a.pdfReports/a.pdf",
          "budget.xlsxReports/budget.xlsx",
        ]);
        await page.locator(".history-detail-filter input").fill("BUDGET");
        await page.waitForFunction(() => document.querySelectorAll(".history-items li").length === 1);
        await screenshot(page, "history-entry-selected");

        await page.goto(`${suite.origin}/history?entry_id=nothing-like-this`);
        await page.getByTestId("history-list").waitFor();
        await page.getByText("选择记录查看详情").waitFor();
        // The selection is made once the list has loaded.
        await page.locator(".history-row").first().waitFor();
        await settle(page);
        assert.equal(await page.locator('.history-row[aria-current="true"]').count(), 0);
        await page.locator('.history-row[data-entry-id="exec-new"]').click();
        await page.getByTestId("history-report").waitFor();
        assert.equal(await selectedRow(page), "exec-new");
      } finally {
        await close();
      }
    });
  });

  test("the report counts executed files, not the folders the run made", async (t) => {
    await withHistory(t, async (service, { docs }) => {
      // exec-old as the service writes it when the run made its folder first
      const file = join(service.root, "output", "history", "executions", "exec-old.json");
      const journal = JSON.parse(await readFile(file, "utf8"));
      const made = {
        action_type: "MKDIR",
        status: "success",
        message: "created",
        created_path: join(docs, "Reports"),
        display_name: "Reports",
      };
      journal.items = [made, ...journal.items];
      await writeFile(file, JSON.stringify(journal, null, 2));
      const { page, problems, close } = await openHistory(service, "?entry_id=exec-old");
      try {
        const report = page.getByTestId("history-report");
        await report.waitFor();
        const counter = (label) =>
          report.locator(".history-counter", { hasText: label }).locator("strong").textContent();
        assert.equal(await counter("已整理项"), "2");
        assert.equal(await counter("整理成功"), "2");
        assert.equal(await counter("失败项"), "0");
        await settle(page);
        await screenshot(page, "history-report-counts");
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    });
  });

  test("finds where a file went and drops a slower answer to an older query", async (t) => {
    await withHistory(t, async (service, { docs }) => {
      const { page, host, close } = await openHistory(service);
      try {
        // The first query's answer is held back until after the second one has arrived.
        let release;
        const held = new Promise((done) => (release = done));
        let reached;
        const firstSent = new Promise((done) => (reached = done));
        await page.route("**/api/history/search?q=x.jpg*", async (route) => {
          reached();
          await held;
          await route.continue();
        });
        const box = page.getByPlaceholder("找文件：输入文件名片段，查它现在在哪...");
        await box.fill("x.jpg");
        await firstSent;
        await box.fill("budget");
        const results = page.getByTestId("file-search-results");
        await results.getByText("budget.xlsx", { exact: true }).waitFor();
        const olderAnswered = page.waitForEvent("requestfinished", (request) => request.url().includes("q=x.jpg"));
        release();
        await olderAnswered;
        await settle(page);
        assert.equal(await results.getByText("x.jpg", { exact: true }).count(), 0, "the older answer is not shown");
        await results.getByText("已归位").waitFor();
        assert.equal(await results.locator(".history-match-path").textContent(), join(docs, "Reports", "budget.xlsx"));
        await screenshot(page, "history-file-search");

        // the service would hand the folder to the desktop's file manager: record the request instead
        const opened = [];
        await page.route("**/api/utils/open-dir", (route) => {
          opened.push(route.request().postDataJSON());
          return route.fulfill({ json: { status: "ok" } });
        });
        await results.getByRole("button", { name: "打开所在文件夹" }).click();
        await waitFor(() => opened.length > 0, "the open-dir request");
        assert.deepEqual(opened, [{ path: join(docs, "Reports") }]);
        await results.getByRole("button", { name: "查看该次整理" }).click();
        await page.waitForFunction(
          () => document.querySelector('.history-row[aria-current="true"]')?.dataset.entryId === "exec-old",
        );
        assert.equal(new URL(page.url()).searchParams.get("entry_id"), "exec-old");

        await box.fill("no-such-file");
        await results.getByText("整理记录中没有匹配「no-such-file」的文件。").waitFor();
        assert.equal(
          host.calls.filter((c) => c.command === "open_directory").length,
          0,
          "open-dir goes to the service, not the host",
        );
      } finally {
        await close();
      }
    });
  });

  test("an entry's details that arrive after another entry was chosen are dropped", async (t) => {
    await withHistory(t, async (service) => {
      const { page, close } = await openHistory(service, "?entry_id=exec-new");
      try {
        await page.getByTestId("history-report").waitFor();
        let release;
        const held = new Promise((done) => (release = done));
        await page.route("**/api/sessions/exec-old/journal", async (route) => {
          await held;
          await route.continue();
        });
        await page.locator('.history-row[data-entry-id="exec-old"]').click();
        await page.locator('.history-row[data-entry-id="exec-new"]').click();
        await page.locator(".history-items").getByText("x.jpg").first().waitFor();
        const olderAnswered = page.waitForEvent("requestfinished", (request) =>
          request.url().includes("/api/sessions/exec-old/journal"),
        );
        release();
        await olderAnswered;
        await settle(page);
        assert.equal(await page.locator(".history-items").getByText("a.pdf").count(), 0);
        assert.equal(await page.locator(".history-detail-header h2").textContent(), "photos");
      } finally {
        await close();
      }
    });
  });

  test("rolls an execution back on disk, then deletes an open task", async (t) => {
    await withHistory(t, async (service, { docs, sessionId }) => {
      const { page, close } = await openHistory(service, "?entry_id=exec-old");
      try {
        await page.evaluate(
          (id) => localStorage.setItem("workspace_active_route", `/workspace/progress?session_id=${id}`),
          sessionId,
        );
        await page.getByTestId("history-report").waitFor();
        await page.getByRole("button", { name: "回退执行" }).click();
        const dialog = page.getByTestId("rollback-dialog");
        await dialog.getByText("待移回原位的条目 (2)").waitFor();
        await dialog.getByText("检查通过：可以将文件安全移回原位").waitFor();
        // Each line names its path: "现" where the file is now (Reports/), "原" where it goes back to.
        const moved = dialog.locator(".qv-rollback-list li").filter({ hasText: "a.pdf" });
        const line = async (side) =>
          (await moved.locator(`.qv-path-line[data-side="${side}"]`).innerText()).replace(/\s+/g, "");
        assert.match(await line("current"), /^现.*\/docs\/Reports\/a\.pdf$/);
        assert.match(await line("original"), /^原.*\/docs\/a\.pdf$/);
        await screenshot(page, "history-rollback-dialog");
        for (const width of [960, 1440]) {
          await page.setViewportSize({ width, height: 720 });
          await screenshot(page, `history-rollback-dialog-${width}`);
        }
        await page.setViewportSize({ width: 1100, height: 720 });
        await dialog.getByRole("button", { name: "确认还原" }).click();
        const banner = page.getByTestId("history-rollback-banner");
        await banner.getByText("回退完成").waitFor();
        assert.equal(await banner.locator("p").textContent(), "成功恢复 2 项。");
        assert.ok(existsSync(join(docs, "a.pdf")) && existsSync(join(docs, "budget.xlsx")), "the files are back");
        assert.ok(!existsSync(join(docs, "Reports", "a.pdf")));
        await page
          .locator('.history-row[data-entry-id="exec-old"] .history-row-label', { hasText: "已回退" })
          .waitFor();
        assert.equal(await page.getByRole("button", { name: "回退执行" }).count(), 0);
        await page.locator(".history-items li.is-undone").first().waitFor();
        await screenshot(page, "history-rolled-back");

        const row = page.locator(`.history-row[data-entry-id="${sessionId}"]`);
        await row.hover();
        await row.getByRole("button", { name: "删除" }).click();
        await page.getByRole("alertdialog").getByText("删除这个任务？").waitFor();
        await page.getByRole("button", { name: "确认删除" }).click();
        await row.waitFor({ state: "detached" });
        assert.equal(await page.evaluate(() => localStorage.getItem("workspace_active_route")), null);
        const listed = await service.api("GET", "/api/history");
        assert.deepEqual(listed.map((e) => e.execution_id).sort(), ["exec-new", "exec-old"]);
        assert.deepEqual(await chipText(page), ["全部2", "进行中0", "已完成1", "部分失败0", "已回退1"]);
      } finally {
        await close();
      }
    });
  });
});

describe("history layout", () => {
  test("open file-search results stay inside the list's card, at 960 and 1440 wide", async (t) => {
    await withHistory(t, async (service, { docs }) => {
      const reports = Array.from({ length: 30 }, (_, i) => [`report-${i}.pdf`, `Reports/report-${i}.pdf`]);
      await writeExecution(service, "exec-many", docs, "2026-04-02T10:00:00", reports);
      for (const [width, height] of [
        [960, 720],
        [1440, 900],
      ]) {
        const { page, problems, close } = await suite.openPage({ runtime: service.runtime, size: { width, height } });
        try {
          await page.goto(`${suite.origin}/history`);
          await page.locator(".history-row").first().waitFor();
          await page.getByPlaceholder("找文件：输入文件名片段，查它现在在哪...").fill("report");
          await page.getByTestId("file-search-results").locator(".history-match").first().waitFor();
          await settle(page);
          const spill = await page.locator(".history-sidebar").evaluate((card) => {
            const box = card.getBoundingClientRect();
            return [...card.children]
              .filter((child) => child.getBoundingClientRect().bottom > box.bottom + 0.5)
              .map((child) => child.className);
          });
          assert.deepEqual(spill, [], `nothing reaches below the card at ${width}`);
          assert.ok((await page.locator(".history-list").boundingBox()).height >= 100, "the list keeps room");
          await screenshot(page, `history-file-search-${width}`);
          assert.deepEqual(problems, []);
        } finally {
          await close();
        }
      }
    });
  });
});
