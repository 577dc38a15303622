/*
 * Keeps the test settings in one static object, which configure fills from the environment and the
 * other functions read. Before configure runs they find the defaults: no paths, no hold and an
 * empty dialog table. After it, the only state that changes is the count of dialog answers already
 * given. The command builders return handlers that look up the settings or call the platform hooks
 * when the command runs, and report bad arguments by throwing CommandFailure.
 */
#include "desktop/testing/test_mode.h"

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "backend/shared/core/json_parse.h"
#include "desktop/src/common/host_error.h"

namespace quorvane::desktop::test_mode {

namespace {

struct Settings {
  std::optional<std::string> resource_dir, page_script, shell_log, results, connect_to, ca_file;
  bool hold = false;
  Json dialogs = Json::object();
  // Index of the next answer for each dialog kind.
  std::map<std::string, size_t> used;
};

Settings& settings() {
  static Settings s;
  return s;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace

void configure(const Environment& env) {
  auto& s = settings();
  s.resource_dir = env.get("QUORVANE_TEST_RESOURCE_DIR");
  if (auto p = env.get("QUORVANE_TEST_PAGE_SCRIPT")) s.page_script = read_file(*p);
  s.shell_log = env.get("QUORVANE_TEST_SHELL_LOG");
  s.results = env.get("QUORVANE_TEST_RESULTS");
  // Only the variable's presence counts, so a value of 0 holds the host too.
  s.hold = env.get("QUORVANE_TEST_HOLD").has_value();
  s.connect_to = env.get("QUORVANE_TEST_SEGMENTATION_CONNECT_TO");
  s.ca_file = env.get("QUORVANE_TEST_SEGMENTATION_CA");
  if (auto d = env.get("QUORVANE_TEST_DIALOGS")) s.dialogs = parse_json_or_discarded(read_file(*d));
}

std::optional<std::filesystem::path> resource_dir() {
  if (settings().resource_dir) return std::filesystem::path(*settings().resource_dir);
  return std::nullopt;
}

std::optional<std::string> page_script() { return settings().page_script; }

Json next_dialog_answer(const std::string& kind) {
  auto& s = settings();
  // Also covers a dialogs file whose content did not parse to an object.
  if (!s.dialogs.is_object() || !s.dialogs.contains(kind) || !s.dialogs[kind].is_array()) return nullptr;
  // A new kind starts at 0, and the reference makes the increment below last. With two answers the
  // calls give entry 0, entry 1, then null.
  size_t& i = s.used[kind];
  if (i >= s.dialogs[kind].size()) return nullptr;
  return s.dialogs[kind][i++];
}

void adjust_removal_http(HttpClientOptions& options) {
  const auto& s = settings();
  if (s.connect_to) {
    std::stringstream entries(*s.connect_to);
    // Empty entries are skipped: "a,,b" adds a and b to the options already there.
    for (std::string entry; std::getline(entries, entry, ',');)
      if (!entry.empty()) options.connect_to.push_back(entry);
  }
  if (s.ca_file) options.ca_file = *s.ca_file;
}

void record_shell_request(const std::string& line) {
  if (settings().shell_log) std::ofstream(*settings().shell_log, std::ios::app) << line << "\n";
}

CommandDef finish_command(std::function<void()> quit) {
  return {"test_finish", {{"results", ArgType::Text}}, false, [quit](const std::vector<Json>& v) -> Json {
            if (settings().results) {
              // Written beside, then renamed: a reader never sees half a file.
              std::string tmp = *settings().results + ".tmp";
              std::ofstream(tmp, std::ios::binary) << v[0].get<std::string>();
              std::filesystem::rename(tmp, *settings().results);
            }
            if (!settings().hold) quit();
            return nullptr;
          }};
}

std::vector<CommandDef> window_commands(WindowHooks hooks) {
  auto resize = [hooks](const std::vector<Json>& v) -> Json {
    const std::string size = v[0].get<std::string>();
    int width = 0, height = 0;
    char x = 0;
    std::istringstream in(size);
    // "1440x720" reads as 1440, 'x' and 720; a zero or negative side is refused before the hook is
    // called.
    if (!(in >> width >> x >> height) || x != 'x' || width <= 0 || height <= 0)
      throw CommandFailure("test_window_size: not a size: " + size);
    hooks.resize(width, height);
    return nullptr;
  };
  auto snapshot = [hooks](const std::vector<Json>& v) -> Json {
    std::string error = hooks.snapshot(v[0].get<std::string>());
    if (!error.empty()) throw CommandFailure("test_snapshot: " + error);
    return nullptr;
  };
  auto pointer = [hooks](const std::vector<Json>& v) -> Json {
    const std::string action = v[0].get<std::string>();
    std::string verb;
    // Both coordinates start outside the valid range; 0 is the smallest one accepted.
    int x = -1, y = -1;
    std::istringstream in(action);
    if (!(in >> verb >> x >> y) || (verb != "move" && verb != "click") || x < 0 || y < 0)
      throw CommandFailure("test_pointer: not an action: " + action);
    std::string error = hooks.pointer(x, y, verb == "click");
    if (!error.empty()) throw CommandFailure("test_pointer: " + error);
    return nullptr;
  };
  // The flag after the arguments puts snapshot and pointer on the task pool, while resize stays
  // off it. Each handler holds its own copy of the hooks, so the table may outlive the argument.
  return {{"test_window_size", {{"size", ArgType::Text}}, false, resize},
          {"test_snapshot", {{"path", ArgType::Text}}, true, snapshot},
          {"test_pointer", {{"action", ArgType::Text}}, true, pointer}};
}

}  // namespace quorvane::desktop::test_mode
