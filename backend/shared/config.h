#pragma once
// The configuration layer: the project root under which every data file
// lives, the fixed paths below it, the optional `.env` loader (which never
// overrides the environment), the data folders created at start, and the
// numeric tunables read afresh at every call (settings first, then the
// environment, then the default; clamped to their ranges). Model names come
// with their endpoint (ai/model_clients.h).
// Start-up order (main): resolve roots -> ProjectPaths -> load_env_file ->
// settings service -> create_data_folders -> Configuration.
// Thread-safe: ProjectPaths is an immutable value; Configuration keeps no
// state of its own and may be called from any thread.
#include <filesystem>
#include <string>
#include <vector>

#include "backend/shared/core/environment.h"
#include "backend/shared/file_system.h"
#include "backend/shared/settings/settings_lookup.h"

namespace quorvane {

inline constexpr const char* ENV_PROJECT_ROOT = "QUORVANE_PROJECT_ROOT";
inline constexpr const char* ENV_API_HOST = "QUORVANE_API_HOST";
inline constexpr const char* ENV_API_PORT = "QUORVANE_API_PORT";
inline constexpr const char* ENV_API_RELOAD = "QUORVANE_API_RELOAD";
inline constexpr const char* ENV_API_BASE_URL = "QUORVANE_API_BASE_URL";
inline constexpr const char* ENV_API_TOKEN = "QUORVANE_API_TOKEN";
inline constexpr const char* ENV_INSTANCE_ID = "QUORVANE_INSTANCE_ID";

// Default request headers of every request to a model endpoint.
inline constexpr const char* SPOOF_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
inline constexpr const char* SPOOF_ACCEPT = "application/json";

struct ProjectPaths {
  std::filesystem::path source_root;
  std::filesystem::path project_root;
  std::filesystem::path env_path;                  // .env
  std::filesystem::path config_path;               // config.json
  std::filesystem::path legacy_icon_config_path;   // output/icon_workbench/config.json
  std::filesystem::path output_dir;                // output
  std::filesystem::path sessions_dir;              // output/sessions
  std::filesystem::path history_dir;               // output/history
  std::filesystem::path execution_log_dir;         // output/history/executions
  std::filesystem::path latest_by_directory_path;  // output/history/latest_by_directory.json
  std::filesystem::path runtime_dir;               // output/runtime
  std::filesystem::path backend_runtime_path;      // output/runtime/backend.json
  std::filesystem::path backend_lock_path;         // output/runtime/backend.lock
  std::filesystem::path backend_log_dir;           // logs/backend
  std::filesystem::path runtime_log_path;          // logs/backend/runtime.log
  std::filesystem::path debug_log_path;            // logs/backend/debug.jsonl
  std::filesystem::path icon_workbench_dir;        // output/icon_workbench

  static ProjectPaths under(const std::filesystem::path& source_root, const std::filesystem::path& project_root);
  // The folders created at start, parents first.
  std::vector<std::filesystem::path> folders_created_at_start() const;
};

// The service's installation folder: the source tree it was built from when
// that still exists, else the folder above the program's own folder.
std::filesystem::path resolve_source_root();
// QUORVANE_PROJECT_ROOT (trimmed; "~" expanded; absolute; links resolved;
// need not exist) when non-blank, else the source root.
std::filesystem::path resolve_project_root(const Environment& env, const std::filesystem::path& source_root);
// Loads KEY=VALUE lines into `env` where the variable is absent (even an
// empty variable counts as present; the first of repeated keys wins).
// A missing file loads nothing; a file that is not UTF-8 throws
// ServiceError(InvalidInput, "ENV_FILE_NOT_UTF8").
void load_env_file(const std::filesystem::path& path, Environment& env, const FileSystem& fs);
// Creates every folder of folders_created_at_start(); existing ones are fine.
void create_data_folders(const ProjectPaths& paths, FileSystem& fs);

// A whole-number tunable: a decimal integer (surrounding spaces allowed),
// anything else gives the default; then clamped to [min, max].
struct IntTunable {
  const char* name;
  long long fallback;
  long long min;
  long long max;
};
struct FractionTunable {
  const char* name;
  double fallback;
  double min;
  double max;
};

inline constexpr IntTunable TEXT_REQUEST_READ_TIMEOUT_SECONDS{"QUORVANE_TEXT_REQUEST_READ_TIMEOUT_SECONDS", 300, 30,
                                                              1800};
inline constexpr IntTunable TEXT_STREAM_MAX_SECONDS{"QUORVANE_TEXT_STREAM_MAX_SECONDS", 900, 60, 3600};
inline constexpr IntTunable SCAN_BATCH_SIZE{"QUORVANE_SCAN_BATCH_SIZE", 100, 30, 200};
inline constexpr IntTunable SCAN_WORKERS{"QUORVANE_SCAN_WORKERS", 5, 1, 8};
inline constexpr FractionTunable SCAN_FAILED_RETRY_ABORT_RATIO{"QUORVANE_SCAN_FAILED_RETRY_ABORT_RATIO", 0.5, 0.1, 1.0};

class Configuration {
 public:
  // `settings` may be null (tests, or before the settings service exists):
  // then the environment and the defaults decide.
  Configuration(const Environment& env, const SettingsLookup* settings) : env_(env), settings_(settings) {}

  long long read(const IntTunable& t) const;
  double read(const FractionTunable& t) const;

  long long text_request_read_timeout_seconds() const { return read(TEXT_REQUEST_READ_TIMEOUT_SECONDS); }
  long long text_stream_max_seconds() const { return read(TEXT_STREAM_MAX_SECONDS); }
  long long scan_batch_target_size() const { return read(SCAN_BATCH_SIZE); }
  long long scan_worker_count() const { return read(SCAN_WORKERS); }
  double scan_failed_retry_abort_ratio() const { return read(SCAN_FAILED_RETRY_ABORT_RATIO); }

  // DEBUG_MODE from the settings: a boolean as is, null off, otherwise on
  // when its text, trimmed and lower-cased, is 1/on/yes/true.
  bool debug_mode_enabled() const;

  const Environment& environment() const { return env_; }
  const SettingsLookup* settings() const { return settings_; }

 private:
  const Environment& env_;
  const SettingsLookup* settings_;
};

}  // namespace quorvane
