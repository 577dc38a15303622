/*
 * Checks how the program finds its settings: from an env file, the process environment and a
 * settings store, down to typed and clamped values. Each test builds its own ProcessEnvironment
 * from a map, so results do not depend on the machine's variables. Configuration asks the settings
 * store first, then the environment, then uses the built-in default, and does so again at each
 * call. The path tests cover the project root and the folder layout derived from it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backend/shared/config.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

TEST(EnvFile, NeverOverridesAndFirstLineWins) {
  testing::TempDir tmp;
  // Each line is one parsing rule: only the first "=" separates key from value, spaces around both
  // are dropped, and quotes are stripped, even nested ones as in BOTH. Lines without "=" or
  // without a key are skipped.
  auto path = tmp.write(".env",
                        "# comment\n"
                        "QUOTED=\"hello world\"\n"
                        "SINGLE='x'\n"
                        "  SPACED =  v  \n"
                        "EQUALS=a=b=c\n"
                        "NOEQ\n"
                        "=nokey\n"
                        "PRESENT=from-file\n"
                        "EMPTY_PRESENT=from-file\n"
                        "DUP=first\n"
                        "DUP=second\n"
                        "BOTH=\"'mixed'\"\n"
                        "UTF8=分类\n");
  // EMPTY_PRESENT is set, but to nothing. It must still be treated as present, so the file's value
  // may not replace it.
  ProcessEnvironment env(Vars{{"PRESENT", "from-env"}, {"EMPTY_PRESENT", ""}});
  RealFileSystem fs;
  load_env_file(path, env, fs);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"QUOTED", "hello world"}, {"SINGLE", "x"},  {"SPACED", "v"},   {"EQUALS", "a=b=c"}, {"PRESENT", "from-env"},
      {"EMPTY_PRESENT", ""},     {"DUP", "first"}, {"BOTH", "mixed"}, {"UTF8", "分类"}};
  for (const auto& [k, v] : expected) EXPECT_EQ(env.get(k), v) << k;
  EXPECT_FALSE(env.get("NOEQ"));
  EXPECT_FALSE(env.get(""));
  // The count catches stray entries that the lookups by name would miss, such as a key made from
  // the comment line.
  EXPECT_EQ(env.all().size(), expected.size());
}

TEST(EnvFile, MissingLoadsNothingAndBadUtf8Stops) {
  testing::TempDir tmp;
  ProcessEnvironment env(std::map<std::string, std::string>{});
  RealFileSystem fs;
  // No .env was written, so this is the ordinary case of a project without one: no exception and
  // no change.
  load_env_file(tmp / ".env", env, fs);
  EXPECT_TRUE(env.all().empty());
  // The bytes FF and FE never occur in valid UTF-8. The file is refused with its own error code
  // instead of being loaded with damaged values.
  auto bad = tmp.write("bad.env", "A=\xff\xfe\n");
  try {
    load_env_file(bad, env, fs);
    FAIL() << "expected a refusal";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.code(), "ENV_FILE_NOT_UTF8");
  }
}

TEST(ProjectRoot, EnvironmentRules) {
  RealFileSystem fs;
  const fs::path source = "/opt/quorvane";
  // Resolves the root with nothing but the given value in the environment; nullopt leaves the
  // variable unset, which differs from setting it to blanks even though both end at the source
  // folder.
  auto root_for = [&](std::optional<std::string> value) {
    std::map<std::string, std::string> vars;
    if (value) vars[ENV_PROJECT_ROOT] = *value;
    ProcessEnvironment env(vars);
    return resolve_project_root(env, source);
  };
  EXPECT_EQ(root_for(std::nullopt), source);
  EXPECT_EQ(root_for("   "), source);
  EXPECT_EQ(root_for("~/data"), user_home_dir() / "data");
  // Trimmed first, then taken relative to the current directory of the process, not to the source
  // folder.
  EXPECT_EQ(root_for(" rel/dir "), fs::current_path() / "rel/dir");
  testing::TempDir tmp;
  fs::create_directories(tmp / "real");
  fs::create_symlink(tmp / "real", tmp / "link");
  // Links are resolved, so one project reached by two paths has a single root.
  EXPECT_EQ(root_for((tmp / "link").string()), tmp / "real");
}

TEST(ProjectPaths, LayoutAndCreatedFolders) {
  testing::TempDir tmp;
  auto p = ProjectPaths::under("/src", tmp.path());
  EXPECT_EQ(p.backend_runtime_path, tmp / "output/runtime/backend.json");
  EXPECT_EQ(p.sessions_dir, tmp / "output/sessions");
  EXPECT_EQ(p.runtime_log_path, tmp / "logs/backend/runtime.log");
  EXPECT_EQ(p.latest_by_directory_path, tmp / "output/history/latest_by_directory.json");
  RealFileSystem fs;
  create_data_folders(p, fs);
  // Runs at each start in effect, so a second call on a complete tree must not throw.
  create_data_folders(p, fs);  // existing folders are fine
  for (const char* dir : {"output/sessions", "output/history/executions", "output/runtime", "logs/backend"})
    EXPECT_TRUE(fs::is_directory(tmp / dir)) << dir;
  // Only folders are made; the config file's absence stays visible to whoever looks for it.
  EXPECT_FALSE(fs::exists(p.config_path));
}

// An in-memory settings store. Configuration keeps a pointer to it, so a test can change values
// between calls and see the effect at once.
class FakeSettings : public SettingsLookup {
 public:
  Json values = Json::object();
  Json get(const std::string& key, const Json& fallback) const override {
    return values.contains(key) ? values[key] : fallback;
  }
};

TEST(Tunables, ConvertAndClamp) {
  struct Case {
    const char* value;  // nullptr: unset
    long long workers;
  };
  // The range is 1 to 8 and the default 5. Numbers outside it are clamped (12 gives 8, -2 gives
  // 1), while text that is no whole number gives the default. The last row has twenty digits, too
  // many for a 64-bit integer, so it counts as unreadable and gives 5 rather than 8.
  const std::vector<Case> worker_cases = {{"12", 8}, {"0", 1},     {"abc", 5}, {"4.5", 5}, {" 3 ", 3},
                                          {"", 5},   {nullptr, 5}, {"-2", 1},  {"+7", 7},  {"99999999999999999999", 5}};
  for (const auto& c : worker_cases) {
    std::map<std::string, std::string> vars;
    if (c.value) vars[SCAN_WORKERS.name] = c.value;
    ProcessEnvironment env(vars);
    Configuration config(env, nullptr);
    EXPECT_EQ(config.scan_worker_count(), c.workers) << (c.value ? c.value : "(unset)");
  }
  struct RatioCase {
    const char* value;
    double ratio;
  };
  // Clamped to 0.1 to 1.0 with default 0.5. "nan" parses as a floating-point number but compares
  // false with both bounds, so it needs its own rule and takes the default.
  for (const auto& c :
       std::vector<RatioCase>{{"0.05", 0.1}, {"2", 1.0}, {"0.3", 0.3}, {"x", 0.5}, {"nan", 0.5}, {" 0.25 ", 0.25}}) {
    ProcessEnvironment env(Vars{{SCAN_FAILED_RETRY_ABORT_RATIO.name, c.value}});
    EXPECT_DOUBLE_EQ(Configuration(env, nullptr).scan_failed_retry_abort_ratio(), c.ratio) << c.value;
  }
  ProcessEnvironment empty(std::map<std::string, std::string>{});
  Configuration defaults(empty, nullptr);
  EXPECT_EQ(defaults.text_request_read_timeout_seconds(), 300);
  EXPECT_EQ(defaults.text_stream_max_seconds(), 900);
  EXPECT_EQ(defaults.scan_batch_target_size(), 100);
  // One value below its lower bound and one above its upper bound: 10 becomes 60 and 500 becomes
  // 200.
  ProcessEnvironment big(Vars{{TEXT_STREAM_MAX_SECONDS.name, "10"}, {SCAN_BATCH_SIZE.name, "500"}});
  Configuration clamped(big, nullptr);
  EXPECT_EQ(clamped.text_stream_max_seconds(), 60);
  EXPECT_EQ(clamped.scan_batch_target_size(), 200);
}

TEST(Tunables, SettingsFirstThenEnvironment) {
  // Given as text here and as a JSON number in the settings below; both forms must convert.
  ProcessEnvironment env(Vars{{SCAN_WORKERS.name, "3"}});
  FakeSettings settings;
  Configuration config(env, &settings);
  EXPECT_EQ(config.scan_worker_count(), 3);  // the settings lack the key: the environment decides
  settings.values[SCAN_WORKERS.name] = 7;
  EXPECT_EQ(config.scan_worker_count(), 7);  // read afresh at every call
}

TEST(DebugMode, ReadThroughSettings) {
  ProcessEnvironment env(std::map<std::string, std::string>{});
  FakeSettings settings;
  Configuration config(env, &settings);

  struct Case {
    Json value;
    bool on;
  };
  // The settings may hold booleans, numbers, text or null. Text is trimmed and compared without
  // regard to case against a fixed set of words, so "enabled" is off although it reads like a yes.
  for (const auto& c : std::vector<Case>{{true, true},
                                         {false, false},
                                         {nullptr, false},
                                         {" Yes ", true},
                                         {"enabled", false},
                                         {"1", true},
                                         {"ON", true},
                                         {1, true},
                                         {0, false}}) {
    settings.values["DEBUG_MODE"] = c.value;
    EXPECT_EQ(config.debug_mode_enabled(), c.on) << c.value.dump();
  }
}

}  // namespace
}  // namespace quorvane
