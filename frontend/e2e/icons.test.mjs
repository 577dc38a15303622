// The icon workbench page in a real browser against the built pages, the
// real local service and the standalone scripted model server. Host
// commands that touch folders are answered by the host stand-in here; the
// real host applies and restores in tests/desktop/e2e.
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { describe, test } from "node:test";
import { screenshot, seenNotice } from "./support/browser.mjs";
import { pageSuite, waitFor } from "./support/suite.mjs";

// A 1×1 PNG, what the stand-in's background removal answers.
const CLEAN_PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
const analysis = (name) => ({
  name: `analyse-${name}`,
  when: { path: "/chat/completions", prompt: `当前文件夹名称: ${name}\n` },
  reply: { content: JSON.stringify({ category: `${name}类`, visual_subject: `a ${name} symbol`, summary: "说明" }) },
});

const suite = pageSuite({
  models: {
    rules: [
      analysis("music"),
      analysis("photos"),
      analysis("papers"),
      {
        name: "image",
        when: { path: "/images/generations" },
        reply: { json: { created: 1, data: [{ b64_json: CLEAN_PNG }] } },
      },
    ],
  },
});

const api = (service, method, path, body) => service.api(method, path, body);

/** A fresh service with both models at the scripted server and three folders to work on. */
const withService = (t, body, { imageModel = "image-m" } = {}) =>
  suite.withService(
    t,
    async (service, work) => {
      await api(service, "POST", "/api/icon-workbench/config", {
        image_model: { base_url: suite.models.baseUrl, model: imageModel, api_key: "image-key" },
        image_concurrency_limit: 1,
      });
      const dirs = {};
      for (const name of ["music", "photos", "papers"]) {
        dirs[name] = join(work, name);
        await mkdir(dirs[name], { recursive: true });
        await writeFile(join(dirs[name], "a.txt"), "x");
      }
      await body(service, dirs);
    },
    { work: "icons", text: { model: "text-m", key: "text-key" } },
  );

const openIcons = (service, options = {}) => suite.openPage({ runtime: service.runtime, notices: true, ...options });

async function gotoIcons(page) {
  await page.goto(`${suite.origin}/icons`);
  await page.getByTestId("icons-page").waitFor();
}

const card = (page, name) => page.locator(`[data-testid="folder-card"][data-folder="${name}"]`);
const chooseTemplate = async (page, name) => {
  await page
    .getByRole("button", { name: /请选择风格|风格模板/ })
    .first()
    .click();
  await page.getByTestId("template-card").filter({ hasText: name }).first().click();
};
const notice = (page) => page.getByTestId("notice");
const modelRequests = async (suffix) => (await suite.models.requests()).filter((r) => r.path.endsWith(suffix));

/** A session made through the service with the three folders, optionally generated. */
async function sessionOf(service, dirs, { generate = false, only } = {}) {
  let session = await api(service, "POST", "/api/icon-workbench/sessions", { target_paths: Object.values(dirs) });
  if (generate) {
    const ids = session.folders.filter((f) => !only || only.includes(f.folder_name)).map((f) => f.folder_id);
    await api(service, "POST", `/api/icon-workbench/sessions/${session.session_id}/apply-template`, {
      template_id: "3d_clay",
      folder_ids: ids,
    });
    session = await api(service, "POST", `/api/icon-workbench/sessions/${session.session_id}/generate`, {
      folder_ids: ids,
    });
  }
  return session;
}

const storeWorkspace = (page, state) =>
  page.evaluate((value) => window.localStorage.setItem("icons_workspace_state", JSON.stringify(value)), state);

/** The page with a stored session of music open and its stream connected. */
async function openConnected(service, dirs) {
  const session = await sessionOf(service, { music: dirs.music });
  const opened = await openIcons(service);
  const { page } = opened;
  try {
    await page.goto(`${suite.origin}/icons`);
    await storeWorkspace(page, { sessionId: session.session_id, selectedTemplateId: "", expandedFolderId: null });
    await gotoIcons(page);
    await card(page, "music").waitFor();
    await page.getByTestId("connection-bar").waitFor({ state: "detached" });
  } catch (error) {
    await opened.close();
    throw error;
  }
  return { ...opened, session };
}

