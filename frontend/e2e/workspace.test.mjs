// The workspace page in a real browser against the built pages, the real
// local service and the standalone scripted model server. Sessions start as
// a finished scan leaves them: the scan lines are written into the stored
// session, and the service builds the planner items from them on load.
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { dirname, join } from "node:path";
import { describe, test } from "node:test";
import { screenshot, screenshotsAtWidths, settle, waitForAddress } from "./support/browser.mjs";
import { pageSuite, waitFor } from "./support/suite.mjs";

// A reply long enough that typing it out takes a visible while, with a table and a link.
const LONG_REPLY = [
  "## 整理思路",
  "",
  "我把**文档**放进 `Docs`，其余先留在待确认区。".repeat(6),
  "",
  "| 类别 | 数量 |",
  "|---|---|",
  "| 文档 | 3 |",
  "",
  "参考 [说明](https://example.com/guide?a=1&b=2) 与 [本地](file:///etc/passwd)。",
  "",
  "<script>window.__injected = 1</script>",
].join("\n");
const SECOND_REPLY = `第二轮：${"已按你的要求调整了方案，照片和文档分开放置。".repeat(12)}`;

const FILES = ["report.pdf", "notes.txt", "photo.jpg", "todo.md"];
const PLAN_WITH_REVIEW = {
  directory_renames: [],
  move_updates: ["F001", "F002", "F003"].map((id) => ({ item_id: id, target_dir: "Docs" })),
  unresolved_adds: ["F004"],
  unresolved_removals: [],
};

const suite = pageSuite({
  models: {
    rules: [
      // Later rules win, and a rule's prompt text may stand anywhere in the conversation.
      // The planner leaves the fourth item for the review area.
      {
        name: "plan",
        when: { path: "/chat/completions", prompt: "请帮我整理" },
        planner: [{ content: LONG_REPLY, diff: PLAN_WITH_REVIEW }],
      },
      // A provider out of quota answers the streamed request with an error inside the stream.
      {
        name: "quota",
        when: { path: "/chat/completions", prompt: "超出额度", stream: true },
        reply: {
          events: [
            JSON.stringify({ choices: [{ index: 0, delta: { role: "assistant" } }] }),
            JSON.stringify({ error: { message: "You exceeded your current quota.", code: "insufficient_quota" } }),
          ],
        },
      },
      {
        name: "streamed",
        when: { path: "/chat/completions", prompt: "照片单独放" },
        planner: [{ content: SECOND_REPLY, diff: "all", target_dir: "Docs", fragments: 12, chunk_delay_ms: 80 }],
      },
    ],
  },
});

const api = (service, method, path, body) => service.api(method, path, body);

const lineOf = (name, purpose, summary) => `${name} | file | ${purpose} | ${summary}`;

/** The two window sizes the plan views are checked at. */
const WINDOW_SIZES = [
  [960, 720],
  [1440, 900],
];

/**
 * Opens `url` in a fresh page at each window size (of `sizes`), runs `check(page, width)`, keeps
 * a picture named `${shot}-${width}` and expects no page problem.
 */
