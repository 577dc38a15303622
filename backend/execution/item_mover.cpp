#include "backend/execution/item_mover.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "backend/shared/core/json_dump.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& a, const fs::path& b, std::errc code) {
  throw fs::filesystem_error(what, a, b, std::make_error_code(code));
}

bool same_entry(const FileStatus& s, std::uint64_t device, std::uint64_t inode) {
  return s.exists && s.device == device && s.inode == inode;
}

}  // namespace

fs::path ItemMover::temp_sibling(const fs::path& to, std::string_view tag) {
  return folder_of(to) / (".quorvane-move-" + std::string(tag));
}

void ItemMover::copy_metadata(const fs::path& to, const FileStatus& of) {
  fs_.set_mode(to, of.mode);
  fs_.set_times(to, of.atime_ns, of.mtime_ns);
}

void ItemMover::copy_contents(const fs::path& from_dir, const fs::path& to_dir) {
  for (const std::string& name : fs_.list_directory(from_dir)) {
    const fs::path from = from_dir / name;
    const fs::path to = to_dir / name;
    const FileStatus st = fs_.lstatus(from);
    if (st.is_symlink) {
      fs_.create_symlink(fs_.read_symlink(from), to);
      fs_.set_times(to, st.atime_ns, st.mtime_ns);
    } else if (st.is_regular_file) {
      fs_.copy_file_data(from, to);
      fs_.fsync_path(to);
    } else if (st.is_directory) {
      if (!fs_.make_directory(to, fs::perms::owner_all)) fail("copy", from, to, std::errc::file_exists);
      copy_contents(from, to);
      copy_metadata(to, st);
    } else {
      fail("copy", from, to, std::errc::operation_not_supported);  // devices, sockets, pipes
    }
  }
  fs_.fsync_path(to_dir);
}

namespace {

// A sync after the entry reached its place: its failure is not the move's.
template <typename Sync>
void synced(Sync&& sync) {
  try {
    sync();
  } catch (...) {
    throw MoveNotSynced{std::current_exception()};
  }
}

}  // namespace

void PendingMoveSync::wait() {
  if (auto sync = std::move(sync_)) synced([&] { sync->wait(); });
}

void ItemMover::move(const fs::path& from, const fs::path& to, const fs::path& temp, const StagedHook& on_staged) {
  start_move(from, to, temp, on_staged).wait();
}

PendingMoveSync ItemMover::start_move(const fs::path& from, const fs::path& to, const fs::path& temp,
                                      const StagedHook& on_staged) {
  if (from == to) return {};
  // Where syncing a log does not order the folders' own writes (ext4
  // without a journal), the rename is durable only once both are synced:
  // the folders it went through, even if one is swapped right after.
  std::unique_ptr<PendingSync> sync;
  try {
    sync = fs_.rename_noreplace_and_sync(from, to);
  } catch (const fs::filesystem_error& e) {
    if (e.code() != std::errc::cross_device_link) throw;
  }
  if (sync) return PendingMoveSync(std::move(sync));
  const FileStatus src = fs_.lstatus(from);
  if (!src.exists) fail("move", from, to, std::errc::no_such_file_or_directory);
  if (fs_.lstatus(to).exists) fail("move", from, to, std::errc::file_exists);
  if (fs_.lstatus(temp).exists) remove_tree(temp);  // left by an earlier attempt under the same tag
  try {
    if (src.is_symlink) {
      fs_.create_symlink(fs_.read_symlink(from), temp);
      fs_.set_times(temp, src.atime_ns, src.mtime_ns);
    } else if (src.is_regular_file) {
      fs_.copy_file_data(from, temp);
    } else if (src.is_directory) {
      if (!fs_.make_directory(temp, fs::perms::owner_all)) fail("move", from, temp, std::errc::file_exists);
    } else {
      fail("move", from, to, std::errc::operation_not_supported);
    }
    const FileStatus staged = fs_.lstatus(temp);
    if (on_staged) on_staged({staged.device, staged.inode});
    if (src.is_directory) {
      copy_contents(from, temp);
      copy_metadata(temp, src);
    }
    if (src.is_regular_file) fs_.fsync_path(temp);
    if (src.is_directory) fs_.fsync_path(temp);
    fs_.rename_noreplace(temp, to);
  } catch (...) {
    try {
      if (fs_.lstatus(temp).exists) remove_tree(temp);
    } catch (...) {}
    throw;
  }
  synced([&] { fs_.fsync_path(folder_of(to)); });
  // Only the entry that was copied is removed: a folder on the way swapped
  // for a link meanwhile would make `from` name something else.
  if (!same_entry(fs_.lstatus(from), src.device, src.inode))
    fail("move", from, to, std::errc::too_many_symbolic_link_levels);
  remove_tree(from);
  synced([&] { fs_.fsync_path(folder_of(from)); });
  return {};
}

void ItemMover::remove_tree(const fs::path& p) {
  const FileStatus st = fs_.lstatus(p);
  if (!st.exists) return;
  if (st.is_directory && !st.is_symlink) {
    for (const std::string& name : fs_.list_directory(p)) remove_tree(p / name);
    if (!fs_.remove_empty_directory(p)) fail("remove", p, p, std::errc::directory_not_empty);
    return;
  }
  fs_.remove_file(p);
}

// Written out directly: one per move, a Json object of its own otherwise.
void ItemMover::append_move_context(std::string& out, const FileStatus& st, const fs::path& temp) {
  out += "{\"device\":";
  out += std::to_string(st.device);
  out += ",\"inode\":";
  out += std::to_string(st.inode);
  out += ",\"temp\":";
  append_compact_string(out, temp.native());
  out += '}';
}

ItemMover::InterruptedMove ItemMover::judge_interrupted_move(const fs::path& source, const fs::path& target,
                                                             const Json* context, const StagedCopy* staged) const {
  InterruptedMove out;
  const FileStatus at_target = fs_.lstatus(target);
  const FileStatus at_source = fs_.lstatus(source);
  if (!context || !context->is_object() || !context->contains("inode")) {
    out.done = at_target.exists && !at_source.exists;
    return out;
  }
  const auto device = context->value("device", std::uint64_t{0});
  const auto inode = context->value("inode", std::uint64_t{0});
  const fs::path temp = context->value("temp", std::string());
  const bool source_is_original = same_entry(at_source, device, inode);

  if (staged) {
    if (same_entry(at_target, staged->device, staged->inode)) {
      // The copy reached its place; what the move had left to do is the source.
      out.done = true;
      out.remove_source = source_is_original;
      return out;
    }
    if (!temp.empty() && same_entry(fs_.lstatus(temp), staged->device, staged->inode)) out.remove_temp = temp;
    return out;
  }
  if (!temp.empty() && fs_.lstatus(temp).exists) out.remove_temp = temp;  // created just before the crash
  if (same_entry(at_target, device, inode)) {
    if (!source_is_original) {
      out.done = true;  // renamed on one volume
      return out;
    }
    // Two names of one file: the link-then-unlink fallback stopped halfway.
    out.remove_target = !at_target.is_directory;
  }
  return out;
}

bool ItemMover::settle_interrupted_move(const fs::path& source, const fs::path& target, const Json* context,
                                        const StagedCopy* staged) {
  const InterruptedMove judged = judge_interrupted_move(source, target, context, staged);
  if (judged.remove_temp) remove_tree(*judged.remove_temp);
  if (judged.remove_source) remove_tree(source);
  if (judged.remove_target) fs_.remove_file(target);
  return judged.done;
}

}  // namespace quorvane
