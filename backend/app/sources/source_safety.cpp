#include "backend/app/sources/source_safety.h"

#include "backend/shared/core/text.h"
#include "backend/shared/path_utils.h"

namespace quorvane {
namespace fs = std::filesystem;

namespace {

std::string key_of_setting(const Environment& env, const char* name) {
  const std::string value = trim(env.get_or(name, ""));
  return value.empty() ? std::string() : canonical_target_dir(value);
}

}  // namespace

SourceSafety::SourceSafety(const Environment& env, const FileSystem& fs, fs::path working_dir)
    : fs_(fs),
      working_dir_(std::move(working_dir)), working_key_(canonical_target_dir(working_dir_.string())) {
  for (const char* name : {"SystemRoot", "windir", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
    if (std::string key = key_of_setting(env, name); !key.empty()) protected_keys_.push_back(key);
  }
  if (std::string profile = trim(env.get_or("USERPROFILE", "")); !profile.empty()) {
    protected_keys_.push_back(canonical_target_dir((fs::path(profile) / "AppData").string()));
  }
}

std::optional<std::string> SourceSafety::unsafe_source_path_reason(const std::string& path,
                                                                   const std::string& source_type) const {
  const std::string text = trim(path);
  if (text.empty()) return "SOURCE_PATH_EMPTY";
  const std::string key = canonical_target_dir(text);
  if (key.empty()) return "SOURCE_PATH_EMPTY";
  const fs::path resolved(key);
  if (resolved == resolved.parent_path()) return "SOURCE_PATH_DRIVE_ROOT";
  if (source_type == "directory") {
    const FileStatus source = fs_.status(resolved);
    const FileStatus working = fs_.status(working_dir_);
    const bool same = source.exists && working.exists && source.device == working.device &&
                      source.inode == working.inode;
    if (same || key == working_key_) return "SOURCE_PATH_PROJECT_ROOT";
  }
  for (const auto& base : protected_keys_)
    if (key_is_inside(base, key)) return "SOURCE_PATH_SYSTEM_PROTECTED";
  return std::nullopt;
}

}  // namespace quorvane
