// The review of a two-source name clash in the test build of the host under
// a virtual X server, with the real service and the standalone scripted
// model server: Desktop/notes.md and Phone/notes.md both planned into
// 文档/ of an output folder. The review warns, marks the move the precheck
// will skip and leaves it out of the count; the suggestion applied from the
// review gives the second file a numbered name, and the run moves both.
// The pictures of the review go to build/host-artifacts/ to be looked at.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// On the launcher it points the text model at the scripted server, creates
// the session of the three file sources, scans, prechecks and opens the
// review. There it reads what the review shows, applies the suggestion,
// reads it again and runs the moves.
const char* kReviewScript = R"JS(
  const text = (el) => (el ? el.textContent : null);
  const review = () => document.querySelector('[data-testid="review-view"]');
  const headline = () => text(review()?.querySelector('.rv-headline h2'));
  const tiles = () => Object.fromEntries([...review().querySelectorAll('.rv-count')].map((n) =>
    [n.querySelector('span').textContent, Number(n.querySelector('strong').textContent)]));
  const button = (name) => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === name);
  try {
    if (location.pathname !== '/workspace/review') {
      if (sessionStorage.getItem('review-clash-started')) return;
      sessionStorage.setItem('review-clash-started', '1');
      await api('PATCH', '/api/settings', { families: { text: {
        preset: { OPENAI_BASE_URL: F.models, OPENAI_MODEL: 'clash-m' }, secret: { action: 'replace', value: 'clash-key' } } } });
      const id = (await api('POST', '/api/sessions', {
        sources: F.sources.map((path) => ({ source_type: 'file', path })),
        output_dir: F.out, new_directory_root: F.out, review_root: F.out + '/Review',
        organize_method: 'categorize_into_new_structure', display_path: F.out })).session_id;
      await api('POST', '/api/sessions/' + id + '/scan', {});
      await until('the first plan', async () => {
        const s = (await api('GET', '/api/sessions/' + id)).session_snapshot;
        return s.stage === 'ready_for_precheck' && s.planner_progress?.status !== 'running';
      }, 600000);
      await api('POST', '/api/sessions/' + id + '/precheck', {});
      location.assign('/workspace/review?session_id=' + id);
      return;
    }
    const out = {};
    await host.invoke('test_window_size', { size: '1440x900' });
    await until('the window', () => window.innerWidth === 1440);
    await until('the warned review', () => headline() === '可以执行，建议先看提醒');
    await frames();
    out.warned = {
      headline: headline(), tiles: tiles(),
      skipped: [...review().querySelectorAll('.rv-move.is-skipped strong')].map(text),
      note: text(review().querySelector('.rv-skip-note')),
      issues: text(review().querySelector('[data-testid="review-issues"]')),
      suggestion: text(review().querySelector('[data-testid="review-conflicts"]')),
    };
    await host.invoke('test_snapshot', { path: F.artifacts + '/review-clash-host-1440.png' });
    await host.invoke('test_window_size', { size: '960x720' });
    await until('the narrow window', () => window.innerWidth === 960);
    await frames();
    await host.invoke('test_snapshot', { path: F.artifacts + '/review-clash-host-960.png' });

    review().querySelector('[data-testid="review-conflicts"] button').click();
    await until('the mended review', () => headline() === '安全检查通过');
    await frames();
    out.applied = { headline: headline(), tiles: tiles(), skipped: review().querySelectorAll('.rv-move.is-skipped').length };
    await host.invoke('test_snapshot', { path: F.artifacts + '/review-clash-host-applied-960.png' });

    button('开始移动文件').click();
    const dialog = await until('the execute dialog', () => document.querySelector('[role="alertdialog"]'));
    out.dialog = [...dialog.querySelectorAll('.rv-dialog-rows > div')].map((n) => n.querySelector('dt').textContent + n.querySelector('dd').textContent);
    [...dialog.querySelectorAll('button')].find((b) => b.textContent.trim() === '开始移动').click();
    await until('the result', () => document.querySelector('[data-testid="result-view"] .rv-headline h2'));
    out.result = text(document.querySelector('[data-testid="result-view"] .rv-headline h2'));
    await finish(out);
  } catch (e) {
    await finish({ error: String(e && e.message || e), page: document.body ? document.body.innerText.slice(0, 600) : '' });
  }
)JS";

}  // namespace