async function atBothSizes(service, url, shot, check, sizes = WINDOW_SIZES) {
  for (const [width, height] of sizes) {
    const { page, problems, close } = await suite.openPage({ runtime: service.runtime, size: { width, height } });
    try {
      await page.goto(url);
      await check(page, width);
      await settle(page);
      await screenshot(page, `${shot}-${width}`);
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  }
}

/** A service with the text model at the scripted server and a folder holding `files`. */
const withService = (t, body) => suite.withService(t, body, { work: "ws", text: { model: "plan-m", key: "plan-key" } });

/** A session over `work` as a finished scan of `names` leaves it. */
async function scannedSession(service, work, names, edit = (record) => record) {
  await mkdir(work, { recursive: true });
  for (const name of names.slice(0, 50)) await writeFile(join(work, name), name);
  const created = await api(service, "POST", "/api/sessions", { target_dir: work });
  return storeScan(
    service,
    created.session_id,
    names.map((n) => lineOf(n, "资料", `${n} 的摘要`)),
    edit,
  );
}

/**
 * A session over `work` whose scan is still running with `progress`: recently written, as the
 * scan thread leaves it between batches.
 */
const scanningSession = (service, work, names, progress) =>
  scannedSession(service, work, names, (record) => ({
    ...record,
    stage: "scanning",
    scan_lines: "",
    updated_at: new Date().toISOString().replace(/\.\d+Z$/, "+00:00"),
    scanner_progress: { status: "running", ...progress },
  }));

/** A session over `work` planned as the planner leaves it: `filed` into Docs, `loose` for the review area. */
const plannedSession = (service, work, filed, loose = []) =>
  scannedSession(service, work, [...filed, ...loose], (record) => ({
    ...record,
    pending_plan: {
      directories: ["Docs"],
      moves: filed.map((n) => ({ source: n, target: `Docs/${n}`, raw: "" })),
      user_constraints: [],
      unresolved_items: loose,
      summary: "",
    },
  }));

/** Writes the scan's `lines` into the stored session, in the planning stage, and has the service load it. */
async function storeScan(service, id, lines, edit = (record) => record) {
  const file = join(service.root, "output", "sessions", `${id}.json`);
  const record = JSON.parse(await readFile(file, "utf8"));
  record.scan_lines = lines.join("\n");
  record.stage = "planning";
  await writeFile(file, JSON.stringify(edit(record), null, 2));
  await api(service, "GET", `/api/sessions/${id}`);
  return { id, file };
}

/**
 * A planned session whose folders 旧资料 and 照片 move whole into 归档 beside
 * a.txt. The scan does not look inside a folder moved whole; here it lists
 * 照片's two files, so only 照片's count is known.
 */
async function wholeFolderSession(service, work) {
  for (const name of ["a.txt", "旧资料/x.txt", "照片/p1.jpg", "照片/p2.jpg"]) {
    await mkdir(dirname(join(work, name)), { recursive: true });
    await writeFile(join(work, name), name);
  }
  const whole = (name) => ({ source_type: "directory", path: join(work, name), directory_mode: "atomic" });
  const created = await api(service, "POST", "/api/sessions", {
    target_dir: work,
    output_dir: work,
    sources: [whole("旧资料"), whole("照片"), { source_type: "file", path: join(work, "a.txt") }],
  });
  const lines = [
    "旧资料 | directory | 资料 | 旧资料",
    "照片 | directory | 照片 | 照片",
    lineOf("照片/p1.jpg", "照片", "p1"),
    lineOf("照片/p2.jpg", "照片", "p2"),
    lineOf("a.txt", "资料", "a"),
  ];
  const moves = ["旧资料", "照片", "a.txt"].map((n) => ({ source: n, target: `归档/${n}`, raw: "" }));
  return storeScan(service, created.session_id, lines, (record) => ({
    ...record,
    pending_plan: { directories: ["归档"], moves, user_constraints: [], unresolved_items: [], summary: "" },
  }));
}

const planUrl = (id, work) => `${suite.origin}/workspace/plan?session_id=${id}&dir=${encodeURIComponent(work)}`;

/** A session with one answered turn, as the automatic plan leaves it, opened at its plan 1440 wide. */
async function openAnsweredPlan(service, work) {
  const { id } = await scannedSession(service, work, FILES);
  await api(service, "POST", `/api/sessions/${id}/messages`, { content: "请帮我整理" });
  const opened = await suite.openPage({ runtime: service.runtime, size: { width: 1440, height: 900 } });
  try {
    await opened.page.goto(planUrl(id, work));
  } catch (error) {
    await opened.close();
    throw error;
  }
  return { id, ...opened };
}

function recordRequests(page, part) {
  const seen = [];
  page.on("request", (request) => {
    if (request.url().includes(part) && request.method() === "POST") seen.push(request.postData());
  });
  return seen;
}

describe("address by stage", () => {
  test("a session ready to execute opened at the plan route lands on review, and back does not return", (t) =>
    withService(t, async (service, work) => {
      const { id } = await scannedSession(service, work, FILES);
      await api(service, "POST", `/api/sessions/${id}/messages`, { content: "请帮我整理" });
      const checked = await api(service, "POST", `/api/sessions/${id}/precheck`);
      assert.equal(checked.session_snapshot.stage, "ready_to_execute");

      const { page, problems, close } = await suite.openPage({ runtime: service.runtime });
      try {
        await page.goto(`${suite.origin}/`);
        await page.goto(`${suite.origin}/workspace/plan?session_id=${id}`);
        await page.waitForURL(`${suite.origin}/workspace/review?session_id=${id}&dir=${encodeURIComponent(work)}`);
        await page.getByTestId("review-view").waitFor();
        await page.goBack();
        await page.waitForURL(`${suite.origin}/`);
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));

  test("stage changes switch the view in place: one document, one event stream, no new fetch of the session", (t) =>
    withService(t, async (service, work) => {
      const { id } = await scannedSession(service, work, FILES);
      await api(service, "POST", `/api/sessions/${id}/messages`, { content: "请帮我整理" });
      const { page, problems, close } = await suite.openPage({
        runtime: service.runtime,
        size: { width: 1440, height: 900 },
      });
      try {
        await page.addInitScript(() => {
          // Counts the streams the page opens, and keeps the switching placeholders it ever showed.
          const Native = window.EventSource;
          window.__streams = 0;
          window.EventSource = class extends Native {
            constructor(...args) {
              super(...args);
              window.__streams += 1;
            }
          };
          window.__switching = [];
          new MutationObserver((records) => {
            for (const record of records)
              for (const node of record.addedNodes)
                if (node.nodeType === 1 && node.matches('[data-testid="ws-switching"]'))
                  window.__switching.push(node.textContent);
          }).observe(document, { childList: true, subtree: true });
        });
        const gets = [];
        page.on("request", (request) => {
          if (request.method() === "GET" && new URL(request.url()).pathname === `/api/sessions/${id}`)
            gets.push(request.url());
        });
        await page.goto(planUrl(id, work));
        await page.getByTestId("plan-view").waitFor();
        await page.waitForFunction(() => !document.querySelector('[data-testid="connection-pill"]'));
        await page.evaluate(() => (window.__sameDocument = true));
        const fetched = gets.length;

        await api(service, "POST", `/api/sessions/${id}/precheck`);
        await waitForAddress(page, `${suite.origin}/workspace/review?session_id=${id}&dir=${encodeURIComponent(work)}`);
        await page.getByTestId("review-view").waitFor();
        // The execute dialog's parts add up: the review-area move is not counted among the moves to targets.
        await page.getByRole("button", { name: "开始移动文件" }).click();
        const dialog = page.getByRole("alertdialog");
        assert.match(
          await dialog.locator(".qv-dialog-description").textContent(),
          /本次涉及 4 项，其中 3 项将移动至目标目录，1 项将留在待确认区。/,
        );
        await screenshot(page, "workspace-execute-dialog-counts");
        await dialog.getByRole("button", { name: "再看看" }).click();
        await api(service, "POST", `/api/sessions/${id}/execute`, { confirm: true });
        await waitForAddress(page, /\/workspace\/result\?/);
        await page.getByTestId("result-view").waitFor();

        const seen = await page.evaluate(() => ({
          same: window.__sameDocument,
          streams: window.__streams,
          switching: window.__switching,
          entries: history.length,
        }));
        assert.equal(seen.same, true, "the page was not loaded again");
        assert.equal(seen.streams, 1, "the one event stream went on");
        assert.equal(gets.length, fetched, "the session was not fetched again");
        assert.deepEqual(seen.switching, [
          "正在打开安全检查正在同步任务阶段，请稍等",
          "正在打开整理结果正在同步任务阶段，请稍等",
        ]);
        await page.goBack();
        await page.waitForURL("about:blank");
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));
});

describe("scan progress", () => {
  test("a scan in progress shows its counts and recent items; read-only shows no stop button", (t) =>
    withService(t, async (service, work) => {
      const names = ["报告.pdf", "photo.jpg", "song.mp3", "notes.txt"];
      const { id } = await scanningSession(service, work, names, {
        processed_count: 4,
        total_count: 10,
        batch_count: 3,
        completed_batches: 1,
        current_item: "photo.jpg",
        recent_analysis_items: names.map((n, i) => ({
          item_id: `F00${i + 1}`,
          display_name: n,
          source_relpath: n,
          entry_type: "file",
          suggested_purpose: i < 3 ? "资料" : "",
          summary: i < 3 ? `${n} 的摘要` : "等待分配并进行文件内容分析...",
        })),
      });
      const { page, problems, close } = await suite.openPage({
        runtime: service.runtime,
        size: { width: 1440, height: 900 },
      });
      try {
        await page.goto(`${suite.origin}/workspace/progress?session_id=${id}&dir=${encodeURIComponent(work)}`);
        const display = page.getByTestId("scan-progress");
        await display.waitFor();
        await display.getByText("系统正在并行处理第 2 / 3 批结果。").waitFor();
        assert.match(await display.textContent(), /4 \/ 10 项/);
        // By name, in the Chinese collation's natural order.
        assert.deepEqual(await page.getByTestId("scan-log").locator("strong").allTextContents(), [
          "报告.pdf",
          "photo.jpg",
          "song.mp3",
        ]);
        assert.equal(await page.getByRole("button", { name: "停止扫描" }).count(), 1);
        await settle(page);
        await screenshot(page, "workspace-scanning");

        await page.goto(`${suite.origin}/workspace/progress?session_id=${id}&readonly=1`);
        await page.getByTestId("scan-progress").waitFor();
        assert.equal(await page.getByRole("button", { name: "停止扫描" }).count(), 0);
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));
});

describe("scan progress while the model is slow", () => {
  test("the directory is read and no batch has answered: one story on the whole view, at 960 and 1440 wide", (t) =>
    withService(t, async (service, work) => {
      // As the service leaves it while three batches wait on the model side by side.
      const { id } = await scanningSession(service, work, ["a.txt"], {
        processed_count: 0,
        total_count: 243,
        batch_count: 3,
        completed_batches: 0,
        current_item: "已启动 3 个并行分析线程",
        message: "正在分析批次 3/3",
        ai_thinking: true,
        recent_analysis_items: [],
      });
      const url = `${suite.origin}/workspace/progress?session_id=${id}&dir=${encodeURIComponent(work)}`;
      await atBothSizes(service, url, "workspace-scanning-slow", async (page) => {
        const display = page.getByTestId("scan-progress");
        await display.getByText("目录结构已读取，正在等待模型返回第一批分析结果。").waitFor();
        const text = await display.innerText();
        assert.doesNotMatch(text, /正在准备读取目录/);
        assert.doesNotMatch(text, /批次 3\/3/);
        assert.match(text, /已发现 243 个待分析项目/);
        assert.equal(await display.locator(".scan-dl dd").first().textContent(), "243 项");
      });
    }));
});

describe("planning chat", () => {
  test("a streamed reply shows live and is not typed out again; a plain reply is typed once; blanks are not sent", (t) =>
    withService(t, async (service, work) => {
      const { id } = await scannedSession(service, work, FILES);
      // A first reply so that the session belongs to the plan view; the chat test follows.
      const { page, problems, close } = await suite.openPage({
        runtime: service.runtime,
        size: { width: 1440, height: 900 },
      });
      try {
        const sent = recordRequests(page, "/messages");
        // Whether a reply was ever being typed out in this document, seen from its start.
        await page.addInitScript(() => {
          new MutationObserver((_, observer) => {
            if (!document.querySelector('[data-revealing="1"]')) return;
            observer.disconnect();
            window.__revealSeen = true;
          }).observe(document, { childList: true, subtree: true, attributes: true });
        });
        await page.goto(planUrl(id, work));
        // A planning session without a plan waits on the progress view.
        await page.waitForURL(/\/workspace\/progress\?/);
        await page.getByTestId("scan-progress").waitFor();

        // The plan appears once a message is sent through the service.
        await api(service, "POST", `/api/sessions/${id}/messages`, { content: "请帮我整理" });
        await waitForAddress(page, /\/workspace\/plan\?/);
        await page.getByTestId("chat-column").waitFor();

        // The typed-out reply of that message: it arrived while no page watched it.
        const first = page.getByTestId("chat-assistant").last();
        await first.waitFor();
        await page.waitForFunction(() => window.__revealSeen);
        await page.waitForFunction(() => !document.querySelector('[data-revealing="1"]'));
        assert.equal(await page.evaluate(() => window.__injected), undefined, "model text runs no script");
        const links = await first
          .locator("a")
          .evaluateAll((as) => as.map((a) => [a.getAttribute("href"), a.getAttribute("rel")]));
        assert.deepEqual(links, [["https://example.com/guide?a=1&b=2", "noopener noreferrer"]]);
        await screenshot(page, "workspace-chat-typed");

        // After a reload the same reply is whole at once, also once the event stream has brought the session again.
        await page.reload();
        await page.getByTestId("chat-assistant").last().waitFor();
        await page.waitForFunction(() => !document.querySelector('[data-testid="connection-pill"]'));
        await settle(page);
        assert.equal(
          await page.evaluate(() => window.__revealSeen ?? false),
          false,
          "a revealed reply is not typed again after a reload",
        );

        // A blank message is not sent.
        const box = page.getByLabel("调整意见");
        await box.fill("    ");
        assert.equal(await page.getByRole("button", { name: "发送" }).isDisabled(), true);
        await box.press("Enter");
        await settle(page);
        assert.deepEqual(sent, []);

        // A streamed reply: watched live, then not typed again.
        const typedAfterStream = page.evaluate(
          () =>
            new Promise((done) => {
              let streamed = false;
              let typed = false;
              const observer = new MutationObserver(() => {
                if (document.querySelector('[data-testid="chat-streaming"]')) streamed = window.__streamed = true;
                if (
                  streamed &&
                  !document.querySelector('[data-testid="chat-streaming"]') &&
                  document.querySelector('[data-revealing="1"]')
                )
                  typed = true;
              });
              observer.observe(document.body, {
                subtree: true,
                childList: true,
                attributes: true,
                characterData: true,
              });
              window.__streamWatch = () => {
                observer.disconnect();
                done({ streamed, typed });
              };
            }),
        );
        await box.fill("照片单独放");
        await box.press("Enter");
        // Seen by the watch, however briefly it shows; the picture is taken with some of the text in.
        await page.waitForFunction(() => window.__streamed);
        await page.waitForFunction(() => {
          const bubble = document.querySelector('[data-testid="chat-streaming"]');
          return !bubble || bubble.textContent.length > 20;
        });
        await screenshot(page, "workspace-chat-streaming");
        await page.waitForFunction(() => !document.querySelector('[data-testid="chat-streaming"]'));
        await page.waitForFunction(() => !document.querySelector(".composer-status"));
        await settle(page);
        await page.evaluate(() => window.__streamWatch());
        assert.deepEqual(await typedAfterStream, { streamed: true, typed: false });
        assert.equal(sent.length, 1);
        assert.equal(JSON.parse(sent[0]).content, "照片单独放");
        await screenshot(page, "workspace-chat");
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));
});

describe("a failed chat turn", () => {
  test("shows the model's failure in Chinese with its own words and keeps the message, at 960 and 1440 wide", (t) =>
    withService(t, async (service, work) => {
      const { id, page, problems, close } = await openAnsweredPlan(service, work);
      try {
        await page.getByTestId("chat-assistant").last().waitFor();
        await page.waitForFunction(() => !document.querySelector('[data-revealing="1"]'));
        const box = page.getByLabel("调整意见");
        await box.fill("按年份分开，超出额度也没关系");
        await box.press("Enter");
        const alert = page.getByTestId("composer").getByRole("alert");
        await alert.waitFor();
        const shown = await alert.locator("span").textContent();
        assert.match(shown, /^模型服务未能完成这次调整，方案保持不变。模型返回：.*You exceeded your current quota\./);
        // the service kept the message: it stays in the conversation, and the box is free for another try
        const users = page.getByTestId("chat-user");
        await users.filter({ hasText: "按年份分开，超出额度也没关系" }).waitFor();
        assert.equal(await page.getByTestId("composer-status").count(), 0);
        await box.fill("再试一次");
        assert.equal(await page.getByRole("button", { name: "发送" }).isEnabled(), true);
        await box.fill("");
        const text = await page.locator("body").textContent();
        assert.ok(
          !text.includes("PLANNING_MODEL_FAILED") && !text.includes("请求失败"),
          "no raw code, no generic text",
        );
        const stored = (await api(service, "GET", `/api/sessions/${id}`)).session_snapshot;
        assert.equal(stored.planner_progress.status, "failed");
        assert.equal(stored.messages.filter((m) => m.content === "按年份分开，超出额度也没关系").length, 1);
        // below 1100 px the plan is in front: the failure shows above it
        await screenshotsAtWidths(page, "workspace-chat-failed");
        await page.setViewportSize({ width: 960, height: 900 });
        await page.getByTestId("error-strip").filter({ hasText: "You exceeded your current quota." }).waitFor();
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));
});

describe("plan view", () => {
  test("the edit dialog moves an item to the review area, refuses unsafe paths, and keeping the review area allows the check", (t) =>
    withService(t, async (service, work) => {
      const { id } = await scannedSession(service, work, FILES);
      await api(service, "POST", `/api/sessions/${id}/messages`, { content: "请帮我整理" });
      const { page, problems, close } = await suite.openPage({
        runtime: service.runtime,
        size: { width: 1440, height: 900 },
      });
      try {
        const updates = recordRequests(page, "/update-item");
        await page.goto(planUrl(id, work));
        await page.getByTestId("plan-view").waitFor();
        await screenshot(page, "workspace-plan");

        const row = (name) => page.getByTestId("tree-leaf").filter({ hasText: name });
        await row("report.pdf").getByTestId("edit-item").click();
        const dialog = page.getByTestId("edit-dialog");
        await dialog.waitFor();
        await dialog.getByRole("button", { name: "+ 手动指定其他路径" }).click();
        const field = dialog.getByLabel("目标路径");
        const apply = dialog.getByRole("button", { name: "应用此路径" });
        for (const refused of ["../x", "/x", "review/a"]) {
          await field.fill(refused);
          assert.equal(await apply.isDisabled(), true, `${refused} is refused`);
        }
        await field.fill("资料/归档");
        assert.equal(await apply.isDisabled(), false);
        await screenshot(page, "workspace-edit-dialog");
        await dialog.getByRole("button", { name: "待确认区", exact: true }).click();
        await page.waitForFunction(() => !document.querySelector('[data-testid="edit-dialog"]'));
        await page.getByTestId("plan-queue").waitFor();
        assert.deepEqual(
          updates.map((u) => JSON.parse(u)),
          [{ item_id: await itemIdOf(service, id, "report.pdf"), move_to_review: true }],
        );

        const check = page.getByTestId("plan-main-button");
        assert.notEqual(await check.textContent(), "检查移动风险");
        await page.getByTestId("keep-review").click();
        await page.waitForFunction(
          () => document.querySelector('[data-testid="plan-main-button"]')?.textContent === "检查移动风险",
        );
        assert.equal(await check.isDisabled(), false);
        // Items the planner left for review are kept without a request of their own.
        assert.equal(updates.length, 1);
        await screenshot(page, "workspace-plan-ready");
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));

  test("collapsing and expanding the chat gives back the split's width; on a narrow window the switches clear the banner", (t) =>
    withService(t, async (service, work) => {
      const { page, problems, close } = await openAnsweredPlan(service, work);
      try {
        await page.getByTestId("plan-view").waitFor();
        const chat = page.getByTestId("chat-column");
        await chat.waitFor();
        const widths = async () => ({
          chat: Math.round((await chat.boundingBox()).width),
          preview: Math.round((await page.locator(".ws-preview").boundingBox()).width),
        });
        const opened = await widths();
        const whole = (await page.locator(".ws-split").boundingBox()).width;
        assert.ok(
          Math.abs(opened.chat - whole / 2) <= 2,
          `the chat opens at half the width: ${opened.chat} of ${whole}`,
        );

        await page.getByTitle("收起聊天区 (Alt+B)").click();
        await page.getByTitle("展开聊天区 (Alt+B)").waitFor();
        assert.equal(await chat.count(), 0);
        await page.getByTitle("展开聊天区 (Alt+B)").click();
        await chat.waitFor();
        assert.deepEqual(await widths(), opened, "the buttons give back the width it had");

        await page.keyboard.press("Alt+b");
        await page.getByTitle("展开聊天区 (Alt+B)").waitFor();
        await page.keyboard.press("Alt+b");
        await chat.waitFor();
        assert.deepEqual(await widths(), opened, "Alt+B gives back the width it had");
        await settle(page);
        await screenshot(page, "workspace-chat-expanded-1440");

        await page.setViewportSize({ width: 960, height: 720 });
        // measured once the narrow layout is drawn
        await page.locator(".ws-split.is-narrow").waitFor();
        await settle(page);
        const banner = page.getByTestId("status-banner");
        await banner.waitFor();
        const clear = async () => {
          const b = await banner.boundingBox();
          for (const name of ["查看会话", "退出"]) {
            const box = await page.getByRole("button", { name, exact: true }).boundingBox();
            const meets =
              box.x < b.x + b.width && box.x + box.width > b.x && box.y < b.y + b.height && box.y + box.height > b.y;
            assert.equal(meets, false, `${name} overlaps the banner`);
          }
        };
        await clear();
        await settle(page);
        await screenshot(page, "workspace-narrow-960");
        await page.getByRole("button", { name: "查看会话" }).click();
        await page.getByRole("button", { name: "返回预览" }).waitFor();
        assert.equal(
          Math.round((await chat.boundingBox()).width),
          Math.round((await page.locator(".ws-split").boundingBox()).width),
          "the chat takes the whole width",
        );
        await screenshot(page, "workspace-narrow-chat-960");
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));

  test("去处理待确认项 shows the filtered tree from its top and the queue in view, at 960 and 1440 wide", (t) =>
    withService(t, async (service, work) => {
      const filed = Array.from({ length: 60 }, (_, i) => `doc-${String(i).padStart(2, "0")}.txt`);
      const loose = ["loose-a.txt", "loose-b.txt"];
      const { id } = await plannedSession(service, work, filed, loose);
      await atBothSizes(service, planUrl(id, work), "workspace-plan-queue", async (page, width) => {
        const tree = page.getByTestId("plan-tree");
        await tree.waitFor();
        // The user has scrolled down the whole plan before turning to the queue.
        await tree.evaluate((el) => (el.scrollTop = el.scrollHeight));
        await page.getByText("doc-59.txt").waitFor();
        await page.getByTestId("plan-main-button").click();
        // Wholly inside the window and inside every scrolled box around it.
        const inView = (selector) =>
          page.evaluate((s) => {
            const el = document.querySelector(s);
            if (!el) return false;
            const r = el.getBoundingClientRect();
            if (r.height === 0 || r.top < 0 || r.bottom > window.innerHeight) return false;
            for (let box = el.parentElement; box; box = box.parentElement) {
              if (!/auto|scroll|hidden/.test(getComputedStyle(box).overflowY)) continue;
              const b = box.getBoundingClientRect();
              if (r.top < b.top - 1 || r.bottom > b.bottom + 1) return false;
            }
            return true;
          }, selector);
        await waitFor(
          async () =>
            (await inView('[data-testid="queue-item"]')) &&
            (await inView('[data-testid="plan-tree"] [data-testid="tree-leaf"]')),
          `the first queue row and the first tree row in view at ${width}`,
        );
        assert.equal(await tree.evaluate((el) => el.scrollTop), 0);
        assert.deepEqual(await page.getByTestId("tree-leaf").allTextContents(), [
          "loose-a.txt待核对",
          "loose-b.txt待核对",
        ]);
        assert.equal(await page.getByRole("button", { name: "仅看待确认" }).count(), 1);
      });
    }));

  test("全部保留在待确认区 holds across a glance at the chat and the way back from review, at 960 and 1440 wide", (t) =>
    withService(t, async (service, work) => {
      const filed = ["report.pdf", "notes.txt"];
      const loose = ["loose-a.txt", "loose-b.txt"];
      const { id } = await plannedSession(service, work, filed, loose);
      const main = (page) => page.getByTestId("plan-main-button");
      const checkable = (page, why) =>
        waitFor(async () => (await main(page).textContent()) === "检查移动风险", `检查移动风险 ${why}`);
      // Per width: how the user glances at the chat and comes back.
      const glances = {
        960: async (page) => {
          await page.getByRole("button", { name: "查看会话" }).click();
          await page.getByRole("button", { name: "返回预览" }).click();
        },
        1440: async (page) => {
          await page.getByTitle("收起聊天区 (Alt+B)").click();
          await page.getByTitle("展开聊天区 (Alt+B)").click();
        },
      };
      await atBothSizes(service, planUrl(id, work), "workspace-plan-kept", async (page, width) => {
        // A fresh page knows nothing of a choice made in another one.
        await waitFor(async () => (await main(page).textContent()) === "去处理待确认项（2）", "the queue at first");
        await page.getByTestId("keep-review").click();
        await checkable(page, "after keeping");
        await glances[width](page);
        await page.getByTestId("plan-view").waitFor();
        await checkable(page, `after a glance at the chat at ${width}`);
        await main(page).click();
        await page.getByTestId("review-view").waitFor();
        await page.getByRole("button", { name: "返回修改" }).click();
        await page.getByTestId("plan-view").waitFor();
        await checkable(page, `back from review at ${width}`);
        assert.equal(await page.getByTestId("keep-review").count(), 0);
      });
    }));

  test("at 1100 wide beside the chat, a filter's button keeps the toolbar on one line", (t) =>
    withService(t, async (service, work) => {
      const loose = ["loose-a.txt", "loose-b.txt"];
      const { id } = await plannedSession(service, work, ["report.pdf"], loose);
      await atBothSizes(
        service,
        planUrl(id, work),
        "workspace-plan-filter",
        async (page) => {
          await page.getByTestId("chat-column").waitFor();
          const toolbar = page.locator(".plan-toolbar");
          // Items of one line differ by a pixel or two (a 32 px button beside 30 px fields), a second line by a whole row.
          const rows = () =>
            toolbar.evaluate((bar) => {
              const tops = [...bar.children].map((c) => c.getBoundingClientRect().top);
              return Math.max(...tops) - Math.min(...tops) < 10 ? 1 : 2;
            });
          const height = (await toolbar.boundingBox()).height;
          await page.getByTestId("plan-main-button").click();
          await page.getByRole("button", { name: "仅看待确认" }).waitFor();
          assert.equal(await rows(), 1, "one line with the filter on");
          assert.equal((await toolbar.boundingBox()).height, height, "the tree below stays where it was");
        },
        [[1100, 800]],
      );
    }));

  test("a plan of ten thousand items opens and scrolls with a bounded number of rows", (t) =>
    withService(t, async (service, work) => {
      const names = Array.from({ length: 10_000 }, (_, i) => `file-${String(i).padStart(5, "0")}.txt`);
      // The plan as the planner leaves it in the session (planning ten thousand items through the model takes a minute).
      const { id } = await plannedSession(service, work, names);
      const { page, problems, close } = await suite.openPage({
        runtime: service.runtime,
        size: { width: 1440, height: 900 },
      });
      try {
        const asked = Date.now();
        await api(service, "GET", `/api/sessions/${id}`);
        const snapshotMs = Date.now() - asked;
        const gets = [];
        page.on("request", (request) => {
          if (request.method() === "GET" && new URL(request.url()).pathname === `/api/sessions/${id}`)
            gets.push(request.url());
        });
        // The page's own figure: navigation start to the frame after the first row joined the page.
        await page.addInitScript(() => {
          new MutationObserver((_, observer) => {
            if (!document.querySelector('[data-testid="tree-leaf"]')) return;
            observer.disconnect();
            requestAnimationFrame(() => (window.__firstRowsPainted = Math.round(performance.now())));
          }).observe(document, { childList: true, subtree: true });
        });
        const started = Date.now();
        await page.goto(planUrl(id, work));
        await page.getByTestId("tree-leaf").first().waitFor();
        const shown = Date.now();
        const painted = await page.waitForFunction(() => window.__firstRowsPainted).then((h) => h.jsonValue());
        console.log(
          `# the 10,000-item plan view painted its first rows ${painted} ms after navigation start (the page's own clock)`,
        );
        console.log(
          `# Playwright saw them ${shown - started} ms after it asked for the page (its polling lags the paint; its network instrumentation slows the page)`,
        );
        console.log(
          `# (one snapshot of this session takes the service ${snapshotMs} ms to answer; the page asked for it by GET ${gets.length} times beside its event stream)`,
        );
        assert.equal(await page.getByTestId("plan-count").textContent(), "10000 / 10000");
        const tree = page.getByTestId("plan-tree");
        const scrolled = Date.now();
        await tree.evaluate((el) => (el.scrollTop = el.scrollHeight));
        await page.getByText("file-09999.txt").waitFor();
        console.log(`# scrolling to the last row took ${Date.now() - scrolled} ms`);
        const rows = await page.locator(".plan-row-wrap").count();
        assert.ok(rows < 100, `rows in the page: ${rows}`);
        await screenshot(page, "workspace-plan-10000");
        // An edit answers with the whole session. The browser offers Brotli, which the service never
        // uses: compressing a snapshot this size takes it about 30 s.
        const edited = Date.now();
        const replied = page.waitForResponse((r) => r.url().includes("/update-item"));
        await page.getByTestId("tree-leaf").filter({ hasText: "file-09999.txt" }).getByTestId("edit-item").click();
        await page.getByTestId("edit-dialog").getByRole("button", { name: "待确认区", exact: true }).click();
        const reply = await replied;
        assert.equal(reply.status(), 200);
        assert.equal((await reply.allHeaders())["content-encoding"], undefined);
        await page.getByTestId("plan-queue").waitFor();
        console.log(`# moving one of the 10,000 items to the review area took ${Date.now() - edited} ms`);
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));
});

describe("folders moved whole", () => {
  const row = (page, name) => page.getByTestId("tree-leaf").filter({ hasText: name });

  test("a folder moved whole shows as moved whole, with its count where the scan knows it", (t) =>
    withService(t, async (service, work) => {
      const { id } = await wholeFolderSession(service, work);
      await atBothSizes(service, planUrl(id, work), "workspace-plan-whole-folders", async (page) => {
        for (const view of ["建议", "原始"]) {
          await page.getByRole("button", { name: view, exact: true }).click();
          const unknown = row(page, "旧资料").getByTestId("whole-folder");
          const known = row(page, "照片").getByTestId("whole-folder");
          assert.equal(await unknown.textContent(), "整体移动", view);
          assert.equal(await unknown.getAttribute("title"), "该目录整体移动");
          assert.equal(await known.textContent(), "整体移动 · 含 2 项", view);
          assert.equal(await known.getAttribute("title"), "该目录整体移动，内含 2 项");
          assert.equal(await row(page, "a.txt").getByTestId("whole-folder").count(), 0);
          // The files inside are not rows of their own.
          assert.equal(await row(page, "p1.jpg").count(), 0);
        }
        assert.equal(await page.getByText("含 0 项").count(), 0);
      });
    }));

  test("a typed path that ends in the item's own name is where the item goes, and the dialog shows it while typing", (t) =>
    withService(t, async (service, work) => {
      const { id } = await wholeFolderSession(service, work);
      const { page, problems, close } = await suite.openPage({
        runtime: service.runtime,
        size: { width: 960, height: 720 },
      });
      try {
        const updates = recordRequests(page, "/update-item");
        await page.goto(planUrl(id, work));
        await page.getByRole("button", { name: "建议", exact: true }).click();
        await row(page, "旧资料").getByTestId("edit-item").click();
        const dialog = page.getByTestId("edit-dialog");
        await dialog.getByRole("button", { name: "+ 手动指定其他路径" }).click();
        const field = dialog.getByLabel("目标路径");
        const result = dialog.getByTestId("typed-result");
        // The prefilled folder already says where the item goes.
        assert.equal(await result.textContent(), "完整目标路径：归档/旧资料");
        for (const typed of ["新归档/旧资料", "新归档", "新归档/旧资料/"]) {
          await field.fill(typed);
          assert.equal(await result.textContent(), "完整目标路径：新归档/旧资料", typed);
        }
        await field.fill("/新归档/旧资料");
        assert.equal(await result.count(), 0, "a refused path has no result");
        for (const [width, height] of WINDOW_SIZES) {
          await page.setViewportSize({ width, height });
          await field.fill("新归档/旧资料");
          await settle(page);
          await screenshot(page, `workspace-edit-typed-path-${width}`);
        }
        await dialog.getByRole("button", { name: "应用此路径" }).click();
        await page.waitForFunction(() => !document.querySelector('[data-testid="edit-dialog"]'));
        assert.deepEqual(
          updates.map((u) => JSON.parse(u)),
          [{ item_id: await itemIdOf(service, id, "旧资料"), target_dir: "新归档" }],
        );
        await page.getByTestId("tree-folder").filter({ hasText: "新归档" }).waitFor();
        assert.deepEqual(await page.getByTestId("tree-folder").allTextContents(), ["归档2", "新归档1"]);
        const { session_snapshot: s } = await api(service, "GET", `/api/sessions/${id}`);
        const moved = s.plan_snapshot.items.find((i) => i.display_name === "旧资料");
        assert.equal(
          s.plan_snapshot.target_slots.find((slot) => slot.slot_id === moved.target_slot_id).relpath,
          "新归档",
        );
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));

  test("the plan, review and result trees draw a folder moved whole as a folder", (t) =>
    withService(t, async (service, work) => {
      const { id } = await wholeFolderSession(service, work);
      const { page, problems, close } = await suite.openPage({
        runtime: service.runtime,
        size: { width: 1440, height: 900 },
      });
      // The icon kind of each leaf row that has one of these names.
      const kinds = (rows) =>
        rows.evaluateAll((els) =>
          els
            .map(
              (el) =>
                `${el.textContent.match(/旧资料|照片|a\.txt/)?.[0]}:${el.querySelector("svg[data-kind]")?.dataset.kind}`,
            )
            .sort(),
        );
      const expected = ["a.txt:document", "旧资料:folder", "照片:folder"];
      const compared = async (name) => {
        for (const column of ["tree-整理前", "tree-整理后"]) {
          const leaves = page.getByTestId(column).locator("li.tree-row");
          await leaves.first().waitFor();
          assert.deepEqual(await kinds(leaves), expected, `${name} ${column}`);
        }
        for (const [width, height] of WINDOW_SIZES) {
          await page.setViewportSize({ width, height });
          await page.getByTestId("tree-整理前").scrollIntoViewIfNeeded();
          await settle(page);
          await screenshot(page, `workspace-${name}-folder-icons-${width}`);
        }
      };
      try {
        await page.goto(planUrl(id, work));
        for (const view of ["建议", "原始"]) {
          await page.getByRole("button", { name: view, exact: true }).click();
          await page.getByTestId("tree-leaf").first().waitFor();
          assert.deepEqual(await kinds(page.getByTestId("tree-leaf")), expected, view);
        }
        // The open workspace follows the session's stage to the review, then to the result.
        await api(service, "POST", `/api/sessions/${id}/precheck`);
        await waitForAddress(page, /\/workspace\/review\?/);
        await page.getByTestId("review-view").waitFor();
        await compared("review");
        await api(service, "POST", `/api/sessions/${id}/execute`, { confirm: true });
        await waitForAddress(page, /\/workspace\/result\?/);
        await page.getByTestId("result-view").waitFor();
        await compared("result");
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));
});

describe("scan from the workspace", () => {
  test("the workspace of a draft session starts its scan, shows the progress and reaches the plan", (t) =>
    withService(t, async (service, work) => {
      // The analyst answers the scan's requests once the progress has been seen; the planner the first plan of these files.
      await suite.useRules([
        {
          name: "first-plan",
          when: { path: "/chat/completions", prompt: "holiday.jpg" },
          planner: [{ content: "已按主题整理。", diff: "all", target_dir: "Docs" }],
        },
        { name: "analyst", when: { tool: "submit_analysis_result" }, analyst: { hold: "scan-progress" } },
      ]);
      await mkdir(work, { recursive: true });
      for (const name of ["report.pdf", "holiday.jpg", "budget.xlsx"])
        await writeFile(join(work, name), `content of ${name}\n`);
      const { session_id: id } = await api(service, "POST", "/api/sessions", { target_dir: work });
      const { page, problems, close } = await suite.openPage({
        runtime: service.runtime,
        size: { width: 1440, height: 900 },
      });
      const scans = recordRequests(page, "/scan");
      try {
        // Without the scan asked for, the progress view of a draft only waits.
        const progressUrl = `${suite.origin}/workspace/progress?session_id=${id}&dir=${encodeURIComponent(work)}`;
        await page.goto(progressUrl);
        await page.getByText("等待读取目录", { exact: true }).waitFor();
        // The session has come through the event stream.
        await page.waitForFunction(() => !document.querySelector('[data-testid="connection-pill"]'));
        await settle(page);
        assert.deepEqual(scans, [], "nothing scans before it is asked for");
        // The workspace itself starts the scan it is opened for.
        await page.goto(`${progressUrl}&auto_scan=1`);
        const display = page.getByTestId("scan-progress");
        await display.waitFor();
        await page.getByRole("button", { name: "停止扫描" }).waitFor();
        assert.match(await display.textContent(), /\/ 3 项/);
        await screenshot(page, "workspace-scan-started");
        await suite.release("scan-progress");

        await waitForAddress(page, /\/workspace\/plan\?/);
        await page.getByTestId("plan-main-button").waitFor();
        await page.getByTestId("tree-leaf").filter({ hasText: "report.pdf" }).waitFor();
        await screenshot(page, "workspace-scan-to-plan");
        assert.equal(scans.length, 1, "one scan");
        const { session_snapshot: snapshot } = await api(service, "GET", `/api/sessions/${id}`);
        assert.equal(snapshot.scanner_progress.status, "completed");
        assert.equal(snapshot.plan_snapshot.stats.move_count, 3);
        const used = (await suite.models.requests()).map((request) => request.rule);
        assert.ok(used.includes("analyst") && used.includes("first-plan"), used.join(", "));
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));
});

describe("stopping a scan", () => {
  test("the stop button ends a scan whose model request hangs, returns home and frees the folder", (t) =>
    withService(t, async (service, work) => {
      // Only this folder's analysis hangs (the rule names one of its files): the model never answers.
      await suite.useRules([
        {
          name: "hanging-analyst",
          when: { tool: "submit_analysis_result", prompt: "hang-here.txt" },
          analyst: { delay_ms: 600000 },
        },
      ]);
      await mkdir(work, { recursive: true });
      for (const name of ["hang-here.txt", "notes.md"]) await writeFile(join(work, name), `content of ${name}\n`);
      const { session_id: id } = await api(service, "POST", "/api/sessions", { target_dir: work });
      const { page, problems, close } = await suite.openPage({
        runtime: service.runtime,
        size: { width: 1440, height: 900 },
      });
      try {
        await page.goto(
          `${suite.origin}/workspace/progress?session_id=${id}&dir=${encodeURIComponent(work)}&auto_scan=1`,
        );
        await waitFor(
          async () => (await suite.models.requests()).some((request) => request.rule === "hanging-analyst"),
          "the scan's model request",
        );
        await page.getByTestId("scan-progress").getByRole("button", { name: "停止扫描" }).click();
        const dialog = page.getByRole("alertdialog");
        await dialog.getByText("停止本次扫描？").waitFor();
        await screenshot(page, "workspace-stop-scan");
        await dialog.getByRole("button", { name: "停止扫描" }).click();
        await page.waitForURL(`${suite.origin}/`);
        const { session_snapshot: stopped } = await api(service, "GET", `/api/sessions/${id}`);
        assert.equal(stopped.stage, "abandoned");
        assert.equal(stopped.last_error, null);
        const again = await api(service, "POST", "/api/sessions", { target_dir: work });
        assert.notEqual(again.session_id, id);
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));
});

describe("connection", () => {
  test("the disconnected state shows after the service stops and clears when it returns", (t) =>
    withService(t, async (service, work) => {
      const { page, problems, close } = await openAnsweredPlan(service, work);
      try {
        await page.getByTestId("plan-view").waitFor();
        await page.waitForFunction(() => !document.querySelector('[data-testid="connection-pill"]'));
        await service.stop();
        const stopped = Date.now();
        await page.getByText("实时连接已断开").waitFor();
        console.log(`# the disconnected notice showed ${Date.now() - stopped} ms after the service stopped`);
        assert.equal(await page.getByTestId("connection-pill").textContent(), "离线");
        await screenshot(page, "workspace-offline");
        await service.start();
        const back = Date.now();
        await page.waitForFunction(() => !document.querySelector('[data-testid="connection-pill"]'));
        console.log(`# the page was connected again ${Date.now() - back} ms after the service returned`);
        assert.equal(await page.getByText("实时连接已断开").count(), 0);
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));
});

async function itemIdOf(service, id, name) {
  const { session_snapshot: s } = await api(service, "GET", `/api/sessions/${id}`);
  return s.plan_snapshot.items.find((i) => i.display_name === name)?.item_id;
}
