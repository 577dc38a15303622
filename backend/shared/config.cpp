/*
 * Works out where the program's files live and reads its tunables. The roots are resolved first
 * and every data path is derived from the project root; the .env loader then fills gaps in the
 * environment, and the data folders are made from the derived paths. Each tunable is looked up at
 * the time of the call, converted leniently, replaced by its default when it cannot be read, and
 * clamped to its range, so callers get a usable number whatever was configured.
 */
#include "backend/shared/config.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "backend/shared/built_from.h"
#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"

namespace quorvane {

namespace fs = std::filesystem;

// Only joins paths and touches no disk. Later fields build on earlier ones, so output_dir,
// history_dir, runtime_dir and the like must be set before the paths below them.
ProjectPaths ProjectPaths::under(const fs::path& source_root, const fs::path& project_root) {
  ProjectPaths p;
  p.source_root = source_root;
  p.project_root = project_root;
  p.env_path = project_root / ".env";
  p.config_path = project_root / "config.json";
  p.output_dir = project_root / "output";
  p.icon_workbench_dir = p.output_dir / "icon_workbench";
  p.legacy_icon_config_path = p.icon_workbench_dir / "config.json";
  p.sessions_dir = p.output_dir / "sessions";
  p.history_dir = p.output_dir / "history";
  p.execution_log_dir = p.history_dir / "executions";
  p.latest_by_directory_path = p.history_dir / "latest_by_directory.json";
  p.runtime_dir = p.output_dir / "runtime";
  p.backend_runtime_path = p.runtime_dir / "backend.json";
  p.backend_lock_path = p.runtime_dir / "backend.lock";
  p.backend_log_dir = project_root / "logs" / "backend";
  p.runtime_log_path = p.backend_log_dir / "runtime.log";
  p.debug_log_path = p.backend_log_dir / "debug.jsonl";
  return p;
}

std::vector<fs::path> ProjectPaths::folders_created_at_start() const {
  return {output_dir, sessions_dir, history_dir, execution_log_dir, runtime_dir, backend_log_dir};
}

fs::path resolve_source_root() {
  std::error_code ec;
  fs::path built_from(built_source_dir());
  if (fs::is_directory(built_from / "backend", ec)) return built_from;
  // The error code form keeps a failed read from throwing; success clears what the folder test
  // left in `ec`. A program at /opt/app/bin/server gives /opt/app.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) return exe.parent_path().parent_path();
  return fs::current_path();
}

fs::path resolve_project_root(const Environment& env, const fs::path& source_root) {
  std::string raw = trim(env.get_or(ENV_PROJECT_ROOT, ""));
  if (raw.empty()) return source_root;
  fs::path p;
  // Only "~" alone and "~/..." mean the home folder; "~name" is taken as an ordinary path.
  if (raw == "~") {
    p = user_home_dir();
  } else if (raw.starts_with("~/")) {
    p = user_home_dir() / raw.substr(2);
  } else {
    p = raw;
  }
  return resolve_loose(p);
}

void load_env_file(const fs::path& path, Environment& env, const FileSystem& fs) {
  if (!fs.status(path).is_regular_file) return;
  std::string content = fs.read_file(path);
  if (!is_valid_utf8(content)) throw invalid_input("ENV_FILE_NOT_UTF8", path.string());
  // A byte order mark would otherwise become part of the first key.
  if (content.starts_with("\xEF\xBB\xBF")) content.erase(0, 3);
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first "=", so a value may contain more of them: KEY = "a=b" gives KEY and a=b.
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    auto strip = [&](char q) {
      std::size_t b = 0, e = value.size();
      while (b < e && value[b] == q) ++b;
      while (e > b && value[e - 1] == q) --e;
      value = value.substr(b, e - b);
    };
    // Strips whole runs of quotes at either end, paired or not, double ones first: "'x'" becomes
    // x, but '"x"' keeps its double quotes. Spaces inside the quotes stay, since trimming came
    // earlier.
    strip('"');
    strip('\'');
    // Variables set by earlier lines count as present too, which is why the first of repeated keys
    // wins.
    if (key.empty() || env.get(key).has_value()) continue;
    env.set(key, value);
  }
}

void create_data_folders(const ProjectPaths& paths, FileSystem& fs) {
  for (const auto& dir : paths.folders_created_at_start()) fs.create_directories(dir);
}

namespace {

// Settings first, then the environment variable, then nothing.
Json lookup(const Environment& env, const SettingsLookup* settings, const std::string& name) {
  auto from_env = env.get(name);
  Json fallback = from_env ? Json(*from_env) : Json(nullptr);
  if (!settings) return fallback;
  return settings->get(name, fallback);
}

// JSON fractions are cut towards zero (99.9 gives 99), but the text "99.9" is refused because the
// whole string must be an integer. A number too large for long long is refused as well.
std::optional<long long> to_whole(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (!v.is_string()) return std::nullopt;
  std::string s = trim(v.get<std::string>());
  // from_chars does not accept a leading plus sign.
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  long long out = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return out;
}

std::optional<double> to_fraction(const Json& v) {
  double d;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    std::string s = trim(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // strtod reads "nan" and "inf" as numbers; a NaN would pass through std::clamp unchanged.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

long long Configuration::read(const IntTunable& t) const {
  // For SCAN_WORKERS, "20" is clamped to 8, while "abc" falls back to 5.
  long long v = to_whole(lookup(env_, settings_, t.name)).value_or(t.fallback);
  return std::clamp(v, t.min, t.max);
}

double Configuration::read(const FractionTunable& t) const {
  double v = to_fraction(lookup(env_, settings_, t.name)).value_or(t.fallback);
  return std::clamp(v, t.min, t.max);
}

bool Configuration::debug_mode_enabled() const {
  Json v = lookup(env_, settings_, "DEBUG_MODE");
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_null()) return false;
  // Numbers are compared by their JSON text, so 1 turns debug mode on and 1.0 does not.
  std::string text = v.is_string() ? v.get<std::string>() : v.dump();
  text = to_lower_ascii(trim(text));
  return text == "1" || text == "on" || text == "yes" || text == "true";
}

}  // namespace quorvane