// The C++ side prepares files and a scripted model, hands the page script its values, and then
// checks two things: the JSON that run.run() brings back from the page, and the files left on
// disk. The order matters, because the model's address is known only once its server runs, and the
// page script needs that address.
TEST(ReviewClashHost, TheSkippedMoveIsWarnedAndMarkedAndTheSuggestionFromTheReviewMovesBoth) {
  HostRun run("review-clash");
  // missing() gives the reason the host cannot run here, and an empty text means that it can. The
  // test then skips instead of failing, as it also does below when the model server was not built.
  if (std::string why = run.missing(); !why.empty()) GTEST_SKIP() << why;
  const fs::path model_server = quorvane::testing::built_program("scripted_model_server");
  if (!fs::exists(model_server)) GTEST_SKIP() << "scripted_model_server is not built";
  const fs::path& root = run.root();

  const fs::path work = root / "work";
  // 文档 is not made under Sorted, which is why the review counts one directory to create.
  for (const char* dir : {"Desktop", "Phone", "Sorted"}) fs::create_directories(work / dir);
  // The two notes differ in content, so the reads at the end can tell which source landed under
  // which name. a.txt clashes with nothing and keeps a plain move beside the clash.
  std::ofstream(work / "Desktop/notes.md") << "desktop note";
  std::ofstream(work / "Phone/notes.md") << "phone note";
  std::ofstream(work / "Desktop/a.txt") << "a";
  // Each rule answers a request that offers the named tool. The planner's answer puts everything
  // into 文档, so Desktop/notes.md and Phone/notes.md both aim at 文档/notes.md.
  const json rules = json::array({
      {{"name", "analyst"}, {"when", {{"tool", "submit_analysis_result"}}}, {"analyst", json::object()}},
      {{"name", "planner"},
       {"when", {{"tool", "submit_plan_diff"}}},
       {"planner", json::array({{{"content", "已按用途整理。"}, {"diff", "all"}, {"target_dir", "文档"}}})}},
  });
  std::ofstream(root / "script.json") << json{{"rules", rules}}.dump();
  // script.json is complete by now, since the temporary stream above closed at the end of its
  // statement. The server must stay in scope until the page has finished, because the scan started
  // by the page asks it for the plan.
  ChildProcess models(model_server, {}, root / "models.log",
                      {"--script", (root / "script.json").string(), "--port-file", (root / "models.port").string()});
  // The result of the wait is not looked at. After a timeout the port file is still empty, and the
  // assertion below ends the test with the server's log as its message.
  quorvane::testing::eventually([&] { return !read_whole_file(root / "models.port").empty(); },
                                quorvane::testing::kHangGuard, 50ms);
  const std::string port = read_whole_file(root / "models.port");
  ASSERT_FALSE(port.empty()) << read_whole_file(root / "models.log");

  // These values are what the page script reads as F. The port is cut at its first line feed, so
  // "4567\n" gives "4567"; without a line feed find returns npos and substr keeps the whole text.
  // The order of the sources matters too: the Phone note comes second and is the one expected to
  // be skipped and then numbered.
  run.write_page_script(
      kReviewScript,
      {{"models", "http://127.0.0.1:" + port.substr(0, port.find('\n')) + "/v1"},
       {"sources",
        {(work / "Desktop/notes.md").string(), (work / "Phone/notes.md").string(), (work / "Desktop/a.txt").string()}},
       {"out", (work / "Sorted").string()},
       {"artifacts", run.artifacts().string()}});
  const json r = run.run();
  // The page script catches its own exceptions and reports them as "error" with the start of the
  // page's text. This has to stop the test, because reading a key that a const json object lacks
  // is undefined.
  ASSERT_FALSE(r.contains("error")) << r["error"] << "\n" << r.value("page", "");

  const json& warned = r["warned"];
  // Three files were planned: 3 - 1 skipped = 2 to move. The object is compared whole, so a tile
  // too many fails as well as a wrong number.
  EXPECT_EQ(warned["tiles"], (json{{"将移动", 2}, {"将新建目录", 1}, {"待确认", 0}, {"将跳过", 1}})) << warned;
  EXPECT_EQ(warned["skipped"], json::array({"notes.md_2"})) << warned;
  EXPECT_EQ(warned["note"], "将跳过（留在原地）：计划内多个项目指向同一目标: 文档/notes.md") << warned;
  EXPECT_NE(warned["issues"].get<std::string>().find("将跳过（留在原地）"), std::string::npos) << warned;
  EXPECT_NE(warned["suggestion"].get<std::string>().find("建议目标 文档/notes (2).md"), std::string::npos) << warned;
  // With the second note renamed all three files move, 2 + 1 = 3. The skip tile must be absent
  // here, not merely zero.
  EXPECT_EQ(r["applied"]["tiles"], (json{{"将移动", 3}, {"将新建目录", 1}, {"待确认", 0}})) << r["applied"];
  EXPECT_EQ(r["applied"]["skipped"], 0);
  // Each row is the dialog's dt and dd texts joined without a space, as in "本次将移动" followed by "3
  // 项".
  EXPECT_EQ(r["dialog"], json::array({"本次将移动3 项", "本次将创建目录1 个", "留在待确认区0 项"})) << r["dialog"];
  EXPECT_EQ(r["result"], "文件整理已完成");
  // The first source keeps the plain name and the second gets the numbered one.
  EXPECT_EQ(read_whole_file(work / "Sorted/文档/notes.md"), "desktop note");
  EXPECT_EQ(read_whole_file(work / "Sorted/文档/notes (2).md"), "phone note");
  EXPECT_EQ(read_whole_file(work / "Sorted/文档/a.txt"), "a");
  // The source must be gone, which tells a move from a copy.
  EXPECT_FALSE(fs::exists(work / "Phone/notes.md"));
}
