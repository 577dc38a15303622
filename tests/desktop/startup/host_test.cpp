// Serving the embedded assets, one instance per user, bringing the window
// forward, the page-load hook's origin rule and notification bodies.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "desktop/src/assets/asset_catalog.h"
#include "desktop/src/commands/notifications.h"
#include "desktop/src/startup/single_instance.h"
#include "desktop/src/startup/startup.h"
#include "tests/desktop/support/fake_platform.h"
#include "tests/support/wait.h"

namespace qd = quorvane::desktop;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Blob {
  std::string key, raw, packed;
};

std::vector<Blob> blobs(std::vector<std::pair<std::string, std::string>> files) {
  std::sort(files.begin(), files.end());
  std::vector<Blob> out;
  for (auto& [key, raw] : files) {
    size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
    std::string packed(size, '\0');
    BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, raw.size(), reinterpret_cast<const uint8_t*>(raw.data()), &size,
                          reinterpret_cast<uint8_t*>(packed.data()));
    packed.resize(size);
    out.push_back({key, raw, packed});
  }
  return out;
}

}  // namespace

TEST(Assets, ServesByPathWithFallbacksAndTypes) {
  auto files = blobs({{"/index.html", "launcher"},
                      {"/404.html", "missing"},
                      {"/workspace/plan.html", "plan page"},
                      {"/workspace/plan.txt", "plan payload"},
                      {"/history.html", "history"},
                      {"/settings/index.html", "settings"},
                      {"/_next/app.js", "js"},
                      {"/style.css", "css"},
                      {"/icon.png", std::string("\x89PNG\0bytes", 10)},
                      {"/template-covers/3d_clay.webp", "webp"},
                      {"/screenshots/扫描.png", "scan shot"}});
  std::vector<qd::AssetEntry> entries;
  for (const auto& b : files)
    entries.push_back({b.key, reinterpret_cast<const unsigned char*>(b.packed.data()), b.packed.size(), b.raw.size()});
  qd::AssetCatalog catalog(entries);

  struct Case {
    const char* path;
    const char* body;
    const char* type;
  } cases[] = {{"/", "launcher", "text/html"},
               {"", "launcher", "text/html"},
               {"/index.html", "launcher", "text/html"},
               {"/workspace/plan", "plan page", "text/html"},
               {"/workspace/plan.txt", "plan payload", "text/plain"},
               {"/history", "history", "text/html"},
               {"/settings", "settings", "text/html"},
               {"/does-not-exist", "launcher", "text/html"},
               {"/workspace/other-view", "launcher", "text/html"},
               {"/404", "missing", "text/html"},
               {"/_next/app.js", "js", "text/javascript"},
               {"/style.css", "css", "text/css"},
               {"/template-covers/3d_clay.webp", "webp", "image/webp"},
               {"/screenshots/%E6%89%AB%E6%8F%8F.png", "scan shot", "image/png"},
               {"/%FF%zz", "launcher", "text/html"}};
  for (const auto& c : cases) {
    auto served = catalog.serve(c.path);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->body, c.body) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
  }
  EXPECT_EQ(catalog.serve("/icon.png")->body, std::string("\x89PNG\0bytes", 10));
  EXPECT_EQ(qd::decode_request_path("/a%20b%E6%89%AB%FF"), "/a b扫\xEF\xBF\xBD");
  qd::AssetCatalog empty({});
  EXPECT_FALSE(empty.serve("/"));
}

TEST(SingleInstance, ASecondStartAsksTheFirstToShow) {
  fs::path dir = fs::temp_directory_path() / ("qd-instance-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  {
    qd::SingleInstance first(dir);
    ASSERT_EQ(first.role(), qd::SingleInstance::Role::Primary);
    ASSERT_GE(first.listen_fd(), 0);
    qd::SingleInstance second(dir);
    EXPECT_EQ(second.role(), qd::SingleInstance::Role::Secondary);
    EXPECT_TRUE(second.ask_primary_to_show(quorvane::testing::kHangGuard));
    EXPECT_TRUE(quorvane::testing::eventually([&] { return first.accept_request(); }));
  }
  // The first ended: the next start is the running instance again.
  qd::SingleInstance again(dir);
  EXPECT_EQ(again.role(), qd::SingleInstance::Role::Primary);
  EXPECT_EQ(qd::instance_dir("/run/user/5", "/data"), fs::path("/run/user/5/com.quorvane.desktop"));
  EXPECT_EQ(qd::instance_dir("", "/data"), fs::path("/data"));
  fs::remove_all(dir);
}

TEST(FocusMainWindow, RestoresOnlyAMinimisedWindow) {
  qd::testing::FakePlatform minimised;
  minimised.minimized = true;
  qd::focus_main_window(minimised);
  EXPECT_EQ(minimised.calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
  qd::testing::FakePlatform visible;
  visible.minimized = std::nullopt;  // a failed query counts as not minimised
  qd::focus_main_window(visible);
  EXPECT_EQ(visible.calls, (std::vector<std::string>{"show", "focus"}));
  qd::testing::FakePlatform none;
  none.window = false;
  qd::focus_main_window(none);
  EXPECT_TRUE(none.calls.empty());
}

TEST(PageLoad, ReinjectsOnlyIntoOwnPagesOnceStored) {
  qd::DesktopState state("/data", std::nullopt);
  qd::testing::FakePlatform platform;
  qd::reinject_runtime_script(state, platform, "quorvane://localhost/index.html");
  EXPECT_TRUE(platform.evaluated.empty());
  state.set_runtime_script("script();");
  qd::reinject_runtime_script(state, platform, "quorvane://localhost/history");
  qd::reinject_runtime_script(state, platform, "https://example.com/");
  EXPECT_EQ(platform.evaluated, std::vector<std::string>{"script();"});
}

TEST(Notifications, BodiesShowAsWrittenOnServersThatReadMarkup) {
  EXPECT_EQ(qd::notification_body("已整理 A & <B> 的 \"3\" 项 'x'", true),
            "已整理 A &amp; &lt;B&gt; 的 &quot;3&quot; 项 &apos;x&apos;");
  EXPECT_EQ(qd::notification_body("<b>A & B</b>", false), "<b>A & B</b>");
  EXPECT_EQ(qd::notification_body("", true), "");
}
