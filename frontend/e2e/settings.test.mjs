// The settings page in a real browser against the built pages, the real
// local service and the standalone scripted model server.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { screenshot, settle } from "./support/browser.mjs";
import { freePort } from "./support/service.mjs";
import { pageSuite, waitFor } from "./support/suite.mjs";

const MASK = "********";
const MODELS = Array.from({ length: 40 }, (_, i) => `model-${String(i + 1).padStart(2, "0")}`);

const suite = pageSuite({
  models: {
    models: MODELS,
    rules: [
      {
        name: "refuse",
        when: { path: "/chat/completions", model: "refuse" },
        reply: { status: 401, json: { error: { message: "invalid api key" } } },
      },
      // Answers once the test has seen the test running.
      { name: "slow", when: { path: "/chat/completions", model: "slow" }, reply: { content: "ok", hold: "slow" } },
    ],
  },
});

/** A fresh service per test (own project root and key), optionally with a config.json written first. */
const withService = (t, body, { config } = {}) => suite.withService(t, (service) => body(service), { config });

const api = (service, method, path, body) => service.api(method, path, body);

const storeTextKey = (service, key, model = "m") => suite.useTextModel(service, model, key);

async function openSettings(service, query = "tab=text", options = {}) {
  const opened = await suite.openPage({ runtime: service.runtime, ...options });
  await opened.page.goto(`${suite.origin}/settings?${query}`);
  await opened.page.locator(".settings-tab").waitFor();
  return opened;
}

const secretInput = (page, label) => page.getByLabel(label, { exact: true });
const saveAll = async (page) => {
  await page.getByRole("button", { name: "保存当前修改" }).click();
  await page.getByText("设置已保存并生效").waitFor();
};

