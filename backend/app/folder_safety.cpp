/*
 * Decides whether a folder may serve as a destination and names the reason when it may not. The
 * constructor turns the system folders, the Windows folders named by the environment and the
 * project root into comparison keys once; each check then resolves the given text and compares its
 * key with them. unsafe_destination_reason returns a code, empty when nothing objects, and
 * ensure_safe_destination throws that code as an invalid input error.
 */
#include "backend/app/folder_safety.h"

#include <algorithm>

#include "backend/app/path_keys.h"
#include "backend/shared/errors.h"

namespace quorvane {

namespace {

const char* const kPosixSystemFolders[] = {"/bin",  "/boot", "/dev",  "/etc", "/lib",
                                           "/lib32", "/lib64", "/libx32", "/proc", "/run",
                                           "/sbin", "/sys",  "/usr",  "/var"};

// Both arguments are folder keys. The slash test stops a shared prefix from matching: with parent
// "/usr", "/usr/local" is inside but "/usrdata" is not. An empty key matches nothing, so an empty
// project key refuses no folder.
bool is_same_or_inside(const std::string& key, const std::string& parent) {
  if (key.empty() || parent.empty()) return false;
  if (key == parent) return true;
  if (parent == "/") return key.front() == '/';
  return key.size() > parent.size() && key.compare(0, parent.size(), parent) == 0 &&
         key[parent.size()] == '/';
}

std::string trimmed(const std::string& text) {
  auto b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

}  // namespace

FolderSafety::FolderSafety(const Environment& env, std::filesystem::path project_root)
    : home_(env.get_or("HOME", "")) {
  if (!project_root.empty()) project_key_ = folder_key(project_root.string(), home_);
  for (const char* folder : kPosixSystemFolders) protected_keys_.push_back(folder_key(folder, home_));
  for (const char* name : {"SystemRoot", "windir", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432"}) {
    // On POSIX a value such as "C:\Windows" is not absolute and is skipped.
    auto value = trimmed(env.get_or(name, ""));
    if (!value.empty() && is_absolute_folder_text(value)) protected_keys_.push_back(folder_key(value, home_));
  }
  auto profile = trimmed(env.get_or("USERPROFILE", ""));
  if (!profile.empty() && is_absolute_folder_text(profile)) {
    protected_keys_.push_back(folder_key(profile + "/AppData", home_));
  }
}

std::string FolderSafety::unsafe_destination_reason(const std::string& folder) const {
  std::string text = trimmed(folder);
  if (text.empty()) return {};
  if (!is_absolute_folder_text(text) && text.front() != '~') return "TARGET_PATH_RELATIVE";
  std::filesystem::path resolved = resolve_folder(text, home_);
  if (resolved == resolved.parent_path() || resolved.relative_path().empty()) return "TARGET_PATH_DRIVE_ROOT";
  std::string key = folder_key(text, home_);
  if (std::any_of(protected_keys_.begin(), protected_keys_.end(),
                  [&](const std::string& p) { return is_same_or_inside(key, p); })) {
    return "TARGET_PATH_SYSTEM_PROTECTED";
  }
  // Both directions count: with the project in /home/a/app, both /home/a/app/out and /home/a are
  // refused.
  if (is_same_or_inside(key, project_key_) || is_same_or_inside(project_key_, key)) {
    return "TARGET_PATH_PROJECT_ROOT";
  }
  return {};
}

void FolderSafety::ensure_safe_destination(const std::string& folder) const {
  auto reason = unsafe_destination_reason(folder);
  if (!reason.empty()) throw invalid_input(reason, trimmed(folder));
}

}  // namespace quorvane