describe("icon workbench page", () => {
  test("analyses only the folders that need it, generates all, names the failed one, and ignores late progress", (t) =>
    withService(t, async (service, dirs) => {
      const { page, host, problems, close } = await openIcons(service);
      try {
        // One folder analysed before the page sees it.
        const made = await sessionOf(service, { music: dirs.music });
        await api(service, "POST", `/api/icon-workbench/sessions/${made.session_id}/analyze`, {
          folder_ids: [made.folders[0].folder_id],
        });
        await gotoIcons(page);
        await storeWorkspace(page, { sessionId: made.session_id, selectedTemplateId: "", expandedFolderId: null });
        await gotoIcons(page);
        await seenNotice(page, "已恢复上次图标工作区");

        // No template yet: generation is blocked and says why.
        assert.equal(await page.getByTestId("bottom-hint").textContent(), "请先在右上角选择风格模板，再开始生成。");
        assert.ok(
          await page.getByTestId("bottom-bar").getByRole("button", { name: "生成预览", exact: true }).isDisabled(),
        );

        host.picks.pick_directories.push([dirs.photos, dirs.papers]);
        await page.getByRole("button", { name: "添加更多文件夹" }).click();
        await card(page, "papers").waitFor();
        assert.equal(await page.getByTestId("folder-count").textContent(), "3 个文件夹");
        await chooseTemplate(page, "3D 黏土");
        await screenshot(page, "icons-ready-to-generate");

        // Images come one at a time, in folder order: the first one (music's) is refused, the other two wait until the progress has been seen.
        await suite.useRules([
          {
            name: "held",
            when: { path: "/images/generations" },
            times: 2,
            reply: { json: { created: 1, data: [{ b64_json: CLEAN_PNG }] }, hold: "progress" },
          },
          {
            name: "refused-once",
            when: { path: "/images/generations" },
            times: 1,
            reply: { status: 500, json: { error: { message: "quota exceeded" } } },
          },
        ]);
        const chatBefore = (await modelRequests("/chat/completions")).length;
        await page.getByTestId("bottom-bar").getByRole("button", { name: "生成预览", exact: true }).click();
        await page.getByTestId("progress").waitFor();
        await page
          .getByTestId("progress")
          .filter({ hasText: /正在生成第 \d \/ 3 个图标/ })
          .waitFor();
        await screenshot(page, "icons-generating");
        await suite.release("progress");
        await page.getByTestId("progress").waitFor({ state: "detached" });
        await page.getByTestId("error-bar").filter({ hasText: "生成失败：「music」。" }).waitFor();
        await seenNotice(page, "图标生成已完成：成功 2，失败 1，跳过 0。");
        assert.equal(await page.getByTestId("progress").count(), 0);

        const analysed = (await modelRequests("/chat/completions")).slice(chatBefore);
        const names = analysed.map((r) => /当前文件夹名称: (\w+)/.exec(JSON.stringify(r.json))?.[1]).sort();
        assert.deepEqual(names, ["papers", "photos"], "only the two folders without an analysis are analysed");
        assert.equal(await card(page, "music").getByTestId("folder-status").textContent(), "错误");
        assert.equal(await card(page, "papers").getByTestId("folder-status").textContent(), "已就绪");
        await screenshot(page, "icons-generated");

        // A run the page did not start: its progress events move nothing, the page stays idle.
        const session = await api(service, "GET", `/api/icon-workbench/sessions/${made.session_id}`);
        const musicId = session.folders.find((f) => f.folder_name === "music").folder_id;
        await api(service, "POST", `/api/icon-workbench/sessions/${made.session_id}/generate`, {
          folder_ids: [musicId],
        });
        await card(page, "music").locator(".icons-card-head").click();
        await card(page, "music").getByTestId("version-tile").nth(1).waitFor();
        assert.equal(await page.getByTestId("progress").count(), 0);
        assert.equal(
          await page.getByTestId("bottom-bar").getByRole("button", { name: "生成预览", exact: true }).isDisabled(),
          false,
        );
        assert.deepEqual(problems, []);
      } finally {
        await suite.release("progress"); // a test that failed early holds nothing for the next ones
        await close();
      }
    }));

  test("the style picker shows each template's name, text and tag at every width, and its grid scrolls to the last", (t) =>
    withService(t, async (service) => {
      const { templates } = await api(service, "GET", "/api/icon-workbench/templates");
      for (const size of [
        { width: 960, height: 720 },
        { width: 1100, height: 720 },
        { width: 1440, height: 900 },
      ]) {
        const { page, problems, close } = await openIcons(service, { size });
        try {
          await gotoIcons(page);
          await page.getByRole("button", { name: /请选择风格/ }).click();
          const grid = page.locator(".icons-picker-grid");
          await grid.getByTestId("template-card").nth(15).waitFor();
          await page.waitForFunction(() =>
            [...document.querySelectorAll(".icons-picker-grid img")].every((img) => img.complete),
          );
          // Cards wholly in the grid's view, and those whose name, text and tag lie inside the card.
          const measure = () =>
            grid.evaluate((element) => {
              const inside = (a, b) => a.height > 0 && a.top >= b.top - 1 && a.bottom <= b.bottom + 1;
              const view = element.getBoundingClientRect();
              const shown = [...element.querySelectorAll('[data-testid="template-card"]')].filter((c) =>
                inside(c.getBoundingClientRect(), view),
              );
              const whole = shown.filter((c) =>
                ["strong", "p", ".icons-tag"].every((s) =>
                  inside(c.querySelector(s).getBoundingClientRect(), c.getBoundingClientRect()),
                ),
              );
              return {
                shown: shown.length,
                names: whole.map((c) => c.querySelector("strong").textContent),
                scrolls: element.scrollHeight > element.clientHeight,
              };
            });
          const top = await measure();
          assert.ok(top.shown >= 4, `${size.width}: ${top.shown} whole cards in view`);
          assert.equal(top.names.length, top.shown, `${size.width}: every card in view keeps its body`);
          assert.equal(top.names[0], templates[0].name);
          assert.ok(top.scrolls, `${size.width}: the grid scrolls instead of squeezing the cards`);
          await screenshot(page, `icons-style-picker-${size.width}`);

          await grid.evaluate((element) => (element.scrollTop = element.scrollHeight));
          const end = await measure();
          assert.ok(end.names.includes(templates[15].name), `${size.width}: the last template in view after scrolling`);
          await page.getByRole("button", { name: "创建新模板" }).waitFor();
          await screenshot(page, `icons-style-picker-${size.width}-end`);
          await grid.getByTestId("template-card").filter({ hasText: templates[15].name }).click();
          const escaped = templates[15].name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
          await page.getByRole("button", { name: new RegExp(`风格模板\\s*${escaped}`) }).waitFor();
          assert.deepEqual(problems, []);
        } finally {
          await close();
        }
      }
    }));

  test("creates, updates and deletes a user template; built-ins stay read-only", (t) =>
    withService(t, async (service) => {
      const { page, problems, close } = await openIcons(service);
      try {
        await gotoIcons(page);
        await page.getByRole("button", { name: "管理风格模板" }).click();
        const manager = page.getByTestId("template-manager");
        await manager.getByText("16 个可用模板").waitFor();

        // A built-in fills the drafts but cannot be saved.
        await manager.getByRole("button", { name: /3D 黏土/ }).click();
        assert.notEqual(await manager.getByLabel("风格 Prompt").inputValue(), "");
        assert.ok(await manager.getByRole("button", { name: "保存更改" }).isDisabled());
        await manager.getByText("系统内置模板不可修改。若需调整，请新建自定义模板。").waitFor();
        await screenshot(page, "icons-template-manager");

        // Empty drafts are refused on the page; a name a built-in has (other case) by the service.
        await manager.getByRole("button", { name: /创建新模板/ }).click();
        await manager.getByRole("button", { name: "创建模板" }).click();
        await page.getByTestId("error-bar").filter({ hasText: "名称和提示词不能为空" }).waitFor();
        const builtins = await api(service, "GET", "/api/icon-workbench/templates");
        const clash = builtins.templates.find((x) => /[a-z]/i.test(x.name));
        if (clash) {
          await manager
            .getByLabel("风格名称")
            .fill(clash.name.toUpperCase() === clash.name ? clash.name.toLowerCase() : clash.name.toUpperCase());
          await manager.getByLabel("风格 Prompt").fill("{{subject}}, ink");
          await manager.getByRole("button", { name: "创建模板" }).click();
          await page.getByTestId("error-bar").filter({ hasText: "创建模板失败" }).waitFor();
          assert.equal(await manager.getByLabel("风格 Prompt").inputValue(), "{{subject}}, ink", "the drafts are kept");
        }

        await manager.getByLabel("风格名称").fill("水墨");
        await manager.getByLabel("风格描述").fill("黑白水墨");
        await manager.getByLabel("风格 Prompt").fill("{{subject}}, ink wash");
        await manager.getByRole("button", { name: "插入 分类" }).click();
        assert.equal(await manager.getByLabel("风格 Prompt").inputValue(), "{{subject}}, ink wash\n{{category}}");
        await manager.getByRole("button", { name: "创建模板" }).click();
        await seenNotice(page, "模板创建成功");
        await manager.getByText("17 个可用模板").waitFor();
        let stored = (await api(service, "GET", "/api/icon-workbench/templates")).templates.find(
          (x) => x.name === "水墨",
        );
        assert.equal(stored.prompt_template, "{{subject}}, ink wash\n{{category}}");
        assert.equal(stored.is_builtin, false);
        await manager.getByRole("heading", { name: "编辑模板" }).waitFor();

        await manager.getByLabel("风格描述").fill("  浓淡水墨  ");
        await manager.getByRole("button", { name: "保存更改" }).click();
        await seenNotice(page, "模板更新成功");
        stored = (await api(service, "GET", "/api/icon-workbench/templates")).templates.find((x) => x.name === "水墨");
        assert.equal(stored.description, "浓淡水墨");

        // The selected template is the page's selection: the style button names it.
        await manager.getByRole("button", { name: "关闭" }).click();
        await page.getByRole("button", { name: /风格模板\s*水墨/ }).waitFor();
        await page.getByRole("button", { name: "管理风格模板" }).click();
        await manager.getByRole("button", { name: "删除模板" }).click();
        await seenNotice(page, "模板已删除");
        await manager.getByText("16 个可用模板").waitFor();
        await manager.getByRole("heading", { name: "创建模板" }).waitFor();
        await manager.getByRole("button", { name: "关闭" }).click();
        await page.getByRole("button", { name: "请选择风格" }).waitFor();
        assert.equal((await api(service, "GET", "/api/icon-workbench/templates")).templates.length, 16);
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));

  test("previews a version and downloads it in a browser and through the host", (t) =>
    withService(t, async (service, dirs) => {
      const session = await sessionOf(service, { music: dirs.music }, { generate: true });
      const version = session.folders[0].versions[0];
      const state = {
        sessionId: session.session_id,
        selectedTemplateId: "3d_clay",
        expandedFolderId: session.folders[0].folder_id,
      };

      const browserPage = await openIcons(service, { host: false });
      try {
        const { page } = browserPage;
        await page.goto(`${suite.origin}/icons`);
        await storeWorkspace(page, state);
        await gotoIcons(page);
        await card(page, "music").getByTestId("version-tile").first().hover();
        await page.getByRole("button", { name: "放大预览", exact: true }).click();
        const dialog = page.getByRole("dialog");
        await dialog.getByRole("heading", { name: "music" }).waitFor();
        await dialog.getByText("未应用").waitFor();
        await dialog.getByText("image-m").waitFor();
        assert.ok(await dialog.getByRole("button", { name: "应用到文件夹" }).isDisabled(), "a browser cannot apply");
        await screenshot(page, "icons-preview");
        await dialog.getByRole("tab", { name: "系统模拟" }).click();
        await dialog.getByText("已选择 1 个项目").waitFor();
        await screenshot(page, "icons-preview-system");
        const [download] = await Promise.all([
          page.waitForEvent("download"),
          dialog.getByRole("button", { name: "下载 PNG" }).click(),
        ]);
        assert.equal(download.suggestedFilename(), "icon-music.png");
        const saved = await readFile(await download.path());
        assert.deepEqual(saved, await readFile(version.image_path));
        await dialog.getByRole("button", { name: "取消预览" }).click();
        assert.equal(await page.getByRole("dialog").count(), 0);
      } finally {
        await browserPage.close();
      }

      const desktopPage = await openIcons(service);
      try {
        const { page, host } = desktopPage;
        const saves = [];
        host.handlers.save_file_as = async (args) => (saves.push(args), true);
        await page.goto(`${suite.origin}/icons`);
        await storeWorkspace(page, state);
        await gotoIcons(page);
        await card(page, "music").getByTestId("version-tile").first().hover();
        await page.getByRole("button", { name: "放大预览", exact: true }).click();
        await page.getByRole("dialog").getByRole("button", { name: "下载 PNG" }).click();
        await waitFor(() => saves.length > 0, "the host's save");
        assert.deepEqual(saves, [{ sourcePath: version.image_path, filename: "icon-music.png" }]);
      } finally {
        await desktopPage.close();
      }
    }));

  test("applies all ready folders, records the report, restores one, and a failed restore changes nothing", (t) =>
    withService(t, async (service, dirs) => {
      // "papers" gets no version: it is skipped.
      const session = await sessionOf(service, dirs, { generate: true, only: ["music", "photos"] });
      const { page, host, problems, close } = await openIcons(service);
      try {
        const applied = [];
        host.handlers.apply_ready_icons = async ({ tasks }) => {
          applied.push(tasks);
          return tasks.map((task, i) => ({
            // The second result comes back without folder_id: its version id cannot be found.
            folder_id: i === 1 ? null : task.folder_id,
            folder_name: task.folder_name,
            folder_path: task.folder_path,
            status: "applied",
            message: `已应用图标: ${task.folder_path}`,
          }));
        };
        await page.goto(`${suite.origin}/icons`);
        await storeWorkspace(page, {
          sessionId: session.session_id,
          selectedTemplateId: "3d_clay",
          expandedFolderId: null,
        });
        await gotoIcons(page);
        await page.getByRole("button", { name: "全部应用" }).click();
        await seenNotice(page, "应用图标已完成：成功 2，失败 0，跳过 1。");
        assert.equal(applied.length, 1);
        assert.deepEqual(
          applied[0].map((task) => task.folder_name),
          ["music", "photos"],
        );
        assert.deepEqual(Object.keys(applied[0][0]).sort(), [
          "folder_id",
          "folder_name",
          "folder_path",
          "image_path",
          "save_mode",
          "version_id",
        ]);
        await card(page, "music").getByText("已应用").waitFor();
        const recorded = await api(service, "GET", `/api/icon-workbench/sessions/${session.session_id}`);
        const music = recorded.folders.find((f) => f.folder_name === "music");
        assert.equal(music.applied_version_id, music.current_version_id);
        assert.equal(
          recorded.folders.find((f) => f.folder_name === "photos").applied_version_id,
          null,
          "a result without folder_id carries no version id",
        );
        assert.deepEqual(
          recorded.last_client_action.results.filter((r) => r.status === "applied").map((r) => r.version_id),
          [music.current_version_id, null],
        );
        assert.equal(recorded.last_client_action.summary.skipped_count, 1);
        await screenshot(page, "icons-applied");

        // A report the service refuses (a host result it cannot read): the page rescans and says so.
        host.handlers.apply_ready_icons = async ({ tasks }) =>
          tasks.map((task) => ({
            folder_id: task.folder_id,
            folder_name: 7,
            folder_path: task.folder_path,
            status: "applied",
            message: "",
          }));
        await page.getByRole("button", { name: "全部应用" }).click();
        const resynced = notice(page).filter({ hasText: "批量应用已执行，工作区状态已重新同步。" });
        await resynced.getByText("服务端动作记录失败，已重新扫描当前工作区。").waitFor();
        await resynced.getByRole("button", { name: "打开查看" }).click();
        assert.ok(host.calls.some((c) => c.command === "open_directory" && c.args.path === dirs.music));
        assert.equal(await page.getByTestId("error-bar").count(), 0);

        // A desktop that shows no folder icons, where nothing opens folders either: the notice says
        // the icons are only written, and the folder that could not be opened is named.
        host.handlers.apply_ready_icons = async ({ tasks }) =>
          tasks.map((task) => ({
            folder_id: task.folder_id,
            folder_name: task.folder_name,
            folder_path: task.folder_path,
            status: "applied",
            message: `图标已写入文件夹，但当前桌面不显示自定义文件夹图标: ${task.folder_path}`,
          }));
        host.handlers.open_directory = async ({ path }) => {
          throw `无法打开目录，本机没有可打开文件夹的应用: ${path}`;
        };
        await page.getByRole("button", { name: "全部应用" }).click();
        const unseen = notice(page).filter({ hasText: "应用图标已完成：成功 2，失败 0，跳过 1。" });
        await unseen.getByText("图标已写入文件夹，但当前桌面不显示自定义文件夹图标。").waitFor();
        await unseen.getByRole("button", { name: "打开查看" }).click();
        await page
          .getByTestId("error-bar")
          .filter({ hasText: `无法打开目录，本机没有可打开文件夹的应用: ${dirs.music}` })
          .waitFor();
        delete host.handlers.open_directory;

        // A refused restore leaves the mark.
        host.handlers.restore_last_folder_icon = async () => {
          throw "没有找到最近一次图标备份";
        };
        await card(page, "music").locator(".icons-card-head").click();
        await card(page, "music").getByRole("button", { name: "还原默认图标" }).click();
        await page.getByRole("alertdialog").getByRole("button", { name: "确认" }).click();
        await page.getByTestId("error-bar").filter({ hasText: "恢复失败" }).waitFor();
        assert.equal(await card(page, "music").locator(".icons-card-name .icons-badge.is-applied").count(), 1);

        host.handlers.restore_last_folder_icon = async ({ folderPath }) => `已恢复最近一次图标状态: ${folderPath}`;
        await card(page, "music").getByRole("button", { name: "还原默认图标" }).click();
        await page.getByRole("alertdialog").getByRole("button", { name: "确认" }).click();
        await seenNotice(page, "「music」已恢复");
        assert.equal(await card(page, "music").locator(".icons-card-name .icons-badge.is-applied").count(), 0);
        const after = await api(service, "GET", `/api/icon-workbench/sessions/${session.session_id}`);
        assert.equal(after.folders.find((f) => f.folder_name === "music").applied_version_id, null);
        assert.equal(after.last_client_action.action_type, "restore_icons");
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));

  test("a restore whose backup lost a copy restores the rest and says which copy it skipped", (t) =>
    withService(t, async (service, dirs) => {
      const session = await sessionOf(service, { music: dirs.music });
      const { page, host, problems, close } = await openIcons(service);
      try {
        // the page's own clock, held from the restore on: its notice stays for the pictures
        await page.clock.install();
        await page.goto(`${suite.origin}/icons`);
        await storeWorkspace(page, { sessionId: session.session_id, selectedTemplateId: "", expandedFolderId: null });
        await gotoIcons(page);
        await card(page, "music").waitFor();
        await page.getByTestId("connection-bar").waitFor({ state: "detached" });
        // as the host answers when the backup lacks a copy deleted by hand
        host.handlers.restore_last_folder_icon = async ({ folderPath }) =>
          `已恢复最近一次图标状态: ${folderPath}；备份中缺少 quorvane-icon.ico 的副本，已跳过`;
        await card(page, "music").locator(".icons-card-head").click();
        await card(page, "music").getByRole("button", { name: "还原默认图标" }).click();
        await page.clock.pauseAt(Date.now() + 1000);
        await page.getByRole("alertdialog").getByRole("button", { name: "确认" }).click();
        const shown = notice(page).filter({ hasText: "「music」已恢复" });
        await shown.getByText("备份中缺少 quorvane-icon.ico 的副本，已跳过。").waitFor();
        await page.getByRole("alertdialog").waitFor({ state: "detached" });
        assert.equal(await page.getByTestId("error-bar").count(), 0);
        const recorded = await api(service, "GET", `/api/icon-workbench/sessions/${session.session_id}`);
        assert.equal(recorded.last_client_action.action_type, "restore_icons");
        assert.deepEqual(
          recorded.last_client_action.results.map((r) => [r.status, r.message]),
          [["restored", "已恢复上一次图标状态；备份中缺少 quorvane-icon.ico 的副本，已跳过"]],
        );
        for (const width of [960, 1440]) {
          await page.setViewportSize({ width, height: 860 });
          await screenshot(page, `icons-restore-missing-copy-${width}`);
        }
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));

  test("removes backgrounds one at a time or two at once and uploads each as a new version", (t) =>
    withService(t, async (service, dirs) => {
      const session = await sessionOf(service, dirs, { generate: true });
      const { page, host, problems, close } = await openIcons(service);
      try {
        const configs = [];
        let running = 0;
        let most = 0;
        let failWith = null;
        let cleaned = 0;
        // How many removals are held until that many run at once (once reached, none is held again).
        let together = 1;
        let gathered = null;
        host.handlers.remove_background_for_image = async ({ config }) => {
          configs.push(config);
          if (failWith === "host") throw "抠图服务不可用";
          if (failWith === "not-png") return `data:image/png;base64,${Buffer.from("not an image").toString("base64")}`;
          running += 1;
          most = Math.max(most, running);
          if (running >= together) together = 0;
          // one at a time, the batch never gathers: the guard lets it go and the count below fails
          await waitFor(() => together === 0, "removals running together").catch(() => null);
          running -= 1;
          cleaned += 1;
          // One answer without the "data:" prefix: taken whole.
          return cleaned === 1 ? CLEAN_PNG : `data:image/png;base64,${CLEAN_PNG}`;
        };
        const uploads = [];
        page.on("request", (request) => {
          if (request.url().includes("/add-processed"))
            uploads.push({ url: request.url(), headers: request.headers() });
        });
        await page.goto(`${suite.origin}/icons`);
        const musicId = session.folders.find((f) => f.folder_name === "music").folder_id;
        await storeWorkspace(page, {
          sessionId: session.session_id,
          selectedTemplateId: "3d_clay",
          expandedFolderId: musicId,
        });
        await gotoIcons(page);

        // A host that answers nothing, and bytes the service refuses (its detail is shown).
        for (const [mode, expected] of [
          ["host", "抠图失败: 移除背景返回的结果为空"],
          ["not-png", "抠图失败: 上传的数据不是可用的图像："],
        ]) {
          failWith = mode;
          await card(page, "music").getByTestId("version-tile").first().hover();
          await page.getByRole("button", { name: "去除背景", exact: true }).click();
          await page.getByTestId("error-bar").filter({ hasText: expected }).waitFor();
          await page.getByRole("button", { name: "关闭错误提示" }).click();
        }
        failWith = null;
        assert.equal(await card(page, "music").getByTestId("version-tile").count(), 1);

        // Every folder whose current version is ready is a candidate of the batch.
        const readyNames = session.folders
          .filter((f) => f.versions.some((v) => v.status === "ready"))
          .map((f) => f.folder_name);
        await card(page, "music").getByTestId("version-tile").first().hover();
        await page.getByRole("button", { name: "去除背景", exact: true }).click();
        await seenNotice(page, "已为「music」基于 v1 生成去背景版本。");
        await card(page, "music")
          .locator('[data-testid="version-tile"][data-version="2"]')
          .getByText("当前版本")
          .waitFor();
        await screenshot(page, "icons-background-removed");

        together = Math.min(2, readyNames.length);
        await page.getByRole("button", { name: "批量去背景" }).click();
        await seenNotice(page, `批量去除背景完成：已为 ${readyNames.length} 个目标生成去背景版本。`);
        assert.ok(most <= 2, `at most two removals at once (saw ${most})`);
        assert.equal(most, readyNames.length > 1 ? 2 : 1);
        const recorded = await api(service, "GET", `/api/icon-workbench/sessions/${session.session_id}`);
        const music = recorded.folders.find((f) => f.folder_name === "music");
        assert.equal(music.versions.length, 3);
        assert.equal(music.current_version_id, music.versions[2].version_id);
        assert.match(music.versions[2].image_path, /v3_nobg\.png$/);

        // The token travels once, in the header the service reads; the host gets the stored settings.
        assert.equal(uploads.length, 2 + readyNames.length, "the refused upload, the single one and the batch");
        for (const upload of uploads) {
          assert.equal(upload.headers.authorization, `Bearer ${service.token}`);
          assert.equal(upload.headers["x-quorvane-token"], undefined);
          assert.ok(!upload.url.includes("access_token"), upload.url);
          assert.ok(upload.url.endsWith("/add-processed?suffix=nobg"), upload.url);
        }
        assert.equal(configs[0].apiType, "gradio_space");
        assert.ok("apiToken" in configs[0]);
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));

  test("restores the stored workspace, drops a stale one, and deleting the open session from history empties the page", (t) =>
    withService(t, async (service, dirs) => {
      const session = await sessionOf(service, dirs);
      const { page, close } = await openIcons(service);
      try {
        await page.goto(`${suite.origin}/icons`);
        await storeWorkspace(page, {
          sessionId: "0".repeat(32),
          selectedTemplateId: "3d_clay",
          expandedFolderId: null,
        });
        await gotoIcons(page);
        await page.getByText("添加需要美化的文件夹，AI 将自动提炼内容主题并生成专属图标。").waitFor();
        assert.equal(await page.evaluate(() => window.localStorage.getItem("icons_workspace_state")), null);
        await screenshot(page, "icons-empty");

        const photosId = session.folders.find((f) => f.folder_name === "photos").folder_id;
        await storeWorkspace(page, {
          sessionId: session.session_id,
          selectedTemplateId: "3d_clay",
          expandedFolderId: photosId,
        });
        await gotoIcons(page);
        await seenNotice(page, "已恢复上次图标工作区，目标列表和展开状态已还原。");
        await card(page, "photos").getByText("尚未生成图标预览").waitFor();
        await page.getByRole("button", { name: /风格模板\s*3D 黏土/ }).waitFor();
        assert.equal(
          await page.evaluate(() => JSON.parse(window.localStorage.getItem("icons_header_context")).detail),
          "3 个目标",
        );

        await page.getByRole("button", { name: "历史工作区" }).click();
        const drawer = page.getByTestId("history-drawer");
        await drawer.getByTestId("history-item").first().waitFor();
        await drawer.getByText("当前").waitFor();
        await drawer.getByText("3 个文件夹 · 0 个预览图 · 0 个已应用").waitFor();
        await screenshot(page, "icons-history");
        await drawer.getByRole("button", { name: "删除历史工作区" }).click();
        await page
          .getByText("删除的是当前打开的图标工作区。确认后会清空当前界面，并移除本地恢复记录，操作无法撤销。")
          .waitFor();
        await page.getByRole("button", { name: "确认删除" }).click();
        await seenNotice(page, "已删除当前历史工作区，图标工坊已清空。");
        await drawer.getByText("还没有可恢复的图标工作区").waitFor();
        assert.equal(await page.evaluate(() => window.localStorage.getItem("icons_workspace_state")), null);
        assert.equal(await page.getByTestId("folder-card").count(), 0);
      } finally {
        await close();
      }
    }));

  test("a lost event stream says so, shows the reconnecting bar, and a failed reconnect is an error", (t) =>
    withService(t, async (service, dirs) => {
      const { session, page, close } = await openConnected(service, dirs);
      try {
        await service.stop();
        await seenNotice(page, "图标工坊实时连接已断开，当前进度可能不是最新状态。");
        await page.getByTestId("connection-bar").filter({ hasText: "重连中" }).waitFor();
        await screenshot(page, "icons-reconnecting");
        await page.getByRole("button", { name: "重新连接" }).click();
        await page.getByTestId("error-bar").filter({ hasText: "重新连接失败" }).waitFor();
        assert.equal(await card(page, "music").count(), 1, "the page keeps its copy of the session");
      } finally {
        await close();
      }
    }));

  test("a stream the restarting service refused is opened again, and the page follows the session after the restart", (t) =>
    withService(t, async (service, dirs) => {
      const { session, page, close } = await openConnected(service, dirs);
      try {
        // The browser's first reconnection is answered with an error status, as a service still starting
        // answers: the browser closes that stream for good.
        let refused = 0;
        await page.route(
          `${service.runtime.base_url}/api/icon-workbench/sessions/${session.session_id}/events**`,
          (route) => {
            refused += 1;
            return route.fulfill({
              status: 503,
              contentType: "application/json",
              headers: { "Access-Control-Allow-Origin": "*" },
              body: '{"detail":"starting"}',
            });
          },
          { times: 1 },
        );
        await service.stop();
        await page.getByTestId("connection-bar").filter({ hasText: "重连中" }).waitFor();
        await service.start();
        await waitFor(() => refused === 1, "the refused reconnection");

        // A change made after the restart comes through the stream the page opened again.
        await api(service, "POST", `/api/icon-workbench/sessions/${session.session_id}/targets`, {
          target_paths: [dirs.photos],
          mode: "append",
        });
        await card(page, "photos").waitFor();
        await page.getByTestId("connection-bar").waitFor({ state: "detached" });
      } finally {
        await close();
      }
    }));

  test("folders dropped on the window: outside the list nothing, a file among them fails the whole addition", (t) =>
    withService(t, async (service, dirs) => {
      const { page, host, close } = await openIcons(service);
      try {
        await gotoIcons(page);
        const insideList = async () => {
          const box = await page.locator(".icons-list").boundingBox();
          return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + 40) };
        };
        const inside = await insideList();
        await host.dropFiles(page, { type: "over", position: inside, paths: [] });
        await page.getByText("松手即可追加目标文件夹").waitFor();
        await host.dropFiles(page, { type: "leave" });
        assert.equal(await page.getByText("松手即可追加目标文件夹").count(), 0);

        await host.dropFiles(page, { type: "drop", position: { x: 5, y: 5 }, paths: [dirs.music] });
        await host.dropFiles(page, {
          type: "drop",
          position: inside,
          paths: [dirs.music, dirs.photos, join(dirs.music, "a.txt")],
        });
        await page.getByTestId("error-bar").waitFor();
        assert.equal(await page.getByTestId("folder-card").count(), 0);
        assert.deepEqual((await api(service, "GET", "/api/icon-workbench/sessions")).sessions, []);

        await host.dropFiles(page, { type: "drop", position: await insideList(), paths: [dirs.music, dirs.photos] });
        await card(page, "photos").waitFor();
        assert.equal(await page.getByTestId("folder-count").textContent(), "2 个文件夹");
      } finally {
        await close();
      }
    }));

  test("without a usable image model the page says so and blocks generation; a browser cannot apply or take dropped files", (t) =>
    withService(
      t,
      async (service, dirs) => {
        const session = await sessionOf(service, dirs);
        const { page, close } = await openIcons(service, { host: false });
        try {
          await page.goto(`${suite.origin}/icons`);
          await storeWorkspace(page, {
            sessionId: session.session_id,
            selectedTemplateId: "3d_clay",
            expandedFolderId: null,
          });
          await gotoIcons(page);
          await page.getByTestId("config-notice").getByText("AI 生图模型尚未配置").waitFor();
          assert.equal(
            await page.getByRole("link", { name: "去配置图标生图" }).getAttribute("href"),
            "/settings?tab=icon_image",
          );
          assert.equal(await page.getByTestId("bottom-hint").textContent(), "请先在设置中配置图标生图模型");
          assert.ok(
            await page.getByTestId("bottom-bar").getByRole("button", { name: "生成预览", exact: true }).isDisabled(),
          );
          assert.ok(await page.getByRole("button", { name: "全部应用" }).isDisabled());
          await screenshot(page, "icons-config-missing");

          // A browser's dropped files carry no paths.
          await page.locator(".icons-list").evaluate((list) => {
            const data = new DataTransfer();
            data.items.add(new File(["x"], "a.txt"));
            list.dispatchEvent(new DragEvent("drop", { bubbles: true, cancelable: true, dataTransfer: data }));
          });
          await seenNotice(page, "网页模式暂不支持拖入文件夹，请使用选择按钮。");
          assert.equal(await page.getByTestId("folder-card").count(), 3);
        } finally {
          await close();
        }
      },
      { imageModel: "" },
    ));
});