describe("settings page", () => {
  test("keeps an untouched stored key, never stores the mask, and clears with 清空", (t) =>
    withService(t, async (service) => {
      await storeTextKey(service, "sk-first");
      const { page, problems, close } = await openSettings(service);
      try {
        const key = secretInput(page, "接口密钥");
        assert.equal(await key.inputValue(), MASK);
        assert.equal(await page.getByTestId("secret-hint").first().textContent(), "密钥已在本地安全存储。");

        // Saving another field sends "keep": the key stays.
        await page.getByLabel("模型 ID", { exact: true }).fill("model-07");
        await page.getByText("涉及分类：整理模型配置").waitFor();
        await saveAll(page);
        let runtime = await api(service, "GET", "/api/settings/runtime/text");
        assert.deepEqual([runtime.model, runtime.api_key], ["model-07", "sk-first"]);

        // Focus empties the masked field, so what is typed is the whole new key.
        await key.click();
        assert.equal(await key.inputValue(), "");
        await key.pressSequentially("sk-second");
        await saveAll(page);
        runtime = await api(service, "GET", "/api/settings/runtime/text");
        assert.equal(runtime.api_key, "sk-second");

        // Focus and leave without typing: nothing to save.
        await key.click();
        await page.getByLabel("接口地址", { exact: true }).click();
        assert.equal(await key.inputValue(), MASK);
        assert.equal(await page.locator(".unsaved-bar").count(), 0);

        await page.getByRole("button", { name: "清空" }).click();
        await page.getByText("已标记为移除，保存当前修改后生效。").waitFor();
        await saveAll(page);
        const snapshot = await api(service, "GET", "/api/settings");
        assert.equal(snapshot.families.text.active_preset.secret_state, "empty");
        assert.equal((await api(service, "GET", "/api/settings/runtime/text")).api_key, "");
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));

  test("shows an unreadable stored key as such and lets it be replaced", (t) =>
    withService(
      t,
      async (service) => {
        const { page, close } = await openSettings(service);
        try {
          const key = secretInput(page, "接口密钥");
          assert.equal(await key.inputValue(), "");
          assert.equal(await key.getAttribute("data-secret-state"), "unreadable");
          await page.getByText("已保存的密钥在本机无法读取").waitFor();
          assert.equal(await page.getByRole("button", { name: "清空" }).count(), 1);
          await key.fill("sk-fresh");
          await saveAll(page);
          const snapshot = await api(service, "GET", "/api/settings");
          assert.equal(snapshot.families.text.active_preset.secret_state, "stored");
          assert.equal((await api(service, "GET", "/api/settings/runtime/text")).api_key, "sk-fresh");
        } finally {
          await close();
        }
      },
      {
        config: {
          settings_version: 2,
          text_presets: {
            t1: {
              name: "旧电脑的预设",
              OPENAI_BASE_URL: "http://127.0.0.1:9/v1",
              OPENAI_MODEL: "m",
              OPENAI_API_KEY: "qvs1:c2VhbGVkIGVsc2V3aGVyZSBieSBhbm90aGVyIGtleQ==",
            },
          },
          active_text_preset_id: "t1",
        },
      },
    ));

  test("creates, switches with confirmation and deletes presets", (t) =>
    withService(t, async (service) => {
      await storeTextKey(service, "sk-1", "model-01");
      const { page, problems, close } = await openSettings(service);
      try {
        const firstName = (await api(service, "GET", "/api/settings")).families.text.active_preset.name;
        const trigger = page.locator(".preset-trigger").first();
        assert.equal((await trigger.textContent()).trim(), firstName);

        await page.getByRole("button", { name: "新建预设" }).first().click();
        const dialog = page.getByRole("dialog", { name: "新建文本预设" });
        const name = dialog.getByLabel("预设名称");
        assert.equal(await name.inputValue(), "新的文本预设");
        await name.fill("  ");
        await name.press("Enter");
        await dialog.getByText("请输入预设名称").waitFor();
        await screenshot(page, "settings-preset-dialog");
        await name.fill("备用服务");
        await dialog.getByRole("button", { name: "创建并切换" }).click();
        await page.getByText("新预设已创建并激活").waitFor();
        assert.equal((await trigger.textContent()).trim(), "备用服务");
        let text = (await api(service, "GET", "/api/settings")).families.text;
        assert.equal(text.presets.length, 2);
        assert.equal(text.active_preset.OPENAI_MODEL, "model-01");

        // An unsaved edit asks before switching; cancelling keeps it.
        await page.getByLabel("模型 ID", { exact: true }).fill("model-09");
        await trigger.click();
        await page.getByRole("option", { name: firstName }).click();
        const confirm = page.getByRole("dialog", { name: "放弃修改并切换预设？" });
        await confirm.getByText("当前预设中有未保存的配置更改").waitFor();
        await confirm.getByRole("button", { name: "取消" }).click();
        assert.equal(await page.getByLabel("模型 ID", { exact: true }).inputValue(), "model-09");

        // An edit in another tab is unsaved too, and is dropped by the switch.
        await page.getByRole("button", { name: /^图标生图配置/ }).click();
        await page.getByRole("button", { name: "展开高级选项" }).click();
        await page.getByLabel("分析并发数").fill("5");
        await page.getByText("涉及分类：整理模型配置、图标生图配置").waitFor();
        await page.getByRole("button", { name: /^整理模型配置/ }).click();
        await trigger.click();
        await page.keyboard.press("End");
        await page.keyboard.press("Home");
        await page.keyboard.press("Enter");
        await page
          .getByRole("dialog", { name: "放弃修改并切换预设？" })
          .getByRole("button", { name: "确认切换" })
          .click();
        await page.getByText("预设已切换").waitFor();
        assert.equal((await trigger.textContent()).trim(), firstName);
        assert.equal(await page.locator(".unsaved-bar").count(), 0);
        await page.getByRole("button", { name: /^图标生图配置/ }).click();
        await page.getByRole("button", { name: "展开高级选项" }).click();
        assert.equal(await page.getByLabel("分析并发数").inputValue(), "2");
        await page.getByRole("button", { name: /^整理模型配置/ }).click();

        await trigger.click();
        await page.getByRole("button", { name: "删除预设 备用服务" }).click();
        const remove = page.getByRole("dialog", { name: "删除预设" });
        await remove.getByText("确定删除“备用服务”吗？删除后不能恢复。").waitFor();
        await remove.getByRole("button", { name: "删除" }).click();
        await page.getByText("预设已删除").waitFor();
        text = (await api(service, "GET", "/api/settings")).families.text;
        assert.deepEqual(
          text.presets.map((preset) => preset.name),
          [firstName],
        );
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));

  test("tests connections against the scripted model, a refusing one and a dead port, and lists models as chips", (t) =>
    withService(t, async (service) => {
      await storeTextKey(service, "sk-test", "m");
      const { page, problems, close } = await openSettings(service);
      try {
        const run = page.getByRole("button", { name: "测试文本连接" });
        const result = page.getByTestId("test-result").first();
        const model = page.getByLabel("模型 ID", { exact: true });
        const endpoint = page.getByLabel("接口地址", { exact: true });

        await run.click();
        await page.getByText("连接成功，模型可用").waitFor();
        assert.match(await result.textContent(), /可用/);

        await model.fill("refuse");
        await run.click();
        await result.getByText("连接测试失败").waitFor();
        const refused = await result.textContent();
        assert.match(refused, /认证失败，请检查 API 密钥是否正确。/);
        assert.match(refused, /密钥或访问权限可能不正确，请检查 API Key、账号额度和接口权限。/);
        assert.match(refused, /Code: 401/);

        await model.fill("m");
        await endpoint.fill(`http://127.0.0.1:${await freePort()}/v1`);
        await run.click();
        await result.getByText("连接测试失败").waitFor();
        assert.match(await result.textContent(), /本地或远端服务不可达，请检查接口地址、网络代理和后端服务状态。/);

        // The tests used the draft: nothing of it was saved.
        assert.equal((await api(service, "GET", "/api/settings/runtime/text")).model, "m");

        await endpoint.fill(suite.models.baseUrl);
        await page.getByRole("button", { name: "获取模型" }).first().click();
        const chips = page.getByTestId("model-chips").first();
        await chips.waitFor();
        assert.equal(await chips.locator("button.chip").count(), 10);
        assert.equal((await chips.locator(".is-more").textContent()).trim(), "+30");
        await chips.getByRole("button", { name: "model-03" }).click();
        assert.equal(await model.inputValue(), "model-03");
        assert.equal(await chips.getByRole("button", { name: "model-03" }).getAttribute("aria-pressed"), "true");

        // Overlapping tests: only the latest one shows as running.
        await model.fill("slow");
        await run.click();
        await page.getByText("正在进行连接测试...").waitFor();
        await page.getByRole("button", { name: "测试图片理解能力" }).click();
        await page.getByText("正在验证图片理解能力...").waitFor();
        assert.equal(await page.getByText("正在进行连接测试...").count(), 0);
        await suite.release("slow");
        await page.getByText("连接成功，模型可用").waitFor();
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));

  test("saves launch defaults from the catalogue", (t) =>
    withService(t, async (service) => {
      const { page, host, close } = await openSettings(service, "tab=targets");
      try {
        await page.getByTestId("template-media_assets").click();
        assert.equal(
          await page.getByTestId("strategy-summary").textContent(),
          "媒体素材 · 整理整个目录 · 英文目录 · 极简分类 · 无前缀 · 平衡",
        );
        await page.getByRole("group", { name: "目录前缀" }).getByRole("button", { name: "数字前缀" }).click();
        await page.getByRole("button", { name: /按固定规则归档/ }).click();
        await page.getByRole("link", { name: "打开分类规则" }).waitFor();
        await page.getByLabel("补充说明").fill("长".repeat(230));
        assert.equal((await page.getByLabel("补充说明").inputValue()).length, 200);

        await page.getByRole("tab", { name: /放置规则/ }).click();
        assert.equal(
          await page.getByTestId("review-hint").textContent(),
          "当前会自动跟随新目录位置，默认保存在 新目录生成位置/Review（用于存放拿不准的文件）。",
        );
        host.picks.pick_directory.push("/picked/root");
        await page.getByRole("button", { name: "浏览..." }).first().click();
        await page.waitForFunction(
          () => document.querySelector('[aria-label="默认新目录生成位置"]')?.value === "/picked/root",
        );
        await page.getByLabel("默认新目录生成位置").fill("/data/sorted/");
        assert.match(await page.getByTestId("review-hint").textContent(), /默认保存在 \/data\/sorted\/Review/);
        assert.equal(await page.getByLabel("默认待确认区位置").isDisabled(), true);
        await page.getByRole("switch", { name: "待确认区跟随新目录位置" }).click();
        await page.getByLabel("默认待确认区位置").fill("/data/review");
        await page.getByText("涉及分类：任务默认策略").waitFor();
        await saveAll(page);

        const config = (await api(service, "GET", "/api/settings")).global_config;
        assert.deepEqual(
          [
            config.LAUNCH_DEFAULT_TEMPLATE_ID,
            config.LAUNCH_DEFAULT_ORGANIZE_METHOD,
            config.LAUNCH_DEFAULT_LANGUAGE,
            config.LAUNCH_DEFAULT_DENSITY,
            config.LAUNCH_DEFAULT_PREFIX_STYLE,
            config.LAUNCH_DEFAULT_CAUTION_LEVEL,
            config.LAUNCH_DEFAULT_NOTE.length,
            config.LAUNCH_DEFAULT_NEW_DIRECTORY_ROOT,
            config.LAUNCH_DEFAULT_REVIEW_ROOT,
            config.LAUNCH_REVIEW_FOLLOWS_NEW_ROOT,
          ],
          [
            "media_assets",
            "assign_into_existing_categories",
            "en",
            "minimal",
            "numeric",
            "balanced",
            200,
            "/data/sorted/",
            "/data/review",
            false,
          ],
        );
      } finally {
        await close();
      }
    }));

  test("the application tab: version, an update check without a feed, debug mode", (t) =>
    withService(t, async (service) => {
      const { page, close } = await openSettings(service, "tab=system", { host: false });
      try {
        assert.equal(await page.getByTestId("app-version").textContent(), "v1.0.4");
        const check = page.getByRole("button", { name: "检查更新", exact: true });
        await check.click();
        await page.getByText("检查更新失败").waitFor();
        await page.getByText("当前版本未配置发布源，无法检查更新。").waitFor();
        const again = page.getByRole("button", { name: "重新检查" });
        assert.equal(await again.isDisabled(), true);
        await page.getByRole("switch", { name: "调试模式（详细日志）" }).click();
        await page.getByText("涉及分类：关于与运行日志").waitFor();
        await saveAll(page);
        assert.equal((await api(service, "GET", "/api/settings")).global_config.DEBUG_MODE, true);
        await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: suite.origin });
        await page.getByRole("button", { name: "复制路径" }).first().click();
        await page.getByText("日志路径已复制").waitFor();
        const runtimeLog = (await api(service, "GET", "/api/settings")).runtime.log_paths.runtime_log;
        assert.equal(await page.evaluate(() => navigator.clipboard.readText()), runtimeLog);
        await page.getByRole("button", { name: "深色" }).click();
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
      } finally {
        await close();
      }
    }));

  test("background removal: the test needs the desktop host", (t) =>
    withService(t, async (service) => {
      const plain = await openSettings(service, "tab=bg_removal", { host: false });
      try {
        const button = plain.page.getByRole("button", { name: "仅桌面端可测试" });
        assert.equal(await button.isDisabled(), true);
      } finally {
        await plain.close();
      }
      const hosted = await openSettings(service, "tab=bg_removal");
      try {
        await hosted.page.getByRole("button", { name: "测试连接" }).click();
        // The stand-in host has no background-removal command: the page says the desktop is unavailable.
        await hosted.page.getByText("桌面端不可用，无法执行抠图连接测试。").waitFor();
        const sent = hosted.host.calls.find((call) => call.command === "test_bg_removal_connection");
        // The chosen built-in service, and no token: the host reads a stored one itself.
        assert.deepEqual(Object.keys(sent.args.config).sort(), ["apiType", "modelId", "payloadTemplate"]);
        assert.equal(sent.args.config.modelId, "briaai/BRIA-RMBG-2.0");
        // A typed, unsaved token is what the test uses.
        await hosted.page.getByLabel("Hugging Face Token（可选）").fill("hf_typed");
        await hosted.page.getByRole("button", { name: "测试连接" }).click();
        const tests = () => hosted.host.calls.filter((call) => call.command === "test_bg_removal_connection");
        await waitFor(() => tests().length >= 2, "the second connection test");
        assert.equal(tests().at(-1)?.args.config.apiToken, "hf_typed");
      } finally {
        await hosted.close();
      }
    }));

  test("tab query mapping and the narrow layout", (t) =>
    withService(t, async (service) => {
      const { page, close } = await openSettings(service, "tab=vision", { size: { width: 820, height: 720 } });
      try {
        assert.equal(await page.locator(".settings-tab").getAttribute("data-tab"), "text");
        await page.getByText("当前分类").waitFor();
        await page.getByRole("button", { name: "切换分类" }).click();
        const picker = page.getByRole("dialog", { name: "切换设置分类" });
        await picker.getByRole("button", { name: /图标生图配置/ }).click();
        assert.equal(await picker.count(), 0);
        assert.equal(await page.locator(".settings-tab").getAttribute("data-tab"), "icon_image");
        await page.getByRole("button", { name: "展开高级选项" }).click();
        const analysis = page.getByLabel("分析并发数");
        await analysis.fill("9");
        await analysis.blur();
        assert.equal(await analysis.inputValue(), "6");
        await analysis.fill("0");
        await analysis.blur();
        assert.equal(await analysis.inputValue(), "1");
        await page.getByRole("button", { name: "放弃修改" }).click();
        assert.equal(await analysis.inputValue(), "2");
        await page.setViewportSize({ width: 1100, height: 720 });
        await page.locator(".settings-side").waitFor();
      } finally {
        await close();
      }
    }));

  test("an edit after a save hides the notice in its place: the fields do not move under the cursor", (t) =>
    withService(t, async (service) => {
      for (const width of [960, 1440]) {
        const { page, problems, close } = await openSettings(service, "tab=icon_image", {
          size: { width, height: 900 },
        });
        try {
          const field = page.getByLabel("生图模型 ID");
          await field.fill(`gpt-image-${width}`);
          await saveAll(page);
          await settle(page);
          const preset = page.locator(".preset-trigger");
          const before = {
            field: await field.boundingBox(),
            preset: await preset.boundingBox(),
            name: await preset.textContent(),
          };
          await field.press("End");
          await field.pressSequentially("-x");
          await page.getByText("设置已保存并生效").waitFor({ state: "hidden" });
          const after = {
            field: await field.boundingBox(),
            preset: await preset.boundingBox(),
            name: await preset.textContent(),
          };
          assert.deepEqual(after, before, `nothing moved at ${width}`);
          await screenshot(page, `settings-icon-typing-${width}`);
          assert.equal(await field.inputValue(), `gpt-image-${width}-x`);
          // Another tab and back: the hidden notice has left.
          await page.locator(".settings-tab-button", { hasText: "任务默认策略" }).click();
          await page.locator(".settings-tab-button", { hasText: "图标生图配置" }).click();
          assert.equal(await page.locator(".settings-notice").count(), 0);
          assert.deepEqual(problems, []);
        } finally {
          await close();
        }
      }
    }));

  test("a failed save shows the banner and keeps the draft", (t) =>
    withService(t, async (service) => {
      const { page, close } = await openSettings(service, "tab=system");
      try {
        await page.getByRole("switch", { name: "调试模式（详细日志）" }).click();
        await service.stop();
        await page.getByRole("button", { name: "保存当前修改" }).click();
        const banner = page.getByRole("alert");
        await banner.getByText("操作执行失败").waitFor();
        await banner.getByText("暂时无法连接本地服务，请确认 Quorvane 后台仍在运行。").waitFor();
        assert.equal(
          await page.getByRole("switch", { name: "调试模式（详细日志）" }).getAttribute("aria-checked"),
          "true",
        );
        assert.equal(await page.getByRole("button", { name: "保存当前修改" }).isEnabled(), true);
        await banner.getByRole("button", { name: "关闭" }).click();
        assert.equal(await page.getByRole("alert").count(), 0);
      } finally {
        await close();
      }
    }));

  test("with unsaved edits the bar floats below the vision test's result, and the tab's last lines stay above it", (t) =>
    withService(t, async (service) => {
      await storeTextKey(service, "sk-vision", "m");
      for (const size of [
        { width: 960, height: 640 },
        { width: 1440, height: 900 },
      ]) {
        const { page, problems, close } = await openSettings(service, "tab=text", { size });
        try {
          await page.getByLabel("模型 ID", { exact: true }).fill("m ");
          const bar = page.locator(".unsaved-bar");
          await bar.waitFor();
          const panel = page.getByTestId("test-panel").filter({ hasText: "图片理解能力测试" });
          await panel.getByRole("button", { name: "测试图片理解能力" }).click();
          const result = panel.getByTestId("test-result");
          await result.waitFor();
          // The page brings the result into view as it arrives (after the render): wait for that, then check.
          const clear = () =>
            page.evaluate(() => {
              const shown = [...document.querySelectorAll('[data-testid="test-result"]')].pop().getBoundingClientRect();
              const over = document.querySelector(".unsaved-bar").getBoundingClientRect();
              return {
                clear: shown.top >= 0 && shown.bottom <= over.top,
                shown: [shown.top, shown.bottom],
                bar: over.top,
              };
            });
          await page
            .waitForFunction(() => {
              const shown = [...document.querySelectorAll('[data-testid="test-result"]')].pop().getBoundingClientRect();
              return (
                shown.top >= 0 && shown.bottom <= document.querySelector(".unsaved-bar").getBoundingClientRect().top
              );
            })
            .catch(() => {});
          const seen = await clear();
          assert.ok(seen.clear, `${size.width}: the result (${seen.shown}) is in view above the bar (${seen.bar})`);
          await screenshot(page, `settings-vision-result-${size.width}`);

          await page.locator(".app-main").evaluate((main) => (main.scrollTop = main.scrollHeight));
          const [last, barAtEnd] = [await panel.boundingBox(), await bar.boundingBox()];
          assert.ok(last.y + last.height <= barAtEnd.y, `${size.width}: the tab's last lines stay above the bar`);
          await screenshot(page, `settings-unsaved-end-${size.width}`);
          assert.deepEqual(problems, []);
        } finally {
          await close();
        }
      }
    }));

  test("screenshots of each tab at 1100 px", (t) =>
    withService(t, async (service) => {
      await storeTextKey(service, "sk-shot", "model-01");
      const { page, problems, close } = await openSettings(service);
      try {
        for (const tab of ["text", "launch", "icon_image", "bg_removal", "system"]) {
          await page.goto(`${suite.origin}/settings?tab=${tab}`);
          await page.locator(`.settings-tab[data-tab="${tab}"]`).waitFor();
          await settle(page);
          await screenshot(page, `settings-${tab}`);
          // No text overflows its box sideways.
          const overflowing = await page.evaluate(() =>
            Array.from(document.querySelectorAll(".settings-page *"))
              .filter(
                (el) =>
                  el.scrollWidth > el.clientWidth + 1 &&
                  getComputedStyle(el).overflowX === "visible" &&
                  el.clientWidth > 0,
              )
              .map((el) => el.className || el.tagName),
          );
          assert.deepEqual(overflowing, [], tab);
        }
        await page.goto(`${suite.origin}/settings?tab=text`);
        await page.getByLabel("模型 ID", { exact: true }).fill("model-02");
        await page.getByRole("button", { name: "测试文本连接" }).click();
        await page.getByText("连接成功，模型可用").waitFor();
        await screenshot(page, "settings-text-unsaved");
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));
});
