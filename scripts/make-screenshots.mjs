#!/usr/bin/env node
// Makes the 14 screenshots the host embeds under /screenshots/ (and the
// README shows a few of): the application's own pages in the system's
// Chromium, at the main window's size, against a real service seeded with a
// folder of 36 files and the scripted model server as its text model. Run by
// a developer after `make build`, then commit frontend/public/screenshots/:
//
//   node scripts/make-screenshots.mjs [--out DIR]
//
// Each page is waited for by what it shows, never by a clock.
import { mkdir, mkdtemp, rm, stat, writeFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { HostStandIn, launchBrowser, newWindow, waitForAddress } from "../frontend/e2e/support/browser.mjs";
import { ModelServer, modelServerAvailable } from "../frontend/e2e/support/model-server.mjs";
import { Service, serviceAvailable } from "../frontend/e2e/support/service.mjs";
import { startStaticServer } from "../frontend/e2e/support/static-server.mjs";

const SITE = fileURLToPath(new URL("../frontend/out/", import.meta.url));
const outArg = process.argv.indexOf("--out");
const OUT = outArg > 0 ? process.argv[outArg + 1] : fileURLToPath(new URL("../frontend/public/screenshots/", import.meta.url));
const WINDOW = { width: 1100, height: 720 };

// The folder to organise: what a download folder holds after a while, and where each item ends up.
const FILES = {
  "租房合同.pdf": "文档/合同",
  "劳动合同扫描件.pdf": "文档/合同",
  "保险单_2024.pdf": "文档/合同",
  "项目周会纪要.docx": "文档/会议",
  "季度复盘.pptx": "文档/会议",
  "需求评审记录.md": "文档/会议",
  "个人简历_2025.docx": "文档/求职",
  "作品集.pdf": "文档/求职",
  "东京旅行_01.jpg": "图片/旅行",
  "东京旅行_02.jpg": "图片/旅行",
  "海边日落.png": "图片/旅行",
  "全家福.jpg": "图片/家庭",
  "生日聚会.heic": "图片/家庭",
  "截图_登录页.png": "图片/截图",
  "截图_报错.png": "图片/截图",
  "三月账单.xlsx": "财务/账单",
  "四月账单.xlsx": "财务/账单",
  "电费发票.pdf": "财务/发票",
  "报销单.xlsx": "财务/发票",
  "年度预算.xlsx": "财务",
  "机器学习笔记.md": "学习/笔记",
  "线性代数讲义.pdf": "学习/讲义",
  "英语单词表.txt": "学习/笔记",
  "论文草稿_v3.docx": "学习/论文",
  "参考文献.bib": "学习/论文",
  "播客_第12期.mp3": "音乐与音频",
  "钢琴练习.mp3": "音乐与音频",
  "会议录音.m4a": "音乐与音频",
  "输入法安装包.zip": "软件安装包",
  "打印机驱动.zip": "软件安装包",
  "字体合集.zip": "软件安装包",
  "家庭视频.mp4": "视频",
  "课程录屏.mp4": "视频",
  "新建文本文档.txt": null,
  "未命名.dat": null,
  "临时备份.tmp": null,
};

const MODELS = {
  models: ["demo-model"],
  rules: [
    { name: "planner", when: { tool: "submit_plan_diff" }, planner: [{ content: PLAN_TEXT(), diff: "all", target_dir: "文档" }] },
    // Slow enough that the scan's progress shows.
    { name: "analyst", when: { tool: "submit_analysis_result" }, analyst: { delay_ms: 1500 } },
  ],
};

function PLAN_TEXT() {
  return [
    "我已经按**用途**为这 36 个文件拟好了整理方案：",
    "",
    "- 合同、会议纪要和求职材料放进 `文档`",
    "- 旅行、家庭照片和截图放进 `图片`",
    "- 账单、发票和预算放进 `财务`",
    "- 笔记、讲义和论文放进 `学习`",
    "",
    "有 3 个文件看不出用途，先放在待确认区，请你确认。",
  ].join("\n");
}

async function main() {
  if (!serviceAvailable() || !modelServerAvailable()) throw new Error("build/bin/quorvane_api and scripted_model_server are needed: run `make build` first");
  await stat(join(SITE, "index.html")).catch(() => {
    throw new Error("frontend/out is missing: run `make build` first");
  });
  await mkdir(OUT, { recursive: true });
  const scratch = await mkdtemp(join(tmpdir(), "quorvane-shots-"));
  const work = join(scratch, "下载");
  await mkdir(work, { recursive: true });
  for (const name of Object.keys(FILES)) await writeFile(join(work, name), `${name} 的内容\n`);

  const site = await startStaticServer(SITE);
  const models = await ModelServer.start(MODELS);
  const service = await Service.create();
  const browser = await launchBrowser();
  try {
    // The scan in two batches, one after the other, so that its progress shows.
    process.env.QUORVANE_SCAN_WORKERS = "1";
    process.env.QUORVANE_SCAN_BATCH_SIZE = "30";
    await service.start();
    await service.api("PATCH", "/api/settings", {
      families: { text: { preset: { OPENAI_BASE_URL: models.baseUrl, OPENAI_MODEL: "demo-model" }, secret: { action: "replace", value: "sk-demo" } } },
    });
    const context = await newWindow(browser, WINDOW);
    const host = new HostStandIn(service.runtime);
    await host.install(context, site.origin, service.runtime);
    const page = await context.newPage();
    const shoot = async (name) => {
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: join(OUT, `${name}.png`), animations: "disabled" });
      console.log(`${name}.png`);
    };

    // The wizard: sources, method, the fields it needs.
    await page.goto(`${site.origin}/`);
    await page.locator('.launcher[data-hydrated="1"]').waitFor();
    await page.getByRole("button", { name: /新建整理/ }).click();
    host.picks.pick_directory.push(work);
    await page.getByRole("button", { name: "整理文件夹内容" }).first().click();
    await page.getByTestId("group-header").waitFor();
    await page.getByRole("button", { name: "展开这组来源" }).click();
    await page.getByTestId("source-row").first().waitFor();
    await page.getByRole("button", { name: "关闭提示" }).click();
    await shoot("选择来源");
    await page.getByRole("button", { name: "下一步：选择整理方式" }).click();
    await page.getByRole("radio", { name: /生成新分类结构/ }).click();
    await shoot("决定整理方式");
    await page.getByRole("button", { name: "下一步：填写必要信息" }).click();
    await page.getByText("分类控制参数").waitFor();
    await shoot("填写必要信息");

    // The scan, as it starts and half-way.
    await page.getByRole("button", { name: "读取目录并生成建议" }).click();
    await waitForAddress(page, /\/workspace\/progress\?/);
    const id = new URL(page.url()).searchParams.get("session_id");
    await page.getByTestId("scan-progress").waitFor();
    await shoot("开始扫描");
    // One batch done, the next under way.
    await page.waitForFunction(() => {
      const counts = /(\d+) \/ (\d+) 项/.exec(document.querySelector('[data-testid="scan-progress"]')?.textContent ?? "");
      return counts && Number(counts[1]) > 0 && Number(counts[1]) < Number(counts[2]);
    }, null, { timeout: 60000 });
    await shoot("扫描");

    // The plan: the planner put everything into 文档; the user's own placements follow.
    await waitForAddress(page, /\/workspace\/plan\?/, 90000);
    await page.getByTestId("plan-main-button").waitFor({ timeout: 60000 });
    const snapshot = (await service.api("GET", `/api/sessions/${id}`)).session_snapshot;
    for (const item of snapshot.plan_snapshot.items) {
      const target = FILES[item.display_name];
      const body = target === null ? { item_id: item.item_id, move_to_review: true } : target ? { item_id: item.item_id, target_dir: target } : null;
      if (body) await service.api("POST", `/api/sessions/${id}/update-item`, body);
    }
    await page.getByText("软件安装包").first().waitFor();
    await page.getByTestId("chat-assistant").first().waitFor();
    await shoot("整理工作台");
    // The user settles the three the model left for review; the plan is then ready for its check.
    for (const item of snapshot.plan_snapshot.items.filter((i) => FILES[i.display_name] === null)) {
      await service.api("POST", `/api/sessions/${id}/update-item`, { item_id: item.item_id, target_dir: "其他" });
    }
    await page.getByTitle("收起聊天区 (Alt+B)").click();
    await page.getByTitle("展开聊天区 (Alt+B)").waitFor();
    await page.getByTestId("plan-main-button").filter({ hasNotText: "待确认" }).waitFor();
    await shoot("整理页");
    // The folder as it is before anything moves: the plan's original tree.
    await page.getByRole("button", { name: "原始", exact: true }).click();
    await page.locator("button.is-on", { hasText: "原始" }).waitFor();
    await page.getByText("保险单_2024.pdf").first().waitFor();
    await shoot("整理前");
    await page.getByRole("button", { name: "建议", exact: true }).click();
    await page.getByTitle("展开聊天区 (Alt+B)").click();

    // The precheck, and the before/after trees it shows.
    await page.getByTestId("plan-main-button").click();
    await waitForAddress(page, /\/workspace\/review\?/, 60000);
    const review = page.getByTestId("review-view");
    await review.getByText(/安全检查通过|可以执行，建议先看提醒|当前不能执行/).first().waitFor();
    await shoot("预检页");

    // The moves, and the result.
    await page.getByRole("button", { name: "开始移动文件" }).click();
    const dialog = page.getByRole("alertdialog");
    await dialog.getByText("确认开始移动文件？").waitFor();
    const typed = dialog.getByPlaceholder("请输入大写 YES 确认执行");
    if (await typed.count()) await typed.fill("YES");
    await dialog.getByRole("button", { name: "开始移动" }).click();
    await waitForAddress(page, /\/workspace\/result\?/, 60000);
    const result = page.getByTestId("result-view");
    await result.getByText("文件整理已完成").waitFor();
    await shoot("整理完成页");
    // The folder after the moves: the result's trees at the top of the window.
    await result.getByText("整理前后变化").evaluate((heading) => heading.closest("section, .rv-card")?.scrollIntoView({ block: "start" }));
    await shoot("整理完成");

    // History, settings and the launcher with the finished task among the recent ones.
    await page.goto(`${site.origin}/history`);
    await page.getByTestId("history-report").waitFor();
    await page.getByText("变更执行明细").waitFor();
    await shoot("历史记录页");
    await service.api("PATCH", "/api/settings", {
      families: { text: { preset: { OPENAI_BASE_URL: "https://api.example.com/v1", OPENAI_MODEL: "gpt-5.4" }, secret: { action: "keep" } } },
    });
    await page.goto(`${site.origin}/settings`);
    await page.getByText("快速配置指南").waitFor();
    await shoot("设置页");
    await page.goto(`${site.origin}/`);
    await page.locator('.launcher[data-hydrated="1"]').waitFor();
    await page.getByText("查看记录").first().waitFor();
    await shoot("启动工作台");
    await context.close();
  } finally {
    await browser.close();
    await service.dispose();
    await models.stop();
    await site.close();
    await rm(scratch, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
