// The launcher at "/" in a real browser against the built pages, the real
// local service, a stand-in for the desktop host and the standalone
// scripted model server.
import assert from "node:assert/strict";
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { actionsUnder, screenshot, settle, waitForAddress } from "./support/browser.mjs";
import { pageSuite, waitFor } from "./support/suite.mjs";

const DRAFT_KEY = "quorvane_launcher_draft";

// The analyst answers the scan's requests (they offer its submission tool), the planner every other chat.
const suite = pageSuite({
  models: {
    models: ["m"],
    rules: [
      { name: "planner", planner: [{ content: "已按主题整理。", diff: "all", target_dir: "Docs" }] },
      { name: "analyst", when: { tool: "submit_analysis_result" }, analyst: {} },
    ],
  },
});
let scratch;

before(async () => {
  scratch = await mkdtemp(join(tmpdir(), "quorvane-launcher-"));
});

after(async () => {
  if (scratch) await rm(scratch, { recursive: true, force: true });
});

/** A fresh service per test, with a text model on the scripted server unless told otherwise. */
const withService = (t, body, { textModel = true, settings } = {}) =>
  suite.withService(t, (service) => body(service), {
    text: textModel ? { model: "m", key: "sk-test" } : undefined,
    settings,
  });

const api = (service, method, path, body) => service.api(method, path, body);

/** A folder under the scratch directory with the given entries ("name/" is a folder). */
async function folder(name, entries = []) {
  const path = join(scratch, name);
  await mkdir(path, { recursive: true });
  for (const entry of entries) {
    if (entry.endsWith("/")) await mkdir(join(path, entry), { recursive: true });
    else await writeFile(join(path, entry), `content of ${entry}\n`);
  }
  return path;
}

/** Opens "/" with an optional draft already stored; a plain browser gets the runtime object the same way the host gives it. */
async function openLauncher(service, { draft, host = true, size } = {}) {
  const opened = await suite.openPage({ runtime: service.runtime, host, size });
  await opened.page.goto(`${suite.origin}/`);
  if (draft) {
    await opened.page.evaluate(
      ([key, value]) => localStorage.setItem(key, JSON.stringify(value)),
      [DRAFT_KEY, { version: 1, ...draft }],
    );
    await opened.page.reload();
  }
  await opened.page.locator('.launcher[data-hydrated="1"]').waitFor();
  return opened;
}

/**
 * Stores `draft` and opens "/" anew. The draft is written from another page:
 * a launcher still open could save its own draft over it.
 */
async function loadDraft(page, draft, before = () => localStorage.removeItem("workspace_active_route")) {
  await page.goto(`${suite.origin}/404`);
  await page.evaluate(before);
  await page.evaluate(
    ([key, value]) => localStorage.setItem(key, JSON.stringify({ version: 1, ...value })),
    [DRAFT_KEY, draft],
  );
  await page.goto(`${suite.origin}/`);
  await page.locator('.launcher[data-hydrated="1"]').waitFor();
}

const errorText = (page) => page.getByTestId("launcher-error").locator("p").first();
/** Step 3's launch button, named by what the launch does. */
const launchButton = (page) => page.locator(".wizard-footer").getByRole("button", { name: /^读取目录并/ });
const noticeText = (page) => page.getByTestId("launcher-notice").locator("p");
const sessionsOf = async (service) =>
  (await readdir(join(service.root, "output", "sessions")).catch(() => [])).filter((name) =>
    /^[0-9a-f]{32}\.json$/.test(name),
  );

