// The plan view in the test build of the host under a virtual X server, with
// the real service and the standalone scripted model server; the pointer is
// moved and pressed through the X test extension. Both tests take one way to
// the plan: the text model set, a folder scanned, the plan opened.
//
// WebKitGTK draws overlay scrollbars that take no room and widen under the
// pointer; a button at the right edge of a scrolled list must still take a
// real click, which a click in Chromium, whose scrollbar takes layout space,
// cannot show.
//
// WebKitGTK also lays out fields and selects wider than Chromium: at 1100 px
// beside the chat the toolbar with a filter's "仅看待确认" must still keep one
// line. The header's tabs show their names there, so they carry no system
// tooltip: in use a GTK tooltip lingered below the pointer, over the chat's
// "退出", and took the click meant for it. The page cannot see a system
// tooltip, so the test checks that the tabs ask for none, and that a click on
// "退出" after the pointer passed over a tab opens the exit dialog.
//
// The pictures of the page go to build/host-artifacts/ to be looked at.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "tests/desktop/e2e/host_run.h"
#include "tests/support/child_process.h"
#include "tests/support/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quorvane::testing::ChildProcess;
using quorvane::testing::HostRun;
using quorvane::testing::read_whole_file;

namespace {

// On the launcher it points the text model at the scripted server, scans the
// folder (the first plan follows the scan), leaves the first F.review items
// for the review area and opens the plan, where the test's own script goes on.
const char* kOpenPlan = R"JS(
  if (location.pathname !== '/workspace/plan') {
    // Once: the workspace page it opens may load again on its way to the plan.
    if (sessionStorage.getItem('plan-started')) return;
    sessionStorage.setItem('plan-started', '1');
    try {
      await api('PATCH', '/api/settings', { families: { text: {
        preset: { OPENAI_BASE_URL: F.models, OPENAI_MODEL: 'plan-m' }, secret: { action: 'replace', value: 'plan-key' } } } });
      const id = (await api('POST', '/api/sessions', { target_dir: F.work })).session_id;
      await api('POST', '/api/sessions/' + id + '/scan', {});
      const planned = await until('the first plan', async () => {
        const s = (await api('GET', '/api/sessions/' + id)).session_snapshot;
        return ['planning', 'ready_for_precheck'].includes(s.stage) && s.planner_progress?.status !== 'running' && (s.plan_snapshot?.items ?? []).length === F.count && s;
      }, 600000);
      for (const item of planned.plan_snapshot.items.slice(0, F.review))
        await api('POST', '/api/sessions/' + id + '/update-item', { item_id: item.item_id, move_to_review: true });
      location.assign('/workspace/plan?session_id=' + id + '&dir=' + encodeURIComponent(F.work));
    } catch (e) {
      await finish({ error: String(e && e.message || e), page: document.body ? document.body.innerText.slice(0, 600) : '' });
    }
    return;
  }
)JS";

