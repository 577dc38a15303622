// The rules page in a real browser against the built pages, the real service
// and, for rule drafts, the standalone scripted model server.
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import { join } from "node:path";
import { describe, test } from "node:test";
import { screenshot, settle } from "./support/browser.mjs";
import { pageSuite } from "./support/suite.mjs";

const suite = pageSuite({ models: { models: ["m"] } });

const withService = (t, body) =>
  suite.withService(
    t,
    async (service, work) => {
      const dirs = {};
      for (const name of ["Docs", "Pics", "Code", "Music"]) {
        dirs[name] = join(work, name);
        await mkdir(dirs[name], { recursive: true });
        await writeFile(join(dirs[name], `sample-${name}.txt`), `${name} sample`);
      }
      await body(service, dirs, work);
    },
    { work: "rules" },
  );

const createProfile = async (service, name, directories = []) =>
  (await service.api("POST", "/api/target-profiles", { name, directories })).item;
const profileOf = async (service, id) =>
  (await service.api("GET", "/api/target-profiles")).items.find((p) => p.profile_id === id);
const defaultProfileId = async (service) =>
  (await service.api("GET", "/api/settings")).global_config.LAUNCH_DEFAULT_TARGET_PROFILE_ID ?? "";

async function openRules(service) {
  const opened = await suite.openPage({ runtime: service.runtime });
  await opened.page.goto(`${suite.origin}/rules`);
  await opened.page.locator(".rules-heading").waitFor();
  await opened.page.locator(".rules-loading").waitFor({ state: "detached" });
  return opened;
}

const selectedOption = (page) =>
  page.locator(".rules-select").evaluate((select) => select.selectedOptions[0]?.textContent ?? null);
const card = (page, path) => page.locator(`.rules-card[data-path="${path}"]`);
/** A box to the whole pixel: text of another length may differ by a fraction. */
const rounded = (box) => Object.fromEntries(Object.entries(box).map(([key, value]) => [key, Math.round(value)]));

