#pragma once
// Atomic writes of text and JSON files: the data goes to a temporary file
// "<name>.<16 random hex digits>.tmp" beside the target (created with
// `mode`; unique, so two writers of one file, even in two processes, never
// share one), is fsynced, renamed over the target (a
// rename refused with a permission error is retried up to 5 times, waiting
// 0.05 s x attempt) and the folder is fsynced. JSON is indented by 2 with
// non-ASCII text kept as it is and invalid UTF-8 replaced, never thrown on.
// Thread-safe: yes, for distinct targets; callers serialise writes to one file.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "backend/shared/core/json.h"
#include "backend/shared/file_system.h"

namespace quorvane {

void atomic_write_text(FileSystem& fs, const fs::path& target, const std::string& text,
                       fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);

// How permission refusals of the final rename are waited on: between the
// five attempts, or after each of them, the fifth included (the history
// store's rule: 0.75 s waited in all before the error is given).
enum class RefusalWait { BetweenAttempts, AfterEachAttempt };

// Whether the write is made durable (the file and its folder fsynced) or
// only atomic: a record that means nothing after a restart (the runtime
// file) skips the two syncs, each of which can take milliseconds.
enum class WriteSync { Durable, ReplaceOnly };

// As atomic_write_text, with the temporary file named after `temp_stem`
// instead of the target: "<temp_stem>.<random>.tmp".
void atomic_write_text_with_temp(FileSystem& fs, const fs::path& target, const fs::path& temp_stem,
                                 const std::string& text,
                                 fs::perms mode = fs::perms::owner_read | fs::perms::owner_write |
                                                  fs::perms::group_read | fs::perms::others_read,
                                 RefusalWait wait = RefusalWait::BetweenAttempts, WriteSync sync = WriteSync::Durable);

void atomic_write_json(FileSystem& fs, const fs::path& target, const Json& value,
                       fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);

// As atomic_write_text, the text handed over piece by piece: `produce` gets
// the function that appends a piece to the temporary file, so a large
// document never has to be held whole.
using TextWriter = std::function<void(std::string_view)>;
void atomic_write_streamed(FileSystem& fs, const fs::path& target,
                           const std::function<void(const TextWriter&)>& produce,
                           fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                            fs::perms::others_read);

// "<stem>.<16 random hex digits>.tmp".
fs::path unique_temp_path(const fs::path& stem);
// Removes, from `dir` only (not below), the temporary files a write that was
// cut short left behind: "<name>.<16 hex>.tmp" and the older "<name>.tmp",
// where <name> is a ".json" or ".lock" file or the runtime file's "backend".
// Returns how many were removed; a missing folder has none. Only for start-up,
// before anything of this process writes there.
int remove_stale_temp_files(FileSystem& fs, const fs::path& dir);

// Serialises as stored: indent 2, non-ASCII kept, invalid UTF-8 replaced.
std::string dump_json_pretty(const Json& value);

}  // namespace quorvane