// For each size it moves the pointer onto the lowest row's pencil, clicks it
// and reports whether the edit dialog opened or the tree scrolled instead.
const char* kEditScript = R"JS(
  try {
    const out = { sizes: {} };
    // What of the pointer reached the page, for the report when the click goes astray.
    var seen = [];
    for (const type of ['mousemove', 'mousedown', 'click'])
      window.addEventListener(type, (e) => seen.length < 40 && seen.push(type + ' ' + e.clientX + ',' + e.clientY + ' ' + (e.target.dataset?.testid || e.target.className?.baseVal || e.target.className || e.target.tagName)), true);
    for (const [width, height] of F.sizes) {
      await host.invoke('test_window_size', { size: width + 'x' + height });
      await until('the window at ' + width, () => window.innerWidth === width && window.innerHeight === height);
      const tree = await until('the tree', () => document.querySelector('[data-testid="plan-tree"]'));
      await until('the pencils', () => tree.querySelector('[data-testid="edit-item"]'));
      await frames();
      const frame = tree.getBoundingClientRect();
      // The lowest pencil in the tree's view (nothing outside the tree over its centre): below the
      // scrollbar's thumb, where a press on the scrollbar pages the tree.
      const hitAt = (b) => document.elementFromPoint(b.getBoundingClientRect().left + b.offsetWidth / 2, b.getBoundingClientRect().top + b.offsetHeight / 2);
      const pencil = [...tree.querySelectorAll('[data-testid="edit-item"]')].filter((b) => tree.contains(hitAt(b))).pop();
      const box = pencil.getBoundingClientRect();
      const x = Math.round(box.left + box.width / 2);
      const y = Math.round(box.top + box.height / 2);
      const before = tree.scrollTop;
      seen.push('pencil at ' + x + ',' + y + ' in ' + [frame.left, frame.top, frame.right, frame.bottom].map(Math.round).join(','));
      // Onto the row first, then over the pencil, as a hand does; the overlay scrollbar widens meanwhile.
      await host.invoke('test_pointer', { action: 'move ' + Math.round(frame.left + 40) + ' ' + y });
      await frames();
      await host.invoke('test_pointer', { action: 'move ' + x + ' ' + y });
      await frames();
      await host.invoke('test_pointer', { action: 'click ' + x + ' ' + y });
      const what = await until('the dialog or a scroll', () =>
        document.querySelector('[data-testid="edit-dialog"]') ? 'dialog' : tree.scrollTop !== before ? 'scrolled' : null);
      await frames();
      await host.invoke('test_snapshot', { path: F.artifacts + '/plan-edit-host-' + width + '.png' });
      out.sizes[width] = {
        what, scrolls: tree.scrollHeight > tree.clientHeight,
        // How much of the tree's right edge a scrollbar takes in the layout (0 for an overlay one).
        scrollbarWidth: tree.offsetWidth - tree.clientWidth,
        room: Math.round(frame.right - box.right),
        // Whether the page itself puts the pencil at its centre (an overlay scrollbar over it does not).
        hit: hitAt(pencil)?.closest('[data-testid="edit-item"]') === pencil,
        row: pencil.closest('[data-testid="tree-leaf"]').textContent,
      };
      document.querySelector('[data-testid="edit-dialog"] [aria-label="关闭"]')?.click();
      await until('the dialog to close', () => !document.querySelector('[data-testid="edit-dialog"]'));
      tree.scrollTop = 0;
    }
    await finish(out);
  } catch (e) {
    await finish({ error: String(e && e.message || e) + '\n' + (typeof seen === 'undefined' ? '' : seen.join('\n')), page: document.body ? document.body.innerText.slice(0, 600) : '' });
  }
)JS";

// With the review filter on it measures the toolbar, then clicks "退出" after
// the pointer has rested on the tab above it.
const char* kToolbarScript = R"JS(
  try {
    await host.invoke('test_window_size', { size: '1100x800' });
    await until('the window at 1100', () => window.innerWidth === 1100 && window.innerHeight === 800);
    const main = await until('the main button', () => document.querySelector('[data-testid="plan-main-button"]'));
    await until('the queue', () => main.textContent.startsWith('去处理待确认项'));
    const toolbar = document.querySelector('.plan-toolbar');
    const height = toolbar.getBoundingClientRect().height;
    main.click();
    await until('the filter', () => [...toolbar.querySelectorAll('button')].some((b) => b.textContent === '仅看待确认'));
    await frames();
    const tops = [...toolbar.children].map((c) => c.getBoundingClientRect().top);
    const out = {
      spread: Math.max(...tops) - Math.min(...tops),
      grew: toolbar.getBoundingClientRect().height - height,
      width: Math.round(toolbar.getBoundingClientRect().width),
    };
    await host.invoke('test_snapshot', { path: F.artifacts + '/plan-toolbar-host-1100.png' });

    const tab = document.querySelector('.header-nav a[data-nav="rules"]');
    const exit = [...document.querySelectorAll('.ws-chat-tools button')].find((b) => b.textContent.includes('退出'));
    out.tabTitle = tab.getAttribute('title');
    const centre = (el) => { const b = el.getBoundingClientRect(); return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)]; };
    const [tx, ty] = centre(tab);
    const [ex, ey] = centre(exit);
    await host.invoke('test_pointer', { action: 'move ' + tx + ' ' + ty });
    await frames();
    await host.invoke('test_pointer', { action: 'move ' + ex + ' ' + ey });
    await frames();
    await host.invoke('test_pointer', { action: 'click ' + ex + ' ' + ey });
    out.dialog = !!(await until('the exit dialog', () => [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].find((d) => d.textContent.includes('暂存并退出当前任务？'))));
    await frames();
    await host.invoke('test_snapshot', { path: F.artifacts + '/plan-exit-host-1100.png' });
    await finish(out);
  } catch (e) {
    await finish({ error: String(e && e.message || e), page: document.body ? document.body.innerText.slice(0, 600) : '' });
  }
)JS";

