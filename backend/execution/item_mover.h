#pragma once
// Moves one entry (a file, a directory with everything in it, or a link as
// the link) to a path that must be free, never replacing anything there.
// On one file system this is a single no-replace rename, then both folders
// are synced (the move is durable when it returns, or, begun with
// start_move, once its syncs are waited for). Across file systems
// (EXDEV) the entry is copied to a hidden temporary sibling of the
// destination with its permission bits and times, synced, renamed into place
// without replacing, and only then is the source removed; so a crash leaves
// the source whole, or the destination whole (and maybe part of a source
// directory), never neither. `on_staged` reports the copy's identity as soon
// as its root exists, so that a write-ahead log can tell afterwards whether
// the entry at the destination is that copy.
// The temporary name is derived from a caller's tag that is unique per
// attempt (execution id and step), which is what lets recovery remove it.
// Thread-safe: no state of its own; one move per entry at a time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <exception>
#include <string_view>

#include "backend/execution/step_log.h"
#include "backend/shared/core/json.h"
#include "backend/shared/file_system.h"

namespace quorvane {

// Thrown when an entry reached its place but its folders could not be
// synced: the move is made yet not known to last, so it is neither a
// success nor a failed move; the run stops as on a failed log write and the
// step, still pending, is settled from the disk by the next load.
struct MoveNotSynced {
  std::exception_ptr error;
};

// The folder syncs of a move whose entry is in place already: wait()
// throws MoveNotSynced when one failed; destroying it unwaited waits too.
class PendingMoveSync {
 public:
  PendingMoveSync() = default;  // nothing left to sync
  explicit PendingMoveSync(std::unique_ptr<PendingSync> sync) : sync_(std::move(sync)) {}
  void wait();

 private:
  std::unique_ptr<PendingSync> sync_;
};

class ItemMover {
 public:
  explicit ItemMover(FileSystem& fs) : fs_(fs) {}

  // ".quorvane-move-<tag>" beside `to`.
  static std::filesystem::path temp_sibling(const std::filesystem::path& to, std::string_view tag);

  using StagedHook = std::function<void(const StagedCopy&)>;
  // Throws filesystem_error: EEXIST when `to` is taken, ENOENT when `from`
  // is gone, the copy's error (after removing the copy) when it fails;
  // MoveNotSynced when the entry is in place but a folder sync failed.
  void move(const std::filesystem::path& from, const std::filesystem::path& to, const std::filesystem::path& temp,
            const StagedHook& on_staged = {});
  // The same, returning while a rename's folder syncs still run (a copy
  // across volumes is synced before it returns): the move is durable once
  // the result's wait() returns.
  PendingMoveSync start_move(const std::filesystem::path& from, const std::filesystem::path& to,
                             const std::filesystem::path& temp, const StagedHook& on_staged = {});

  // Removes an entry and everything in it, never following a link.
  void remove_tree(const std::filesystem::path& p);

  // What a move cut off by a crash did, judged from what is on disk, the
  // write-ahead context ({"device","inode","temp"} of the source, from
  // append_move_context) and the staged copy's identity when one was logged; a copy
  // that never reached its place is removed, and a source left behind by a
  // copy that did is removed. Without a context (a journal from an older
  // run), a move counts as done when the destination exists and the source
  // does not.
  bool settle_interrupted_move(const std::filesystem::path& source, const std::filesystem::path& target,
                               const Json* context, const StagedCopy* staged);

  // What settle_interrupted_move will do, judged from the disk without
  // changing anything (so a preview can count on it).
  struct InterruptedMove {
    bool done = false;                                 // the entry counts as at the destination
    bool remove_source = false;                        // the remainder of a source whose copy reached its place
    bool remove_target = false;                        // a second name of the source at the destination
    std::optional<std::filesystem::path> remove_temp;  // a copy that never reached its place
  };
  InterruptedMove judge_interrupted_move(const std::filesystem::path& source, const std::filesystem::path& target,
                                         const Json* context, const StagedCopy* staged) const;

  // The write-ahead context of a move, {"device","inode","temp"}: the
  // source's identity (from its lstatus, taken by the caller) and the copy's
  // temporary name, appended to `out` in its compact form.
  static void append_move_context(std::string& out, const FileStatus& source, const std::filesystem::path& temp);

 private:
  void copy_contents(const std::filesystem::path& from_dir, const std::filesystem::path& to_dir);
  void copy_metadata(const std::filesystem::path& to, const FileStatus& of);

  FileSystem& fs_;
};

}  // namespace quorvane
