#include "backend/shared/atomic_write.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

namespace quorvane {

namespace {

bool is_permission_error(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

}  // namespace

std::string dump_json_pretty(const Json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void atomic_write_text(FileSystem& fs, const fs::path& target, const std::string& text,
                       fs::perms mode) {
  fs::path tmp = target;
  tmp += ".tmp";
  atomic_write_text_with_temp(fs, target, tmp, text, mode);
}

void atomic_write_text_with_temp(FileSystem& fs, const fs::path& target, const fs::path& tmp,
                                 const std::string& text, fs::perms mode, RefusalWait wait) {
  if (fs.lstatus(tmp).exists) fs.remove_file(tmp);  // a leftover would keep its old mode
  try {
    fs.write_file(tmp, text, mode);
    fs.fsync_path(tmp);
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
      try {
        fs.rename(tmp, target);
        break;
      } catch (const fs::filesystem_error& e) {
        if (!is_permission_error(e.code())) throw;
        if (attempt >= kAttempts && wait == RefusalWait::BetweenAttempts) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
        if (attempt >= kAttempts) throw;
      }
    }
  } catch (...) {
    try {
      if (fs.lstatus(tmp).exists) fs.remove_file(tmp);
    } catch (...) {
    }
    throw;
  }
  fs::path dir = target.parent_path();
  fs.fsync_path(dir.empty() ? fs::path(".") : dir);
}

void atomic_write_json(FileSystem& fs, const fs::path& target, const Json& value, fs::perms mode) {
  atomic_write_text(fs, target, dump_json_pretty(value), mode);
}

}  // namespace quorvane