// The folder of `files` text files, the scripted model server that analyses
// them and plans them all into Docs, and the host run with kOpenPlan and
// `script`; `fixture` adds to what the page script reads as F.
json run_on_the_plan(HostRun& run, const char* script, int files, json fixture) {
  const fs::path& root = run.root();
  const fs::path work = root / "work";
  fs::create_directories(work);
  for (int i = 0; i < files; ++i) {
    std::string name = "file-" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt";
    std::ofstream(work / name) << "content of " << name << "\n";
  }
  const json rules = json::array({
      {{"name", "analyst"}, {"when", {{"tool", "submit_analysis_result"}}}, {"analyst", json::object()}},
      {{"name", "planner"},
       {"when", {{"tool", "submit_plan_diff"}}},
       {"planner", json::array({{{"content", "已按主题整理。"}, {"diff", "all"}, {"target_dir", "Docs"}}})}},
  });
  std::ofstream(root / "script.json") << json{{"rules", rules}}.dump();
  ChildProcess models(quorvane::testing::built_program("scripted_model_server"), {}, root / "models.log",
                      {"--script", (root / "script.json").string(), "--port-file", (root / "models.port").string()});
  quorvane::testing::eventually([&] { return !read_whole_file(root / "models.port").empty(); },
                                quorvane::testing::kHangGuard, 50ms);
  const std::string port = read_whole_file(root / "models.port");
  if (port.empty()) return {{"error", "the model server did not start: " + read_whole_file(root / "models.log")}};
  fixture["models"] = "http://127.0.0.1:" + port.substr(0, port.find('\n')) + "/v1";
  fixture["work"] = work.string();
  fixture["count"] = files;
  fixture["artifacts"] = run.artifacts().string();
  if (!fixture.contains("review")) fixture["review"] = 0;
  run.write_page_script(std::string(kOpenPlan) + script, fixture);
  return run.run();
}

// Why the test cannot run here, or "".
std::string missing(const HostRun& run) {
  if (std::string why = run.missing(); !why.empty()) return why;
  if (!fs::exists(quorvane::testing::built_program("scripted_model_server")))
    return "scripted_model_server is not built";
  return "";
}

}  // namespace

TEST(PlanEditHost, ThePencilAtTheRightEdgeOfAScrolledTreeOpensTheEditDialog) {
  HostRun run("plan-edit");
  if (std::string why = missing(run); !why.empty()) GTEST_SKIP() << why;
  // Enough files that the tree scrolls at every size.
  const json r = run_on_the_plan(run, kEditScript, 40, {{"sizes", {{960, 720}, {1440, 900}}}});
  ASSERT_FALSE(r.contains("error")) << r["error"] << "\n" << r.value("page", "");
  for (const char* width : {"960", "1440"}) {
    SCOPED_TRACE(width);
    const json& size = r["sizes"][width];
    EXPECT_TRUE(size["scrolls"].get<bool>()) << size;
    EXPECT_EQ(size["what"], "dialog") << size;
  }
}

TEST(PlanToolbarHost, AFilterKeepsTheToolbarOnOneLineAndTheTabsLeaveTheExitClickable) {
  HostRun run("plan-toolbar");
  if (std::string why = missing(run); !why.empty()) GTEST_SKIP() << why;
  const json r = run_on_the_plan(run, kToolbarScript, 12, {{"review", 2}});
  ASSERT_FALSE(r.contains("error")) << r["error"] << "\n" << r.value("page", "");
  // Items of one line differ by a pixel or two (a 32 px button beside 30 px fields); a second line by a row.
  EXPECT_LT(r["spread"].get<double>(), 10) << r;
  EXPECT_EQ(r["grew"].get<double>(), 0) << r;
  EXPECT_TRUE(r["tabTitle"].is_null()) << r;
  EXPECT_TRUE(r["dialog"].get<bool>()) << r;
}
