// The plan tree's edit button in the test build of the host under a virtual
// X server, with the real service and the standalone scripted model server.
// WebKitGTK draws overlay scrollbars that take no room and widen under the
// pointer; a button at the right edge of a scrolled list must still take a
// real click (the X test extension moves and presses the pointer), which a
// click in Chromium, whose scrollbar takes layout space, cannot show.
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
// folder (the first plan follows the scan) and opens the plan. There, for
// each size, it moves the pointer onto the lowest row's pencil, clicks it and
// reports whether the edit dialog opened or the tree scrolled instead.
const char* kPlanScript = R"JS(
  try {
    if (location.pathname !== '/workspace/plan') {
      // Once: the workspace page it opens may load again on its way to the plan.
      if (sessionStorage.getItem('plan-edit-started')) return;
      sessionStorage.setItem('plan-edit-started', '1');
      await api('PATCH', '/api/settings', { families: { text: {
        preset: { OPENAI_BASE_URL: F.models, OPENAI_MODEL: 'plan-m' }, secret: { action: 'replace', value: 'plan-key' } } } });
      const id = (await api('POST', '/api/sessions', { target_dir: F.work })).session_id;
      await api('POST', '/api/sessions/' + id + '/scan', {});
      await until('the first plan', async () => {
        const s = (await api('GET', '/api/sessions/' + id)).session_snapshot;
        return ['planning', 'ready_for_precheck'].includes(s.stage) && s.planner_progress?.status !== 'running' && (s.plan_snapshot?.items ?? []).length === F.count;
      }, 600000);
      location.assign('/workspace/plan?session_id=' + id + '&dir=' + encodeURIComponent(F.work));
      return;
    }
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

constexpr int kFiles = 40;

}  // namespace

TEST(PlanEditHost, ThePencilAtTheRightEdgeOfAScrolledTreeOpensTheEditDialog) {
  HostRun run("plan-edit");
  if (std::string why = run.missing(); !why.empty()) GTEST_SKIP() << why;
  const fs::path model_server = quorvane::testing::built_program("scripted_model_server");
  if (!fs::exists(model_server)) GTEST_SKIP() << "scripted_model_server is not built";
  const fs::path& root = run.root();

  // Enough files that the tree scrolls at every size.
  const fs::path work = root / "work";
  fs::create_directories(work);
  for (int i = 0; i < kFiles; ++i) {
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
  ChildProcess models(model_server, {}, root / "models.log",
                      {"--script", (root / "script.json").string(), "--port-file", (root / "models.port").string()});
  quorvane::testing::eventually([&] { return !read_whole_file(root / "models.port").empty(); },
                                quorvane::testing::kHangGuard, 50ms);
  const std::string port = read_whole_file(root / "models.port");
  ASSERT_FALSE(port.empty()) << read_whole_file(root / "models.log");

  run.write_page_script(kPlanScript, {{"models", "http://127.0.0.1:" + port.substr(0, port.find('\n')) + "/v1"},
                                      {"work", work.string()},
                                      {"count", kFiles},
                                      {"sizes", {{960, 720}, {1440, 900}}},
                                      {"artifacts", run.artifacts().string()}});
  const json r = run.run();
  ASSERT_FALSE(r.contains("error")) << r["error"] << "\n" << r.value("page", "");
  for (const char* width : {"960", "1440"}) {
    SCOPED_TRACE(width);
    const json& size = r["sizes"][width];
    EXPECT_TRUE(size["scrolls"].get<bool>()) << size;
    EXPECT_EQ(size["what"], "dialog") << size;
  }
}