describe("rules page", () => {
  test("selects the default profile, edits a rule and saves it with a newly added directory", async (t) => {
    await withService(t, async (service, dirs) => {
      const older = await createProfile(service, "常用分类", [
        { path: dirs.Docs, label: "文档", description: "办公文档", extensions: [".pdf"], name_patterns: ["*报表*"] },
        { path: dirs.Pics, label: "", description: "" },
      ]);
      await createProfile(service, "下载整理");
      await service.api("PATCH", "/api/settings", {
        global_config: { LAUNCH_DEFAULT_TARGET_PROFILE_ID: older.profile_id },
      });
      const { page, host, problems, close } = await openRules(service);
      try {
        assert.equal(await selectedOption(page), "常用分类 [默认] (1/2)");
        assert.equal(await page.getByTestId("rules-pill").textContent(), "规则 1/2");
        await page.getByText("（请补全所有规则以启用一键整理）").waitFor();
        assert.equal(
          await page.evaluate(() => localStorage.getItem("rules_header_context")),
          JSON.stringify({ detail: "常用分类" }),
        );

        await card(page, dirs.Pics).getByRole("button", { name: "+ 素材与图片" }).click();
        assert.equal(await page.getByRole("button", { name: "保存修改" }).isEnabled(), true);
        await screenshot(page, "rules-edited");

        // adding a directory saves the pending rule with it; the host picker answers two folders
        host.picks.pick_directories.push([dirs.Code, `${dirs.Docs}/`]);
        await page.getByRole("button", { name: "添加目录" }).click();
        await card(page, dirs.Code).waitFor();
        const stored = await profileOf(service, older.profile_id);
        assert.deepEqual(
          stored.directories.map((d) => d.path),
          [dirs.Docs, dirs.Pics, dirs.Code],
        );
        assert.match(stored.directories[1].description, /^包含图片、矢量图/);
        assert.deepEqual(
          stored.directories[0].extensions,
          older.directories[0].extensions,
          "keys the page does not edit pass through",
        );
        assert.deepEqual(stored.directories[0].name_patterns, ["*报表*"]);
        assert.equal(await page.getByRole("button", { name: "保存", exact: true }).isDisabled(), true);

        // the same folder again (trailing slash) adds nothing
        host.picks.pick_directories.push([`${dirs.Code}/`]);
        await page.getByRole("button", { name: "添加目录" }).click();
        await page.getByText("这些目录已在当前配置中，或路径无效。").waitFor();

        await page.getByPlaceholder("配置名称", { exact: true }).fill("工作资料");
        await page.getByText("未保存").waitFor();
        await card(page, dirs.Code).locator("textarea").fill("  源代码与配置文件  ");
        await page.getByRole("button", { name: "保存修改" }).click();
        await page.getByRole("button", { name: "已保存" }).waitFor();
        const saved = await profileOf(service, older.profile_id);
        assert.equal(saved.name, "工作资料");
        assert.equal(saved.directories[2].description, "源代码与配置文件");
        assert.equal(await page.getByTestId("rules-pill").textContent(), "规则 3/3");
        assert.deepEqual(problems, []);
        await screenshot(page, "rules-saved");
      } finally {
        await close();
      }
    });
  });

  test("typing the last rule moves neither the save button nor the editor, at 960 and 1440 wide", async (t) => {
    await withService(t, async (service, dirs) => {
      await createProfile(service, "常用分类", [
        { path: dirs.Docs, label: "文档", description: "办公文档" },
        { path: dirs.Pics, label: "", description: "" },
      ]);
      for (const width of [960, 1440]) {
        const opened = await suite.openPage({ runtime: service.runtime, size: { width, height: 800 } });
        const { page, problems, close } = opened;
        try {
          await page.goto(`${suite.origin}/rules`);
          const editor = card(page, dirs.Pics).locator("textarea");
          await editor.waitFor();
          await page.locator(".rules-loading").waitFor({ state: "detached" });
          await settle(page);
          const save = page.locator(".rules-save");
          const boxes = async () => ({
            save: rounded(await save.boundingBox()),
            editor: rounded(await editor.boundingBox()),
          });
          const before = await boxes();
          assert.equal(await save.textContent(), "保存");
          await editor.click();
          await editor.pressSequentially("图");
          // The rule is complete now: the count's hint goes and the button reads "保存修改".
          await page.getByText("（请补全所有规则以启用一键整理）").waitFor({ state: "detached" });
          assert.equal(await save.textContent(), "保存修改");
          assert.deepEqual(await boxes(), before, `nothing moved at ${width}`);
          await screenshot(page, `rules-typing-${width}`);
          assert.deepEqual(problems, []);
        } finally {
          await close();
        }
      }
    });
  });

  test("drafts from the model are accepted into the editors and saved; switching asks first", async (t) => {
    await withService(t, async (service, dirs) => {
      await suite.useTextModel(service, "m", "sk-rules");
      const arguments_ = JSON.stringify({
        drafts: [
          {
            path: dirs.Docs,
            draft_description: "办公文档与报表，PDF 和表格为主。",
            basis: "目录中多为 txt 文档",
            overlap_paths: [dirs.Pics],
            overlap_note: "",
          },
          { path: dirs.Pics, draft_description: "照片与设计图片。", basis: "", overlap_paths: [], overlap_note: "" },
        ],
      });
      await suite.useRules([
        {
          name: "drafts",
          when: { tool: "submit_rule_drafts" },
          reply: { tool_calls: [{ name: "submit_rule_drafts", arguments: arguments_ }] },
        },
      ]);
      const first = await createProfile(service, "常用分类", [
        { path: dirs.Docs, label: "文档", description: "" },
        { path: dirs.Pics, label: "图片", description: "" },
      ]);
      await createProfile(service, "另一套");
      const { page, close } = await openRules(service);
      try {
        await page.locator(".rules-select").selectOption(first.profile_id);
        await page.getByRole("button", { name: "整套 AI 初稿" }).click();
        const drafts = page.getByTestId("rules-draft");
        await drafts.first().waitFor();
        assert.equal(await drafts.count(), 2);
        const docsDraft = card(page, dirs.Docs).getByTestId("rules-draft");
        await docsDraft.getByText("依据：目录中多为 txt 文档").waitFor();
        assert.equal(
          await card(page, dirs.Pics).getByText("依据：", { exact: false }).count(),
          0,
          "an empty basis shows no line",
        );

        const answered = async () => (await suite.models.requests()).filter((r) => r.rule === "drafts");
        assert.equal((await answered()).length, 1);
        assert.equal((await answered())[0].authorization, "Bearer sk-rules");

        await page.getByRole("button", { name: "全部采纳" }).click();
        assert.equal(await card(page, dirs.Pics).locator("textarea").inputValue(), "照片与设计图片。");
        assert.equal(await drafts.count(), 2, "accepting keeps the drafts");

        const other = await page.locator(".rules-select option").evaluateAll((options) => options.map((o) => o.value));
        await page.locator(".rules-select").selectOption(other.find((id) => id !== first.profile_id));
        await page.getByRole("alertdialog").getByText("丢弃未保存的修改？").waitFor();
        await page.getByRole("button", { name: "继续编辑" }).click();
        assert.equal(await card(page, dirs.Docs).locator("textarea").inputValue(), "办公文档与报表，PDF 和表格为主。");

        await page.getByRole("button", { name: "保存修改" }).click();
        await page.getByRole("button", { name: "已保存" }).waitFor();
        const stored = await profileOf(service, first.profile_id);
        assert.deepEqual(
          stored.directories.map((d) => d.description),
          ["办公文档与报表，PDF 和表格为主。", "照片与设计图片。"],
        );

        // one directory's request: the other directories are its context, so overlaps with them show
        await card(page, dirs.Docs).getByRole("button", { name: "AI 重写建议" }).click();
        await docsDraft.getByText("AI 发现潜在规则重叠").waitFor();
        await docsDraft.getByText("与以下目录收录范围可能重合，建议确认规则边界或是否合并。").waitFor();
        await docsDraft.locator(".qv-chip", { hasText: "图片" }).waitFor();
        assert.equal(await drafts.count(), 2, "the other directory's draft stays");
        assert.equal((await answered()).length, 2);
        await screenshot(page, "rules-drafts");
      } finally {
        await close();
      }
    });
  });

  test("a model failure shows its text above the directories", async (t) => {
    await withService(t, async (service, dirs) => {
      // Each model is answered one way: a refused key, a reply without the forced tool call, unreadable arguments.
      const failures = [
        {
          model: "refused",
          reply: { status: 401, json: { error: { message: "bad key" } } },
          text: "模型服务认证失败，请检查设置中的 API 密钥。",
          shot: "rules-draft-error",
        },
        { model: "talker", reply: { content: "这些目录分别是文档。" }, text: "模型未返回可用的规则初稿，请稍后重试。" },
        {
          model: "garbled",
          reply: { tool_calls: [{ name: "submit_rule_drafts", arguments: '{"drafts": [{"path"' }] },
          text: "模型返回的规则格式无效，请稍后重试。",
        },
      ];
      await suite.useRules(failures.map(({ model, reply }) => ({ name: model, when: { model }, reply })));
      await createProfile(service, "常用分类", [{ path: dirs.Docs, label: "文档", description: "" }]);
      for (const { model, text, shot } of failures) {
        await suite.useTextModel(service, model, "sk-x");
        const { page, close } = await openRules(service);
        try {
          await card(page, dirs.Docs).getByRole("button", { name: "AI 分析生成" }).click();
          await page.locator(".rules-directories .qv-dialog-error").waitFor();
          assert.equal(await page.locator(".rules-directories .qv-dialog-error").textContent(), text, model);
          if (shot) await screenshot(page, shot);
        } finally {
          await close();
        }
      }
    });
  });

  test("window drops add folders only; deleting the default profile clears the default", async (t) => {
    await withService(t, async (service, dirs, work) => {
      const profile = await createProfile(service, "常用分类");
      await service.api("PATCH", "/api/settings", {
        global_config: { LAUNCH_DEFAULT_TARGET_PROFILE_ID: profile.profile_id },
      });
      const { page, host, close } = await openRules(service);
      try {
        await page.getByText("当前配置暂无目标目录").waitFor();
        await screenshot(page, "rules-empty-profile");
        const zone = await page.getByTestId("rules-drop-zone").boundingBox();
        const inside = { x: Math.round(zone.x + zone.width / 2), y: Math.round(zone.y + zone.height / 2) };
        await host.dropFiles(page, { type: "over", position: inside, paths: [] });
        await page.getByText("释放以添加目标文件夹").waitFor();
        await host.dropFiles(page, { type: "drop", position: inside, paths: [join(work, "Docs", "sample-Docs.txt")] });
        await page.getByText("拖入的内容里没有文件夹。请拖入文件夹（目录），或点击「添加目录」选择。").waitFor();
        await host.dropFiles(page, {
          type: "drop",
          position: inside,
          paths: [dirs.Music, join(work, "Docs", "sample-Docs.txt"), dirs.Code],
        });
        await card(page, dirs.Code).waitFor();
        assert.deepEqual(
          (await profileOf(service, profile.profile_id)).directories.map((d) => d.path),
          [dirs.Music, dirs.Code],
        );

        await page.getByTitle("删除当前规则配置").click();
        await page.getByRole("alertdialog").getByText("删除「常用分类」").waitFor();
        await page.getByRole("button", { name: "确认删除" }).click();
        await page.getByText("先建立一套分类规则").waitFor();
        assert.equal(await defaultProfileId(service), "");
        await screenshot(page, "rules-no-profile");

        await page.getByRole("button", { name: "新建规则配置" }).click();
        assert.equal(await page.getByPlaceholder("新配置名称，例如：下载常用").inputValue(), "常用分类");
        await page.getByRole("button", { name: "创建", exact: true }).click();
        await page.getByText("当前配置暂无目标目录").waitFor();
        assert.equal(await selectedOption(page), "常用分类 (0/0)");
      } finally {
        await close();
      }
    });
  });
});