describe("landing face", () => {
  test("the open task and the recent list name one session alike, and the tab stays the launcher's", (t) =>
    withService(t, async (service) => {
      const work = await folder("open-task", ["a.txt"]);
      const { session_id: id } = await api(service, "POST", "/api/sessions", { target_dir: work });
      const file = join(service.root, "output", "sessions", `${id}.json`);
      const record = JSON.parse(await readFile(file, "utf8"));
      await writeFile(file, JSON.stringify({ ...record, stage: "planning" }));
      await api(service, "GET", `/api/sessions/${id}`);
      const { page, problems, close } = await openLauncher(service);
      try {
        const box = page.getByTestId("open-task");
        const entry = page.locator(".recent-entry").first();
        await entry.getByText("继续任务").waitFor();
        assert.match(await entry.textContent(), /完善方案 · /);
        // No stored route: the recent list's open session is the task to go back to.
        await box.getByText("open-task · 完善方案").waitFor();
        assert.equal(await page.getByText("当前没有挂起的会话").count(), 0);
        assert.equal(await box.getAttribute("title"), work);
        assert.equal(await page.locator('.header-nav a[data-nav="task"]').textContent(), "开始整理");
        // A stored route to the same session takes the same stage label.
        await page.evaluate(
          ([route]) => {
            localStorage.setItem("workspace_active_route", route);
            window.dispatchEvent(new Event("quorvane-context-change"));
          },
          [`/workspace/plan?session_id=${id}&dir=${encodeURIComponent(work)}`],
        );
        await waitFor(async () => (await box.getAttribute("title")) === work, "the stored route's tooltip");
        assert.equal(await box.locator(".open-task-text span").textContent(), "open-task · 完善方案");
        assert.equal(await page.locator('.header-nav a[data-nav="task"]').textContent(), "开始整理");
        await screenshot(page, "launcher-open-task");
        await box.click();
        await waitForAddress(page, /\/workspace\/plan\?session_id=/);
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));
});

describe("launcher source list", () => {
  test("an imported folder forms a collapsed group, a second import reports what it skipped, drops and typed paths add", (t) =>
    withService(t, async (service) => {
      const photos = await folder("photos", ["2023/", "2024/", "a.jpg", "b.jpg", "c.png"]);
      const loose = await folder("loose", ["notes.txt", "plans/"]);
      const { page, host, problems, close } = await openLauncher(service);
      try {
        await screenshot(page, "launcher-landing");
        await page.getByRole("button", { name: /新建整理/ }).click();
        await page.getByTestId("source-drop-area").waitFor();
        await screenshot(page, "launcher-sources-empty");

        host.picks.pick_directory.push(photos);
        await page.getByRole("button", { name: "整理文件夹内容" }).first().click();
        await page.getByTestId("group-header").waitFor();
        assert.equal(
          await page
            .getByTestId("group-header")
            .textContent()
            .then((text) => text.includes("已从 photos 导入 5 项")),
          true,
        );
        assert.equal(await page.getByTestId("source-row").count(), 0, "a new group starts collapsed");
        assert.equal(await noticeText(page).textContent(), `已导入“${photos}”下的 5 个顶层项目。`);
        assert.equal(await page.getByTestId("source-counts").textContent(), "文件夹 2 · 文件 3");
        await screenshot(page, "launcher-sources-group");

        host.picks.pick_directory.push(photos);
        await page.getByRole("button", { name: "整理文件夹内容" }).first().click();
        await page.getByText("已跳过 5 个已在列表中的项目。").waitFor();
        assert.equal(await page.getByTestId("launcher-notice").locator("strong").textContent(), "导入提示");

        await page.getByRole("button", { name: "展开这组来源" }).click();
        assert.deepEqual(
          await page.getByTestId("source-row").locator(".source-name strong").allTextContents(),
          ["2023", "2024", "a.jpg", "b.jpg", "c.png"],
          "folders first, then files, by name",
        );

        // A drop on the panel: what the host says each path is.
        const zone = await page.getByTestId("source-panel").boundingBox();
        const inside = { x: Math.round(zone.x + zone.width / 2), y: Math.round(zone.y + 30) };
        await host.dropFiles(page, { type: "over", position: inside, paths: [] });
        await page.getByText("松手即可继续加入").waitFor();
        await host.dropFiles(page, {
          type: "drop",
          position: inside,
          paths: [join(loose, "notes.txt"), join(loose, "plans"), "  "],
        });
        await page.getByText("松手即可继续加入").waitFor({ state: "detached" });
        await page.getByTestId("source-counts").getByText("文件夹 3 · 文件 4").waitFor();

        // A typed path: a folder moves as a whole.
        await page.getByRole("button", { name: "手填路径" }).click();
        await page.getByLabel("来源路径").fill(loose);
        await page.getByLabel("来源路径").press("Enter");
        await page.getByTestId("source-counts").getByText("文件夹 4 · 文件 4").waitFor();
        const looseRow = page.getByTestId("source-row").filter({ has: page.getByText(loose, { exact: true }) });
        assert.equal(await looseRow.count(), 1);
        await screenshot(page, "launcher-sources-mixed");

        // "导入内部项" replaces the folder by its entries; "plans" and "notes.txt" are already there.
        await looseRow.first().getByRole("button", { name: "导入内部项" }).click();
        await page.getByText("已跳过 2 个已在列表中的项目。").waitFor();

        // Removing every member of a group by hand removes the group.
        await page.getByRole("button", { name: "移除整组" }).click();
        await page.getByTestId("source-counts").getByText("文件夹 2 · 文件 1").waitFor();
        assert.equal(await page.getByTestId("group-header").count(), 0);

        // Clearing takes two clicks within 3 s.
        const clear = page.getByRole("button", { name: "清空来源" });
        await clear.click();
        await page.getByRole("button", { name: "确认清空？" }).click();
        await page.getByTestId("source-drop-area").waitFor();
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));

  test("5,000 imported sources scroll with a bounded number of rows in the page", (t) =>
    withService(t, async (service) => {
      const big = join(scratch, "big");
      await mkdir(big, { recursive: true });
      await Promise.all(Array.from({ length: 5000 }, (_, i) => writeFile(join(big, `file-${i + 1}.txt`), "")));
      const { page, host, close } = await openLauncher(service);
      try {
        await page.getByRole("button", { name: /新建整理/ }).click();
        host.picks.pick_directory.push(big);
        await page.getByRole("button", { name: "整理文件夹内容" }).first().click();
        await page.getByTestId("group-header").waitFor();
        assert.equal(await page.getByTestId("source-counts").textContent(), "文件夹 0 · 文件 5000");
        await page.getByRole("button", { name: "展开这组来源" }).click();
        await page.getByTestId("source-row").first().waitFor();
        const rows = await page.getByTestId("source-row").count();
        assert.ok(rows > 0 && rows < 60, `rows in the page: ${rows}`);
        // Numbers compare as numbers: file-2 follows file-1, file-10 comes later.
        assert.deepEqual(
          (await page.getByTestId("source-row").locator(".source-name strong").allTextContents()).slice(0, 3),
          ["file-1.txt", "file-2.txt", "file-3.txt"],
        );
        const list = page.getByTestId("source-list");
        await list.evaluate((element) => (element.scrollTop = element.scrollHeight));
        await page.getByText("file-5000.txt", { exact: true }).waitFor();
        const after = await page.getByTestId("source-row").count();
        assert.ok(after < 60, `rows in the page after scrolling: ${after}`);
        await screenshot(page, "launcher-sources-5000");
      } finally {
        await close();
      }
    }));
});

describe("launcher wizard", () => {
  test("the draft survives a reload, and a version-2 draft is ignored", (t) =>
    withService(t, async (service) => {
      const work = await folder("draft-src", ["a.txt"]);
      const { page, close } = await openLauncher(service, { host: false });
      try {
        await page.getByRole("button", { name: /新建整理/ }).click();
        await page.getByRole("button", { name: "[ 手动输入路径 ]" }).click();
        await page.getByRole("button", { name: "文件", exact: true }).click();
        await page.getByLabel("来源路径").fill(join(work, "a.txt"));
        await page.getByRole("button", { name: "添加", exact: true }).click();
        await page.getByRole("button", { name: "下一步：选择整理方式" }).click();
        await page.getByRole("radio", { name: /生成新分类结构/ }).click();
        await page.getByRole("button", { name: "下一步：填写必要信息" }).click();
        await page.getByText("分类控制参数").waitFor();
        await page.getByRole("radio", { name: "英文" }).click();
        await page.waitForFunction(
          (key) => JSON.parse(localStorage.getItem(key) ?? "{}").strategy?.language === "en",
          DRAFT_KEY,
        );
        await page.reload();
        await page.getByText("分类控制参数").waitFor();
        assert.equal(await page.getByRole("radio", { name: "英文" }).getAttribute("aria-checked"), "true");
        assert.equal(await page.locator(".sample-root").textContent(), "D:/Desktop/毕业/毕业答辩PPT");
        await screenshot(page, "launcher-step3-restored");

        // "返回" drops the draft and shows the landing face.
        await page.getByRole("button", { name: "返回", exact: true }).click();
        await page.getByText("继续手头任务，或开始一次新的整理").waitFor();
        assert.equal(await page.evaluate((key) => localStorage.getItem(key), DRAFT_KEY), null);

        await page.evaluate(
          (key) =>
            localStorage.setItem(
              key,
              JSON.stringify({ version: 2, step: 3, sources: [{ source_type: "file", path: "/a" }] }),
            ),
          DRAFT_KEY,
        );
        await page.reload();
        await page.getByText("继续手头任务，或开始一次新的整理").waitFor();
        assert.equal(await page.getByTestId("wizard").count(), 0);
      } finally {
        await close();
      }
    }));

  test("each launch rule shows its text", (t) =>
    withService(t, async (service) => {
      const profile = (
        await api(service, "POST", "/api/target-profiles", {
          name: "工作",
          directories: [{ path: await folder("t-work"), description: "工作文档" }],
        })
      ).item;
      const assign = {
        template_id: "general_downloads",
        organize_mode: "incremental",
        task_type: "organize_into_existing",
        organize_method: "assign_into_existing_categories",
        destination_index_depth: 2,
        language: "zh",
        density: "normal",
        prefix_style: "none",
        caution_level: "balanced",
        note: "",
      };
      const fresh = {
        ...assign,
        organize_mode: "initial",
        task_type: "organize_full_directory",
        organize_method: "categorize_into_new_structure",
      };
      const src = [{ source_type: "file", path: join(await folder("rules-src", ["a.txt"]), "a.txt") }];
      // Sources on two drives share no folder, so nothing gives a default root.
      const apart = [
        { source_type: "file", path: "C:\\one\\a.txt" },
        { source_type: "file", path: "D:\\two\\b.txt" },
      ];
      const cases = [
        [{ step: 3, strategy: fresh, sources: [] }, "请先添加至少一个待整理来源。"],
        [
          { step: 3, strategy: assign, sources: src, selectedTargetProfileId: "gone" },
          "当前选择的目录配置已不存在，请重新选择目录配置或手动添加目标目录。",
        ],
        [{ step: 3, strategy: assign, sources: src }, "归入现有目录时，至少需要选择一个目录配置或手动添加目标目录。"],
        [{ step: 3, strategy: fresh, sources: apart }, "生成新的分类结构前，必须先指定新目录生成位置。"],
        [
          {
            step: 3,
            strategy: assign,
            sources: apart,
            manualTargetDirectories: [{ path: "/srv/t", label: "", description: "" }],
          },
          "归入现有目录时，需要一个默认放置根来推导待确认区（不会自动归入目标目录），但不会用它自动创建未知目标目录。",
        ],
      ];
      const { page, close } = await openLauncher(service, { host: false });
      try {
        for (const [draft, text] of cases) {
          await loadDraft(page, draft);
          // The rules read the profiles, which load after the draft.
          await page.locator('.launcher[data-profiles-loaded="1"]').waitFor();
          await launchButton(page).click();
          assert.equal(await errorText(page).textContent(), text, JSON.stringify(draft));
        }
        await screenshot(page, "launcher-rule-text");

        // Profiles still loading while one is selected.
        let release;
        const held = new Promise((done) => (release = done));
        await page.route(`${service.runtime.base_url}/api/target-profiles`, async (route) => {
          await held;
          await route.continue();
        });
        await loadDraft(page, { step: 3, strategy: assign, sources: src, selectedTargetProfileId: profile.profile_id });
        await launchButton(page).click();
        assert.equal(await errorText(page).textContent(), "正在读取目录配置，请稍后再开始。");
        release();

        // The step bar checks what leaving a step needs.
        await loadDraft(page, { step: 2, strategy: fresh, sources: [] });
        await page.locator(".step-bar").getByRole("button", { name: "填写必要信息" }).click();
        assert.equal(await errorText(page).textContent(), "请先添加至少一个待整理来源。");
      } finally {
        await close();
      }
    }));
});

describe("launcher settings and targets", () => {
  const ASSIGN = {
    template_id: "general_downloads",
    organize_mode: "incremental",
    task_type: "organize_into_existing",
    organize_method: "assign_into_existing_categories",
    destination_index_depth: 2,
    language: "zh",
    density: "normal",
    prefix_style: "none",
    caution_level: "balanced",
    note: "",
  };

  test("with the strategy prompt skipped: one step, a direct start, and an assign default without targets says so", (t) =>
    withService(
      t,
      async (service) => {
        const source = await folder("direct-src", ["a.txt"]);
        const { page, problems, close } = await openLauncher(service, { host: false });
        try {
          await page.getByRole("button", { name: /新建整理/ }).click();
          assert.deepEqual(await page.locator(".step-bar li").allTextContents(), ["1选择整理来源"]);
          assert.equal(await page.getByTestId("defaults-incomplete").count(), 0, "no banner before a source exists");
          await page.getByRole("button", { name: "[ 手动输入路径 ]" }).click();
          await page.getByLabel("来源路径").fill(source);
          await page.getByLabel("来源路径").press("Enter");
          const banner = page.getByTestId("defaults-incomplete");
          await banner.waitFor();
          assert.match(
            await banner.textContent(),
            /^默认配置还不完整当前已开启“直接使用默认值启动”，但默认整理方式是“归入现有目录”/,
          );
          await screenshot(page, "launcher-direct-start");
          await page.getByRole("button", { name: "按默认配置开始整理" }).click();
          assert.match(await errorText(page).textContent(), /^当前已开启“直接使用默认值启动”/);
          assert.equal(await page.getByTestId("defaults-incomplete").count(), 0, "the error replaces the banner");
          assert.deepEqual(await sessionsOf(service), []);
          assert.deepEqual(problems, []);
        } finally {
          await close();
        }
      },
      {
        settings: {
          LAUNCH_SKIP_STRATEGY_PROMPT: true,
          LAUNCH_DEFAULT_ORGANIZE_METHOD: "assign_into_existing_categories",
        },
      },
    ));

  test("without a text model the page says so and the launch asks for one first", (t) =>
    withService(
      t,
      async (service) => {
        const { page, close } = await openLauncher(service, {
          draft: {
            step: 3,
            sources: [
              { source_type: "directory", path: await folder("no-model-src", ["a.txt"]), directory_mode: "contents" },
            ],
          },
        });
        try {
          await page.getByTestId("text-model-missing").waitFor();
          assert.equal(await page.getByRole("button", { name: "读取目录并生成建议" }).isDisabled(), true);
          await page.locator(".step-bar").getByRole("button", { name: "选择整理来源" }).click();
          await page.getByRole("link", { name: "去配置文本模型" }).click();
          await page.waitForURL(/\/settings\?tab=text$/);
        } finally {
          await close();
        }
      },
      { textModel: false },
    ));

  test("target folders: the settings' profile is chosen, drops keep folders only, a repeated folder is listed once, and the set saves as a profile", (t) =>
    withService(t, async (service) => {
      const saved = await folder("tg-saved");
      const photos = await folder("tg-photos");
      const music = await folder("tg-music", ["song.mp3"]);
      const profile = (
        await api(service, "POST", "/api/target-profiles", {
          name: "常用",
          directories: [{ path: saved, label: "存档", description: "旧资料" }],
        })
      ).item;
      await api(service, "PATCH", "/api/settings", {
        global_config: { LAUNCH_DEFAULT_TARGET_PROFILE_ID: profile.profile_id },
      });
      const source = await folder("tg-src", ["a.txt"]);
      const { page, host, close } = await openLauncher(service, {
        draft: {
          step: 3,
          strategy: ASSIGN,
          sources: [{ source_type: "directory", path: source, directory_mode: "contents" }],
        },
      });
      try {
        const zone = page.getByTestId("target-zone");
        await zone.getByTestId("target-entry").filter({ hasText: "已保存" }).waitFor();
        assert.equal(await zone.getByRole("combobox").inputValue(), profile.profile_id);

        await zone.scrollIntoViewIfNeeded();
        const box = await zone.boundingBox();
        const inside = { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + 20) };
        await host.dropFiles(page, { type: "over", position: inside, paths: [] });
        await page.getByText("松手即可添加为目标候选").waitFor();
        await host.dropFiles(page, { type: "drop", position: inside, paths: [join(music, "song.mp3")] });
        assert.equal(
          await errorText(page).textContent(),
          "只能拖拽文件夹（目录）作为目标目录配置，已忽略文件。若路径识别失败请改用手动输入。",
        );
        await host.dropFiles(page, { type: "drop", position: inside, paths: [photos, join(music, "song.mp3")] });
        await zone.getByTestId("target-entry").filter({ hasText: photos }).waitFor();
        assert.equal(await page.getByTestId("launcher-error").count(), 0);

        // The profile's folder typed again in upper case: one entry, now the manual one.
        await zone.getByRole("button", { name: "[ 手填路径 ]" }).click();
        await page.getByLabel("目标目录路径").fill(`${saved.toUpperCase()}/`);
        await page.getByRole("button", { name: "添加", exact: true }).click();
        await page.getByLabel("目标目录路径").fill(saved.replace("tg-saved", "TG-SAVED"));
        await page.getByLabel("目标目录路径").press("Enter");
        assert.equal(await zone.getByTestId("target-entry").count(), 2);
        assert.equal(await zone.getByTestId("target-entry").filter({ hasText: "已保存" }).count(), 0);

        await zone.getByRole("button", { name: "保存配置" }).click();
        assert.equal(await errorText(page).textContent(), "请先输入分类目录配置名称。");
        await page.getByLabel("配置名称").fill("新组合");
        await zone.getByRole("button", { name: "保存配置" }).click();
        await page.waitForFunction(
          () =>
            document.querySelector('[data-testid="target-zone"] select')?.selectedOptions[0]?.textContent === "新组合",
        );
        const profiles = (await api(service, "GET", "/api/target-profiles")).items;
        const created = profiles.find((item) => item.name === "新组合");
        assert.deepEqual(
          created.directories.map((d) => d.path).sort(),
          [photos, saved.replace("tg-saved", "TG-SAVED")].sort(),
        );
        assert.equal(await page.getByLabel("配置名称").inputValue(), "");
        assert.equal(await zone.getByTestId("target-entry").filter({ hasText: "已保存" }).count(), 2);
        await screenshot(page, "launcher-targets");
      } finally {
        await close();
      }
    }));
});

/** The wizard up to step 3 of a new structure over one folder's files, imported `imports` times. */
async function toStepThree(page, host, source, imports = 1) {
  await page.getByRole("button", { name: /新建整理/ }).click();
  for (let i = 0; i < imports; i++) {
    host.picks.pick_directory.push(source);
    await page.getByRole("button", { name: "整理文件夹内容" }).first().click();
    await page.getByTestId("group-header").waitFor();
  }
  await page.getByRole("button", { name: "下一步：选择整理方式" }).click();
  await page.getByRole("radio", { name: /生成新分类结构/ }).click();
  await page.getByRole("button", { name: "下一步：填写必要信息" }).click();
}

describe("launching", () => {
  test("an import hint stays on every step and never covers a button, at the top or the bottom of the page", (t) =>
    withService(t, async (service) => {
      const source = await folder("notice-src", ["report.pdf", "photo.jpg", "notes/"]);
      for (const size of [
        { width: 960, height: 640 },
        { width: 1440, height: 900 },
      ]) {
        const { page, host, problems, close } = await openLauncher(service, { size });
        try {
          // A second import of the same folder leaves the hint, which stays until it is closed.
          await toStepThree(page, host, source, 2);
          const notice = page.getByTestId("launcher-notice");
          await notice.getByText("导入提示").waitFor();
          const scroller = page.locator(".app-main");
          for (const end of ["top", "bottom"]) {
            await scroller.evaluate(
              (element, to) => (element.scrollTop = to === "top" ? 0 : element.scrollHeight),
              end,
            );
            assert.deepEqual(
              await actionsUnder(page, '[data-testid="launcher-notice"]'),
              [],
              `${size.width}, scrolled to the ${end}`,
            );
          }
          await page.getByRole("button", { name: "读取目录并生成建议" }).scrollIntoViewIfNeeded();
          await screenshot(page, `launcher-step3-notice-${size.width}`);
          // The notice sits above the launch button, never over it.
          const [box, launch] = [
            await notice.boundingBox(),
            await page.getByRole("button", { name: "读取目录并生成建议" }).boundingBox(),
          ];
          assert.ok(box.y + box.height <= launch.y, `${size.width}: the notice ends above the launch button`);
          assert.deepEqual(problems, []);
        } finally {
          await close();
        }
      }
    }));

  test("来源已更新 fades after a while and leaves its place only when the step changes", (t) =>
    withService(t, async (service) => {
      const source = await folder("fade-src", ["report.pdf", "notes/"]);
      const opened = await suite.openPage({ runtime: service.runtime });
      const { page, host, problems, close } = opened;
      try {
        await page.clock.install();
        await page.goto(`${suite.origin}/`);
        await page.locator('.launcher[data-hydrated="1"]').waitFor();
        await page.getByRole("button", { name: /新建整理/ }).click();
        await page.clock.pauseAt(Date.now() + 1000);
        host.picks.pick_directory.push(source);
        await page.getByRole("button", { name: "整理文件夹内容" }).first().click();
        const notice = page.getByTestId("launcher-notice");
        await notice.getByText("来源已更新").waitFor();
        const next = page.getByRole("button", { name: "下一步：选择整理方式" });
        const before = await next.boundingBox();
        await page.clock.runFor(5000);
        await notice.waitFor({ state: "hidden" });
        assert.deepEqual(await next.boundingBox(), before, "the faded notice keeps its place");
        await next.click();
        await notice.waitFor({ state: "detached" });
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    }));

  test("two quick clicks create one session and open its workspace with the scan asked for", (t) =>
    withService(t, async (service) => {
      const source = await folder("launch-src", ["report.pdf", "photo.jpg", "notes/"]);
      const { page, host, problems, close } = await openLauncher(service);
      const creates = [];
      page.on("request", (request) => {
        if (request.method() === "POST" && new URL(request.url()).pathname === "/api/sessions")
          creates.push(request.postDataJSON());
      });
      try {
        await toStepThree(page, host, source);
        await screenshot(page, "launcher-step3");
        const start = page.getByRole("button", { name: "读取目录并生成建议" });
        await start.dblclick();
        await page.waitForURL(/\/workspace\/progress\?/);
        const url = new URL(page.url());
        assert.equal(url.searchParams.get("auto_scan"), "1");
        assert.equal(url.searchParams.get("dir"), source);
        assert.equal(creates.length, 1);
        assert.deepEqual((await sessionsOf(service)).length, 1);
        const id = url.searchParams.get("session_id");
        assert.equal((await api(service, "GET", `/api/sessions/${id}`)).session_snapshot.session_id, id);
        assert.equal(creates[0].output_dir, source);
        assert.equal(creates[0].review_root, `${source}/Review`);
        assert.equal(creates[0].resume_if_exists, true);
        assert.equal(creates[0].sources.length, 3);
        // The active route leaves auto_scan out; the draft is gone.
        const stored = await page.evaluate(() => localStorage.getItem("workspace_active_route"));
        assert.equal(stored, `/workspace/progress?session_id=${id}&dir=${encodeURIComponent(source)}`);
        assert.equal(await page.evaluate((key) => localStorage.getItem(key), DRAFT_KEY), null);
        assert.deepEqual(problems, []);

        // Back on the landing face: the header offers the task and the recent list shows it unfinished.
        await page.goto(`${suite.origin}/`);
        await page.getByRole("button", { name: /返回挂起中的任务/ }).waitFor();
        const entry = page.locator(".recent-entry").first();
        await entry.waitFor();
        assert.match(await entry.textContent(), /^launch-src/);
        assert.equal(await entry.locator(".recent-dot.is-active").count(), 1);
        // Both name the session's stage with one label, whichever stage the scan has reached.
        const label = (await entry.locator(".recent-text > span").textContent()).split(" · ")[0];
        assert.equal(await page.locator(".open-task-text span").textContent(), `launch-src · ${label}`);
      } finally {
        await close();
      }
    }));

  test("an open task with the same settings opens the resume prompt, and 重新开始 abandons it first", (t) =>
    withService(t, async (service) => {
      const source = await folder("resume-src", ["a.txt", "b.txt"]);
      const draft = {
        step: 3,
        sources: [{ source_type: "directory", path: source, directory_mode: "contents" }],
        strategy: {
          template_id: "general_downloads",
          organize_mode: "initial",
          task_type: "organize_full_directory",
          organize_method: "categorize_into_new_structure",
          destination_index_depth: 2,
          language: "zh",
          density: "normal",
          prefix_style: "none",
          caution_level: "balanced",
          note: "按年份",
        },
      };
      const { page, close } = await openLauncher(service, { draft });
      // The workspace would start the scan, and a scanning session is locked, not offered: keep it a draft.
      await page.route(/\/api\/sessions\/[0-9a-f]+\/scan$/, (route) => route.abort());
      const order = [];
      page.on("request", (request) => {
        const path = new URL(request.url()).pathname;
        if (request.method() === "POST" && path.startsWith("/api/sessions") && !path.endsWith("/scan"))
          order.push(path);
      });
      try {
        await page.getByRole("button", { name: "读取目录并生成建议" }).click();
        await page.waitForURL(/\/workspace\/progress\?/);
        const first = new URL(page.url()).searchParams.get("session_id");

        await loadDraft(page, draft, () => {});
        await page.getByRole("button", { name: "读取目录并生成建议" }).click();
        const dialog = page.getByRole("dialog", { name: "发现可继续的整理任务" });
        await dialog.waitFor();
        assert.equal(await page.getByTestId("launch-overlay").count(), 0);
        assert.match(await dialog.textContent(), /检测到这次来源和设置（resume-src）还有一条未完成的任务（当前状态：/);
        assert.match(await dialog.textContent(), /偏好：按年份/);
        await screenshot(page, "launcher-resume-prompt");

        // The prompt again and again: 取消 closes it, 只读打开 records nothing, 继续整理 asks for the scan of a draft session.
        const offer = async () => {
          await loadDraft(page, draft);
          await page.getByRole("button", { name: "读取目录并生成建议" }).click();
          await dialog.waitFor();
        };
        await dialog.getByRole("button", { name: "取消" }).click();
        await dialog.waitFor({ state: "detached" });
        await offer();
        await dialog.getByRole("button", { name: "只读打开" }).click();
        await page.waitForURL(/\/workspace\/progress\?/);
        assert.equal(new URL(page.url()).searchParams.get("readonly"), "1");
        assert.equal(new URL(page.url()).searchParams.get("session_id"), first);
        assert.equal(await page.evaluate(() => localStorage.getItem("workspace_active_route")), null);
        await offer();
        await dialog.getByRole("button", { name: "继续整理" }).click();
        await page.waitForURL(/\/workspace\/progress\?/);
        assert.equal(new URL(page.url()).searchParams.get("auto_scan"), "1");
        assert.equal(new URL(page.url()).searchParams.get("session_id"), first);
        assert.equal(
          await page.evaluate(() => localStorage.getItem("workspace_active_route")),
          `/workspace/progress?session_id=${first}&dir=${encodeURIComponent(source)}`,
        );

        await offer();
        order.length = 0;
        await dialog.getByRole("button", { name: "重新开始" }).click();
        await page.waitForURL(/\/workspace\/progress\?/);
        const second = new URL(page.url()).searchParams.get("session_id");
        assert.notEqual(second, first);
        assert.deepEqual(order, [`/api/sessions/${first}/abandon`, "/api/sessions"]);
        assert.equal((await api(service, "GET", `/api/sessions/${first}`)).session_snapshot.stage, "abandoned");
      } finally {
        await close();
      }
    }));

  test("a refused launch shows the refusal's text and keeps the wizard", (t) =>
    withService(t, async (service) => {
      // A typo or a relative path is refused at creation, never scanned as an empty folder.
      const refusals = [
        {
          path: "/",
          text: "不能直接整理磁盘根目录。请改选下载、桌面、照片或某个明确的个人资料文件夹。",
          shot: "launcher-refused",
        },
        {
          path: join(scratch, "no-such-folder"),
          text: "找不到这个整理来源，它可能已被移动、改名或删除。请检查路径后重新选择。",
          shot: "launcher-refused-missing",
        },
        { path: "Downloads", text: "整理来源需要是完整的文件夹路径，请重新选择整理来源。" },
        { path: "/opt", text: "这个位置属于系统或软件配置目录，Quorvane 已阻止本次整理以避免破坏系统或应用。" },
      ];
      const { page, close } = await openLauncher(service);
      try {
        for (const { path, text, shot } of refusals) {
          await loadDraft(page, { step: 3, sources: [{ source_type: "directory", path, directory_mode: "contents" }] });
          await page.getByRole("button", { name: "读取目录并生成建议" }).click();
          await page.getByTestId("launcher-error").waitFor();
          assert.equal(await errorText(page).textContent(), text, path);
          assert.equal(await page.getByTestId("launch-overlay").count(), 0);
          assert.equal(new URL(page.url()).pathname, "/");
          assert.equal(await page.getByTestId("wizard").count(), 1);
          if (shot) await screenshot(page, shot);
        }
        assert.deepEqual(await sessionsOf(service), []);
      } finally {
        await close();
      }
    }));

  test("an answer after the 20 s watchdog leaves the page where it is and records the task for the header", (t) =>
    withService(t, async (service) => {
      const source = await folder("slow-src", ["a.txt"]);
      const { page, close } = await openLauncher(service, {
        draft: { step: 3, sources: [{ source_type: "directory", path: source, directory_mode: "contents" }] },
      });
      try {
        await page.clock.install();
        let release;
        const held = new Promise((done) => (release = done));
        await page.route(`${service.runtime.base_url}/api/sessions`, async (route) => {
          await held;
          await route.continue();
        });
        await page.getByRole("button", { name: "读取目录并生成建议" }).click();
        await page.getByTestId("launch-overlay").waitFor();
        await screenshot(page, "launcher-overlay");
        await page.clock.runFor(20000);
        await page.getByTestId("launch-overlay").waitFor({ state: "detached" });
        assert.match(await errorText(page).textContent(), /^打开工作区等待时间过长。/);
        const answered = page.waitForResponse((response) => new URL(response.url()).pathname === "/api/sessions");
        release();
        await answered;
        await page.waitForFunction(() =>
          localStorage.getItem("workspace_active_route")?.startsWith("/workspace/progress?session_id="),
        );
        assert.equal(new URL(page.url()).pathname, "/");
        assert.match(await errorText(page).textContent(), /^打开工作区等待时间过长。/);
        await screenshot(page, "launcher-watchdog");
        // The tab stays the launcher's; the landing face offers the recorded task.
        assert.equal(await page.locator('.header-nav a[data-nav="task"]').textContent(), "开始整理");
        await page.getByRole("button", { name: "返回", exact: true }).click();
        await page.getByTestId("open-task").getByText("返回挂起中的任务").waitFor();
      } finally {
        await close();
      }
    }));
});

describe("one-click start", () => {
  test("picks the folder with the host's dialog and starts an unattended session", (t) =>
    withService(t, async (service) => {
      const target = await folder("oc-target");
      const source = await folder("oc-src", ["a.txt"]);
      await api(service, "POST", "/api/target-profiles", { name: "未写完", directories: [{ path: target }] });
      const ready = (
        await api(service, "POST", "/api/target-profiles", {
          name: "资料库",
          directories: [{ path: target, label: "资料", description: "学习资料" }],
        })
      ).item;
      const { page, host, close } = await openLauncher(service);
      try {
        const panel = page.getByTestId("one-click");
        await panel.getByRole("button", { name: /规则: 资料库 · 1目录/ }).waitFor();
        assert.equal(await panel.getByRole("button", { name: "一键整理" }).isDisabled(), true);
        host.picks.pick_directory.push(source);
        await panel.getByRole("button", { name: /选择目录/ }).click();
        await panel.getByRole("button", { name: /oc-src/ }).waitFor();
        assert.equal(await page.evaluate(() => localStorage.getItem("quorvane.one_click_source_path")), source);
        await screenshot(page, "launcher-one-click");
        await panel.getByRole("button", { name: "一键整理" }).dblclick();
        await page.waitForURL(/\/workspace\/progress\?/);
        assert.equal((await sessionsOf(service)).length, 1);
        const id = new URL(page.url()).searchParams.get("session_id");
        const snapshot = (await api(service, "GET", `/api/sessions/${id}`)).session_snapshot;
        const stored = JSON.parse(await readFile(join(service.root, "output", "sessions", `${id}.json`), "utf8"));
        assert.equal(stored.unattended, true);
        assert.equal(new URL(page.url()).searchParams.get("auto_scan"), "1");
        assert.equal(snapshot.strategy.target_profile_id, ready.profile_id);
      } finally {
        await close();
      }
    }));

  test("without a host or a desktop chooser it says so plainly", (t) =>
    withService(t, async (service) => {
      await api(service, "POST", "/api/target-profiles", {
        name: "资料库",
        directories: [{ path: await folder("oc2-target"), description: "学习资料" }],
      });
      const { page, close } = await openLauncher(service, { host: false });
      try {
        const panel = page.getByTestId("one-click");
        await panel.getByRole("button", { name: /选择目录/ }).click();
        await page.getByTestId("launcher-error").waitFor();
        assert.equal(
          await errorText(page).textContent(),
          "当前环境无法打开目录选择器，请在桌面端中选择目录，或手动输入完整路径。",
        );
        await screenshot(page, "launcher-one-click-no-chooser");
      } finally {
        await close();
      }
    }));

  test("is not offered for rules without descriptions, and settings that fail to load assume a text model", (t) =>
    withService(
      t,
      async (service) => {
        await api(service, "POST", "/api/target-profiles", {
          name: "未写完",
          directories: [{ path: await folder("oc3-target") }],
        });
        const opened = await suite.openPage({ runtime: service.runtime });
        try {
          await opened.page.route(`${service.runtime.base_url}/api/settings`, (route) => route.abort());
          await opened.page.goto(`${suite.origin}/`);
          await opened.page.getByText("补全目录规则后即可一键整理").waitFor();
          await opened.page.getByTestId("service-unreachable").waitFor();
          assert.equal(await opened.page.getByTestId("text-model-missing").count(), 0);
          await screenshot(opened.page, "launcher-settings-unreachable");
        } finally {
          await opened.close();
        }
      },
      { textModel: false },
    ));
});

/** Launches a new structure over `source` from step 3; resolves with the session's id on the progress view. */
async function launchNewStructure(page, host, source) {
  await toStepThree(page, host, source);
  await page.getByRole("button", { name: "读取目录并生成建议" }).click();
  await page.waitForURL(/\/workspace\/progress\?/);
  return new URL(page.url()).searchParams.get("session_id");
}

describe("launch to the first plan", () => {
  test("a launch reaches the workspace and runs exactly one scan through to the first plan", (t) => {
    if (!suite.ready()) return t.skip("the service or the scripted model server is not built");
    return withService(t, async (service) => {
      const source = await folder("plan-src", ["report.pdf", "holiday.jpg", "budget.xlsx"]);
      const { page, host, problems, close } = await openLauncher(service);
      const scans = [];
      page.on("request", (request) => {
        if (request.method() === "POST" && /^\/api\/sessions\/[0-9a-f]+\/scan$/.test(new URL(request.url()).pathname))
          scans.push(request.url());
      });
      try {
        const id = await launchNewStructure(page, host, source);

        // The service's own record decides: scanned once, then planned.
        let snapshot;
        await waitFor(async () => {
          snapshot = (await api(service, "GET", `/api/sessions/${id}`)).session_snapshot;
          const moves = snapshot.plan_snapshot?.stats?.move_count ?? 0;
          return snapshot.stage !== "scanning" && snapshot.planner_progress?.status !== "running" && moves > 0;
        }, "the first plan");
        assert.ok(["planning", "ready_for_precheck"].includes(snapshot.stage), snapshot.stage);
        assert.equal(snapshot.plan_snapshot.stats.move_count, 3);
        assert.equal(scans.length, 1, scans.join("\n"));
        const analysis = (await suite.models.requests()).filter((request) => request.rule === "analyst");
        assert.ok(analysis.length >= 1);
        // The workspace switches to the plan's view in place.
        await waitForAddress(page, /\/workspace\/plan\?/);
        await page.getByTestId("plan-main-button").waitFor();
        await screenshot(page, "launcher-first-plan");
        assert.equal(scans.length, 1, "still one scan once the plan shows");
        assert.deepEqual(problems, []);
      } finally {
        await close();
      }
    });
  });

  test("the scan start's reply, held until the first plan shows, leaves the plan in view", (t) => {
    if (!suite.ready()) return t.skip("the service or the scripted model server is not built");
    return withService(t, async (service) => {
      const source = await folder("late-reply-src", ["report.pdf", "holiday.jpg", "budget.xlsx"]);
      const { page, host, problems, close } = await openLauncher(service);
      // The reply is built while the scan starts and handed over only once the page shows the plan.
      const SCAN = /\/api\/sessions\/[0-9a-f]+\/scan$/;
      let release;
      let held = null;
      const released = new Promise((done) => (release = done));
      await page.route(SCAN, async (route) => {
        const response = await route.fetch();
        held = (await response.json()).session_snapshot;
        await released;
        await route.fulfill({ response });
      });
      const delivered = page.waitForEvent("requestfinished", (request) => SCAN.test(new URL(request.url()).pathname));
      try {
        await launchNewStructure(page, host, source);
        await waitForAddress(page, /\/workspace\/plan\?/);
        await page.getByTestId("plan-main-button").waitFor();
        assert.equal(held?.plan_snapshot?.stats?.move_count ?? 0, 0, "the held reply is from before the plan");
        release();
        await delivered;
        await settle(page);
        assert.match(page.url(), /\/workspace\/plan\?/);
        assert.equal(await page.getByTestId("scan-progress").count(), 0);
        assert.equal(await page.getByTestId("plan-main-button").isVisible(), true);
        assert.deepEqual(problems, []);
      } finally {
        release();
        await close();
      }
    });
  });
});
