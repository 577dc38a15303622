// The application shell in a real browser against the built pages and the
// real local service.
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { describe, test } from "node:test";
import { screenshot, settle } from "./support/browser.mjs";
import { Service } from "./support/service.mjs";
import { pageSuite, waitFor } from "./support/suite.mjs";

const suite = pageSuite({ sharedService: true });

const runtimeOrDummy = () => suite.service?.runtime ?? { base_url: "http://127.0.0.1:9", api_token: "none" };
// Tests that need the real service skip themselves while it is not available.
const withService = (body) => async (t) => {
  if (!suite.service) return t.skip("quorvane_api is not built");
  return body(t);
};
const sessionId = () => randomBytes(16).toString("hex");

const isDark = (page) => page.evaluate(() => document.documentElement.classList.contains("dark"));

async function headerOf(page) {
  return {
    title: (await page.getByTestId("header-title").textContent())?.trim(),
    detail: (await page.getByTestId("header-detail").textContent())?.trim(),
  };
}

describe("shell on every route", () => {
  const ROUTES = [
    // path, title, detail, active navigation entry, text on the page, screenshot name
    ["/", "开始整理", "新建整理任务", "task", "继续手头任务，或开始一次新的整理", "launcher"],
    ["/workspace", "当前任务", "当前整理任务", "task", "工作区入口已迁移", "workspace"],
    // Workspace views without a session: nothing to load, the stage counts as "idle".
    ["/workspace/progress", "当前任务", "准备中", "task", "等待读取目录", "workspace-progress"],
    [
      "/workspace/plan?dir=%2Fhome%2Fme%2F%E4%B8%8B%E8%BD%BD",
      "下载",
      "准备中",
      "task",
      "等待读取待整理目录",
      "workspace-plan",
    ],
    // Without a session these three draw the same page: it is pictured once (their own states are in review.test.mjs).
    ["/workspace/review", "当前任务", "准备中", "task", "等待读取待整理目录", "workspace-without-session"],
    ["/workspace/result", "当前任务", "准备中", "task", "等待读取待整理目录", null],
    ["/workspace/recovery", "当前任务", "准备中", "task", "等待读取待整理目录", null],
    ["/history", "整理历史", "历史记录", "history", "整理历史", "history"],
    ["/rules", "分类规则", "规则配置", "rules", "分类规则", "rules"],
    ["/settings", "设置", "模型与工具配置", "settings", "模型与工具配置", "settings"],
    ["/icons", "图标工坊", "图标生成", "icons", "图标工坊", "icons"],
    ["/404", "开始整理", "新建整理任务", null, "This page could not be found.", "not-found"],
    ["/does-not-exist", "开始整理", "新建整理任务", "task", "继续手头任务，或开始一次新的整理", "unknown-path"],
  ];

  test("renders header, navigation and page text", async () => {
    const { page, problems, close } = await suite.openPage({ runtime: runtimeOrDummy() });
    try {
      for (const [path, title, detail, active, text, name] of ROUTES) {
        await page.goto(suite.origin + path);
        await page.getByText(text, { exact: false }).first().waitFor();
        assert.deepEqual(await headerOf(page), { title, detail }, path);
        const activeEntries = await page
          .locator('.header-nav a[data-active="true"]')
          .evaluateAll((links) => links.map((a) => a.dataset.nav));
        assert.deepEqual(activeEntries, active ? [active] : [], path);
        const taskLabel = path.startsWith("/workspace") ? "当前任务" : "开始整理";
        assert.deepEqual(
          await page.locator(".header-nav a").allTextContents(),
          [taskLabel, "分类规则", "整理历史", "图标工坊", "设置"],
          path,
        );
        assert.equal(await page.title(), "Quorvane");
        assert.equal(await page.locator("html").getAttribute("lang"), "zh-CN");
        await settle(page); // the page has faded in before the picture
        if (name) await screenshot(page, `route-${name}`);
      }
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });

  test("navigates between pages without reloading and keeps the task route", async () => {
    // A service that does not answer: the workspace keeps its address (a missing session would leave for "/").
    const { page, close } = await suite.openPage({ runtime: { base_url: "http://127.0.0.1:9", api_token: "none" } });
    try {
      await page.goto(`${suite.origin}/workspace/plan?session_id=S1&dir=D&auto_scan=1`);
      const task = page.locator('.header-nav a[data-nav="task"]');
      await page.waitForFunction(
        () => document.querySelector('.header-nav a[data-nav="task"]')?.getAttribute("href") !== "/",
      );
      assert.equal(await task.getAttribute("href"), "/workspace/plan?session_id=S1&dir=D");
      assert.equal(await task.textContent(), "当前任务");
      await page.evaluate(() => (window.__marker = "same page"));
      await page.locator('.header-nav a[data-nav="settings"]').click();
      await page.getByTestId("header-detail").getByText("模型与工具配置").waitFor();
      assert.equal(new URL(page.url()).pathname, "/settings");
      assert.equal(await page.evaluate(() => window.__marker), "same page");
      await page.goBack();
      await page.getByTestId("chat-column").waitFor();
      assert.deepEqual(await headerOf(page), { title: "D", detail: "准备中" });
    } finally {
      await close();
    }
  });

  test("header follows the contexts that pages store", async () => {
    const { page, close } = await suite.openPage({ runtime: runtimeOrDummy() });
    try {
      await page.goto(`${suite.origin}/rules`);
      await page.evaluate(() => {
        localStorage.setItem("rules_header_context", JSON.stringify({ detail: "工作资料库" }));
        window.dispatchEvent(new Event("quorvane-context-change"));
      });
      assert.deepEqual(await headerOf(page), { title: "分类规则", detail: "配置: 工作资料库" });
      await page.goto(`${suite.origin}/workspace`);
      await page.evaluate(() => {
        localStorage.setItem(
          "workspace_header_context",
          JSON.stringify({ dirName: "下载", stage: "检查已通过", sessionId: "S1", hasTargetPath: true }),
        );
        window.dispatchEvent(new Event("quorvane-context-change"));
      });
      assert.deepEqual(await headerOf(page), { title: "下载", detail: "检查已通过" });
      assert.equal(await page.getByTestId("header-detail").getAttribute("class"), "header-detail is-success");
      await page.evaluate(() => localStorage.setItem("history_header_context", "{not json"));
      await page.goto(`${suite.origin}/history`);
      assert.deepEqual(await headerOf(page), { title: "整理历史", detail: "历史记录" });
    } finally {
      await close();
    }
  });
});

describe("header layout", () => {
  for (const size of [
    { width: 960, height: 640 },
    { width: 1100, height: 720 },
    { width: 1440, height: 900 },
  ]) {
    test(`left block, navigation and buttons do not overlap at ${size.width}×${size.height}`, async () => {
      const { page, close } = await suite.openPage({ runtime: runtimeOrDummy(), size });
      try {
        const longDir = encodeURIComponent(
          "/home/me/一个名字非常非常长的文件夹用来检查标题是否会被截断而不是压到导航上",
        );
        await page.goto(`${suite.origin}/workspace?dir=${longDir}`);
        const stage = "正在生成整理建议并等待模型返回结果";
        await page.evaluate((stage) => {
          localStorage.setItem("workspace_header_context", JSON.stringify({ stage, sessionId: "S1" }));
          window.dispatchEvent(new Event("quorvane-context-change"));
        }, stage);
        await page.getByTestId("header-detail").getByText(stage).waitFor();
        await settle(page);
        const boxes = await page.evaluate(() =>
          [".header-left", ".header-nav", ".header-right"].map((selector) => {
            const rect = document.querySelector(selector).getBoundingClientRect();
            return { left: rect.left, right: rect.right };
          }),
        );
        assert.ok(boxes[0].right <= boxes[1].left, `left block ends before the navigation: ${JSON.stringify(boxes)}`);
        assert.ok(boxes[1].right <= boxes[2].left, `navigation ends before the buttons: ${JSON.stringify(boxes)}`);
        const header = await page.locator(".app-header").boundingBox();
        assert.equal(header.height, 48);
        await screenshot(page, `header-${size.width}x${size.height}`);
      } finally {
        await close();
      }
    });
  }
});

describe("window buttons", () => {
  test("call the host and show the maximised state after a click", async () => {
    const { page, host, close } = await suite.openPage({ runtime: runtimeOrDummy() });
    try {
      await page.goto(`${suite.origin}/history`);
      await page.getByRole("button", { name: "最大化" }).click();
      await page.getByRole("button", { name: "向下还原" }).waitFor();
      await page.getByRole("button", { name: "最小化" }).click();
      await page.locator(".header-left").click({ position: { x: 300, y: 20 } });
      await page.getByRole("button", { name: "关闭" }).click();
      await page.locator('.header-nav a[data-nav="rules"]').click();
      const operations = host.calls.filter((call) => call.window).map((call) => call.window);
      assert.deepEqual(operations, ["toggle_maximize", "is_maximized", "minimize", "start_dragging", "close"]);
      await screenshot(page, "window-buttons-maximised");
    } finally {
      await close();
    }
  });

  test("are absent in a plain browser", async () => {
    const { page, close } = await suite.openPage({ host: false });
    try {
      await page.goto(`${suite.origin}/history`);
      await page.getByText("整理历史记录").waitFor();
      assert.equal(await page.locator(".window-buttons").count(), 0);
      await screenshot(page, "plain-browser");
    } finally {
      await close();
    }
  });
});

describe("theme", () => {
  test("cycles light, dark, system and survives a reload", async () => {
    const { page, close } = await suite.openPage({ runtime: runtimeOrDummy() });
    try {
      await page.emulateMedia({ colorScheme: "light" });
      await page.goto(`${suite.origin}/settings`);
      // Named by its title once the page has read the stored mode.
      const button = page.getByRole("button", { name: /^当前：.+，点击切换$/ });
      await button.waitFor();
      assert.equal(await button.getAttribute("title"), "当前：跟随系统，点击切换");
      await button.click();
      assert.equal(await button.getAttribute("title"), "当前：浅色，点击切换");
      await button.click();
      assert.equal(await button.getAttribute("title"), "当前：深色，点击切换");
      assert.equal(await page.evaluate(() => localStorage.getItem("quorvane-theme")), "dark");
      await page.reload();
      assert.equal(await isDark(page), true);
      assert.equal(await page.evaluate(() => document.documentElement.style.colorScheme), "dark");
      await page.getByRole("button", { name: "当前：深色，点击切换" }).waitFor();
      await screenshot(page, "theme-dark-settings");
      await page.goto(`${suite.origin}/`);
      await page.getByText("继续手头任务，或开始一次新的整理").waitFor();
      await settle(page);
      await screenshot(page, "theme-dark-launcher");
    } finally {
      await close();
    }
  });

  test("is on the page before any module script runs", async () => {
    const { page, close } = await suite.openPage({ runtime: runtimeOrDummy() });
    try {
      await page.goto(`${suite.origin}/rules`);
      await page.evaluate(() => localStorage.setItem("quorvane-theme", "dark"));
      await page.route("**/assets/*.js", (route) => route.abort());
      await page.goto(`${suite.origin}/rules`);
      assert.equal(await isDark(page), true);
      assert.equal(await page.locator("#root .app-surface").count(), 1);
    } finally {
      await close();
    }
  });

  test("an unknown stored mode follows the system, live", async () => {
    const { page, close } = await suite.openPage({ runtime: runtimeOrDummy() });
    try {
      await page.emulateMedia({ colorScheme: "light" });
      await page.goto(`${suite.origin}/rules`);
      await page.evaluate(() => localStorage.setItem("quorvane-theme", "blue"));
      await page.reload();
      await page.getByRole("button", { name: "当前：跟随系统，点击切换" }).waitFor();
      assert.equal(await isDark(page), false);
      await page.emulateMedia({ colorScheme: "dark" });
      await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
      await page.evaluate(() => localStorage.setItem("quorvane-theme", "light"));
      await page.reload();
      await page.emulateMedia({ colorScheme: "dark" });
      await page.getByRole("button", { name: "当前：浅色，点击切换" }).waitFor();
      assert.equal(await isDark(page), false);
    } finally {
      await close();
    }
  });
});

describe("service through the runtime object", () => {
  const LAUNCHER_ROUTES = ["/api/settings", "/api/utils/common-dirs", "/api/history", "/api/target-profiles"];

  function pollOnce(page, id) {
    return page.waitForResponse((response) => response.url().endsWith(`/api/sessions/${id}`));
  }

  // A refused request may reach the page as a response or, without CORS headers, as a failed request.
  function pollSettled(page, id) {
    const matches = (request) => request.url().endsWith(`/api/sessions/${id}`);
    return Promise.race([
      page.waitForEvent("requestfinished", { predicate: matches }),
      page.waitForEvent("requestfailed", { predicate: matches }),
    ]);
  }

  for (const [how, options] of [
    ["injected", () => ({ runtime: suite.service.runtime })],
    ["asked for with get_runtime_config", () => ({ runtime: null, hostRuntime: suite.service.runtime })],
  ]) {
    test(
      `a task of a session the service does not know is cleared (${how})`,
      withService(async () => {
        const { page, host, close } = await suite.openPage(options());
        try {
          const id = sessionId();
          await page.goto(`${suite.origin}/rules`);
          const polled = pollOnce(page, id);
          await page.evaluate((route) => {
            localStorage.setItem("workspace_active_route", route);
            window.dispatchEvent(new Event("quorvane-context-change"));
          }, `/workspace/progress?session_id=${id}`);
          const response = await polled;
          assert.equal(response.status(), 404);
          assert.equal(new URL(response.url()).origin, new URL(suite.service.runtime.base_url).origin);
          assert.equal(await response.request().headerValue("authorization"), `Bearer ${suite.service.token}`);
          await page.waitForFunction(() => localStorage.getItem("workspace_active_route") === null);
          await page.waitForFunction(
            () => document.querySelector('.header-nav a[data-nav="task"]')?.textContent === "开始整理",
          );
          assert.equal(
            host.calls.some((call) => call.command === "get_runtime_config"),
            how !== "injected",
          );
        } finally {
          await close();
        }
      }),
    );
  }

  test(
    "a wrong token is refused and the task stays",
    withService(async () => {
      const { page, close } = await suite.openPage({
        runtime: { ...suite.service.runtime, api_token: "not-the-token" },
      });
      try {
        const id = sessionId();
        const direct = await fetch(`${suite.service.runtime.base_url}/api/sessions/${id}`, {
          headers: { Authorization: "Bearer not-the-token" },
        });
        assert.equal(direct.status, 401);
        await page.goto(`${suite.origin}/rules`);
        const polled = pollSettled(page, id);
        await page.evaluate((route) => {
          localStorage.setItem("workspace_active_route", route);
          window.dispatchEvent(new Event("quorvane-context-change"));
        }, `/workspace/plan?session_id=${id}`);
        assert.equal(await (await polled).headerValue("authorization"), "Bearer not-the-token");
        // The page has read the refusal once it asks again.
        await pollSettled(page, id);
        assert.equal(await page.locator('.header-nav a[data-nav="task"]').textContent(), "当前任务");
        assert.equal(
          await page.evaluate(() => localStorage.getItem("workspace_active_route")),
          `/workspace/plan?session_id=${id}`,
        );
      } finally {
        await close();
      }
    }),
  );

  test(
    "a stopped service shows the disconnected notice on the launcher within the wait limit",
    withService(async () => {
      const own = await Service.create();
      const runtime = await own.start();
      const { page, close } = await suite.openPage({ runtime });
      try {
        await own.stop();
        await page.goto(`${suite.origin}/`);
        // the suite's guard catches a page that waits for ever, not a slow one
        await page.getByTestId("service-unreachable").waitFor();
        assert.match(
          await page.getByTestId("service-unreachable").textContent(),
          new RegExp(`请确认应用已正常启动（${runtime.base_url}）`),
        );
        await screenshot(page, "launcher-service-stopped");
      } finally {
        await close();
        await own.dispose();
      }
    }),
  );

  test(
    "the launcher counts a running service as reachable, whichever lists it serves, and reconnects after a restart",
    withService(async () => {
      const own = await Service.create();
      const runtime = await own.start();
      const { page, close } = await suite.openPage({ runtime });
      try {
        // A list the service does not serve (whether or not it serves this one today).
        await page.route(`${runtime.base_url}/api/history`, (route) =>
          route.fulfill({
            status: 404,
            contentType: "application/json",
            headers: { "Access-Control-Allow-Origin": "*" },
            body: '{"detail":"Not Found"}',
          }),
        );
        const loads = ["/api/health", ...LAUNCHER_ROUTES].map((path) =>
          page.waitForResponse((response) => new URL(response.url()).pathname === path),
        );
        await page.goto(`${suite.origin}/`);
        const statuses = Object.fromEntries(
          (await Promise.all(loads)).map((r) => [new URL(r.url()).pathname, r.status()]),
        );
        assert.equal(statuses["/api/health"], 200);
        assert.equal(statuses["/api/history"], 404);
        await settle(page); // the answers reach the page's state
        assert.equal(await page.getByTestId("service-unreachable").count(), 0, JSON.stringify(statuses));
        await screenshot(page, "launcher-reachable");
        await own.stop();
        await page.reload();
        await page.getByTestId("service-unreachable").waitFor();
        await own.start();
        await page.getByRole("button", { name: "重新连接" }).click();
        await page.getByTestId("service-unreachable").waitFor({ state: "detached" });
      } finally {
        await close();
        await own.dispose();
      }
    }),
  );

  test(
    "the launcher shows the notice when the service refuses the page's token",
    withService(async () => {
      const { page, close } = await suite.openPage({
        runtime: { ...suite.service.runtime, api_token: "not-the-token" },
      });
      try {
        const health = page.waitForResponse((response) => response.url().endsWith("/api/health"));
        await page.goto(`${suite.origin}/`);
        assert.equal((await health).status(), 200);
        await page.getByTestId("service-unreachable").waitFor();
        await screenshot(page, "launcher-token-refused");
      } finally {
        await close();
      }
    }),
  );
});

describe("task pill", () => {
  const SNAPSHOT = {
    session_id: "S1",
    stage: "scanning",
    target_dir: "/home/me/下载",
    scanner_progress: { processed_count: 30, total_count: 120 },
  };

  test("shows a running session outside the workspace and hides while polls fail", async () => {
    // The session answers come from here so that a scan can be shown without a model;
    // the address is one where nothing listens, so an unrouted poll fails as with a stopped service.
    const { page, close } = await suite.openPage({ runtime: { base_url: "http://127.0.0.1:9", api_token: "tok" } });
    try {
      const polls = [];
      await page.route("http://127.0.0.1:9/api/sessions/S1", (route) => {
        polls.push(Date.now());
        return route.fulfill({
          status: 200,
          contentType: "application/json",
          headers: { "Access-Control-Allow-Origin": "*" },
          body: JSON.stringify({ session_snapshot: SNAPSHOT }),
        });
      });
      await page.goto(`${suite.origin}/history`);
      await page.evaluate(() => {
        localStorage.setItem("workspace_active_route", "/workspace/progress?session_id=S1");
        window.dispatchEvent(new Event("quorvane-context-change"));
      });
      const pill = page.getByTestId("task-pill");
      await page.waitForSelector(".task-pill.is-visible");
      assert.equal(await page.getByTestId("task-pill-label").textContent(), "正在分析内容（30/120）");
      assert.match(await pill.textContent(), /后台任务/);
      await settle(page);
      await screenshot(page, "task-pill-scanning");

      const before = polls.length;
      await waitFor(() => polls.length > before, "the next poll");

      // Polls fail as with a stopped service; when the second failing one is asked, the first has hidden the pill.
      await page.unroute("http://127.0.0.1:9/api/sessions/S1");
      let failed = 0;
      let hiddenByFirst = null;
      await page.route("http://127.0.0.1:9/api/sessions/S1", async (route) => {
        failed += 1;
        if (failed === 2) hiddenByFirst = (await page.locator(".task-pill.is-visible").count()) === 0;
        return route.abort("connectionrefused");
      });
      await page.waitForSelector(".task-pill:not(.is-visible)");
      await waitFor(() => hiddenByFirst !== null, "a second failed poll");
      assert.ok(hiddenByFirst, "the pill hides with the next failed poll");
      await page.unroute("http://127.0.0.1:9/api/sessions/S1");
      assert.equal(
        await page.evaluate(() => localStorage.getItem("workspace_active_route")),
        "/workspace/progress?session_id=S1",
      );

      await page.route("http://127.0.0.1:9/api/sessions/S1", (route) =>
        route.fulfill({
          status: 200,
          contentType: "application/json",
          headers: { "Access-Control-Allow-Origin": "*" },
          body: JSON.stringify({ session_snapshot: { ...SNAPSHOT, stage: "executing" } }),
        }),
      );
      await page.waitForSelector(".task-pill.is-visible");
      assert.equal(await page.getByTestId("task-pill-label").textContent(), "正在执行整理");
      await page.getByRole("button", { name: "查看任务详情" }).click();
      await page.waitForURL(`${suite.origin}/workspace/review?session_id=S1&dir=%2Fhome%2Fme%2F%E4%B8%8B%E8%BD%BD`);
      assert.equal(await page.locator(".task-pill.is-visible").count(), 0, "no pill inside the workspace");
    } finally {
      await close();
    }
  });
});

describe("a service that does not answer", () => {
  // The browser's own words for a request without an answer.
  const ENGLISH = /failed to fetch|networkerror|load failed/i;
  const UNREACHABLE = "暂时无法连接本地服务，请确认 Quorvane 后台仍在运行。";

  test("every page says so in Chinese through the error table, never in the browser's English", async () => {
    const { page, problems, close } = await suite.openPage({
      runtime: { base_url: "http://127.0.0.1:9", api_token: "none" },
    });
    try {
      for (const [path, text] of [
        ["/", "无法连接本地服务"],
        ["/icons", UNREACHABLE],
        ["/settings", UNREACHABLE],
        ["/history", UNREACHABLE],
        ["/rules", UNREACHABLE],
      ]) {
        await page.goto(suite.origin + path);
        await page.getByText(text).first().waitFor();
        assert.doesNotMatch(await page.locator("body").innerText(), ENGLISH, path);
        if (path === "/icons" || path === "/history") await screenshot(page, `${path.slice(1)}-service-unreachable`);
      }
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
