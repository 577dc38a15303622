#pragma once
// A folder shell for the host's unit tests: keeps what each attribute call
// left per path, the custom icons (a store the test can switch off), and
// every call as a line.
// Thread-safe: every member locks.
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop/src/icon_apply/folder_shell.h"

namespace quorvane::desktop::testing {

class RecordedFolderShell final : public FolderShell {
 public:
  ProgramRun run_attrib_program(const std::vector<std::string>& args) override {
    std::string line = "attrib";
    for (const auto& a : args) line += " " + a;
    std::lock_guard lock(mutex_);
    if (!args.empty()) {
      auto& flags = attributes_[args.back()];
      for (size_t i = 0; i + 1 < args.size(); ++i) {
        const std::string& flag = args[i];
        if (flag.size() != 2) continue;
        if (flag[0] == '+')
          flags.insert(flag[1]);
        else if (flag[0] == '-')
          flags.erase(flag[1]);
      }
      if (flags.empty()) attributes_.erase(args.back());
    }
    calls_.push_back(line);
    return {};
  }

  void refresh_icon_cache(const std::filesystem::path& folder) override {
    std::lock_guard lock(mutex_);
    ++refreshes_;
    calls_.push_back("refresh " + folder.string());
  }

  CustomIcon read_custom_icon(const std::filesystem::path& folder) override {
    std::lock_guard lock(mutex_);
    if (!available_) return {};
    auto it = icons_.find(folder.string());
    return {true, it == icons_.end() ? std::nullopt : std::optional<std::string>(it->second)};
  }

  bool write_custom_icon(const std::filesystem::path& folder, const std::optional<std::string>& uri) override {
    std::lock_guard lock(mutex_);
    if (!available_) return false;
    if (uri)
      icons_[folder.string()] = *uri;
    else
      icons_.erase(folder.string());
    calls_.push_back("custom-icon " + folder.string() + " " + uri.value_or("(none)"));
    return true;
  }

  // The store as the test wants it; set_available(false) is a desktop
  // without one (earlier values stay for when it comes back).
  void set_available(bool available) {
    std::lock_guard lock(mutex_);
    available_ = available;
  }
  void set_custom_icon(const std::filesystem::path& folder, const std::string& uri) {
    std::lock_guard lock(mutex_);
    icons_[folder.string()] = uri;
  }
  std::optional<std::string> custom_icon(const std::filesystem::path& folder) const {
    std::lock_guard lock(mutex_);
    auto it = icons_.find(folder.string());
    return it == icons_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  // The flags ('h', 's', 'r') that the calls left on a path.
  std::set<char> attributes(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = attributes_.find(path);
    return it == attributes_.end() ? std::set<char>{} : it->second;
  }
  int refresh_count() const {
    std::lock_guard lock(mutex_);
    return refreshes_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  bool available_ = true;
  std::map<std::string, std::set<char>> attributes_;
  std::map<std::string, std::string> icons_;
  std::vector<std::string> calls_;
  int refreshes_ = 0;
};

}  // namespace quorvane::desktop::testing
