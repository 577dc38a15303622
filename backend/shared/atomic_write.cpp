/*
 * Replaces whole files through a temporary one, so that a reader of the target finds the old
 * content or the new, not a mixture. Text given whole or in pieces is written under a unique name,
 * synced when durability is asked for, and handed to one shared helper that renames it over the
 * target. A failure before the rename succeeds removes the temporary file and passes the original
 * exception on. The start-up sweep knows leftovers by their names, so its patterns must follow the
 * way temporary names are built.
 */
#include "backend/shared/atomic_write.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "backend/shared/core/random_id.h"
#include "backend/shared/json_stream.h"

namespace quorvane {

namespace {

bool is_permission_error(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// Swallows its own errors because callers are already handling one: what they rethrow must be the
// cause of the failed write, not of the cleanup.
void remove_quietly(FileSystem& fs, const fs::path& p) {
  try {
    if (fs.lstatus(p).exists) fs.remove_file(p);
  } catch (...) {}
}

}  // namespace

// The stream lays a value out as this dump would, its strings escaped
// without decoding every byte: journals of thousands of moves are written
// several times a run.
std::string dump_json_pretty(const Json& value) {
  std::string out;
  JsonStream stream([&out](std::string_view piece) { out.append(piece); }, JsonStream::Utf8::Replace, 64 << 10);
  stream.value(value);
  stream.flush();
  return out;
}

// The suffix extends the last path component, so the file stays in the stem's folder; the later
// rename is atomic only within one file system.
fs::path unique_temp_path(const fs::path& stem) {
  fs::path out = stem;
  out += "." + random_hex(8) + ".tmp";
  return out;
}

namespace {

bool is_hex16(std::string_view s) {
  return s.size() == 16 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_our_temp_name(std::string_view name) {
  if (!name.ends_with(".tmp")) return false;
  std::string_view base = name.substr(0, name.size() - 4);
  // Drops the random part when there is one: "a.json.0123456789abcdef.tmp" and the older
  // "a.json.tmp" both come down to "a.json", while "notes.tmp" gives "notes" and is left alone.
  if (auto dot = base.rfind('.'); dot != std::string_view::npos && is_hex16(base.substr(dot + 1)))
    base = base.substr(0, dot);
  return base.ends_with(".json") || base.ends_with(".lock") || base == "backend";
}

}  // namespace

int remove_stale_temp_files(FileSystem& fs, const fs::path& dir) {
  if (!fs.status(dir).is_directory) return 0;
  int removed = 0;
  for (const std::string& name : fs.list_directory(dir)) {
    if (!is_our_temp_name(name)) continue;
    const fs::path p = dir / name;
    // lstatus does not follow links, so a link or folder that bears a matching name stays.
    if (!fs.lstatus(p).is_regular_file) continue;
    fs.remove_file(p);
    ++removed;
  }
  return removed;
}

void atomic_write_text(FileSystem& fs, const fs::path& target, const std::string& text, fs::perms mode) {
  atomic_write_text_with_temp(fs, target, target, text, mode);
}

namespace {

// Puts the written temporary file in place: the rename, retried on a
// permission refusal, then the folder's sync (unless only atomic). The
// temporary file is removed when this fails.
void replace_with(FileSystem& fs, const fs::path& tmp, const fs::path& target, RefusalWait wait,
                  WriteSync sync = WriteSync::Durable) {
  try {
    constexpr int kAttempts = 5;
    for (int attempt = 1;; ++attempt) {
      try {
        fs.rename(tmp, target);
        break;
      } catch (const fs::filesystem_error& e) {
        if (!is_permission_error(e.code())) throw;
        if (attempt >= kAttempts && wait == RefusalWait::BetweenAttempts) throw;
        std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
        // Reached on the fifth refusal only with AfterEachAttempt: 50 + 100 + 150 + 200 + 250 ms
        // have then been waited, against 500 ms with BetweenAttempts.
        if (attempt >= kAttempts) throw;
      }
    }
  } catch (...) {
    remove_quietly(fs, tmp);
    throw;
  }
  if (sync == WriteSync::ReplaceOnly) return;
  // Makes the rename itself survive a crash. If this throws, the target already holds the new
  // content.
  fs.fsync_path(folder_of(target));
}

}  // namespace

void atomic_write_text_with_temp(FileSystem& fs, const fs::path& target, const fs::path& temp_stem,
                                 const std::string& text, fs::perms mode, RefusalWait wait, WriteSync sync) {
  const fs::path tmp = unique_temp_path(temp_stem);
  try {
    fs.write_file(tmp, text, mode);
    // Must come before the rename, or a crash could leave the target's name on data that never
    // reached the disk.
    if (sync == WriteSync::Durable) fs.fsync_path(tmp);
  } catch (...) {
    remove_quietly(fs, tmp);
    throw;
  }
  replace_with(fs, tmp, target, wait, sync);
}

void atomic_write_streamed(FileSystem& fs, const fs::path& target,
                           const std::function<void(const TextWriter&)>& produce, fs::perms mode) {
  const fs::path tmp = unique_temp_path(target);
  try {
    std::unique_ptr<AppendFile> file = fs.open_append(tmp, mode);
    // The writer refers to the local `file`, so `produce` must not keep it after returning.
    produce([&file](std::string_view piece) { file->append(piece); });
    file->sync_data();
  } catch (...) {
    remove_quietly(fs, tmp);
    throw;
  }
  replace_with(fs, tmp, target, RefusalWait::BetweenAttempts);
}

void atomic_write_json(FileSystem& fs, const fs::path& target, const Json& value, fs::perms mode) {
  atomic_write_text(fs, target, dump_json_pretty(value), mode);
}

}  // namespace quorvane
