#pragma once
// The execution engine wired over one file system in a temporary folder:
// project data under <tmp>/project, HOME at <tmp>/home, work trees anywhere
// else below <tmp>. Plus a tree snapshot to compare folders before and after,
// and small helpers to lay trees out.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "backend/execution/execution_engine.h"
#include "backend/execution/execution_journals.h"
#include "backend/execution/history_store.h"
#include "backend/execution/path_safety.h"
#include "backend/execution/precheck.h"
#include "backend/rollback/rollback_engine.h"
#include "backend/shared/core/environment.h"
#include "backend/shared/errors.h"
#include "backend/shared/protected_folders.h"
#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace quorvane::testing {

namespace fs = std::filesystem;

struct EngineRig {
  EngineRig(const fs::path& root, FileSystem& files, std::size_t min_fold_bytes = ExecutionEngine::kDefaultMinFoldBytes)
      : fs(files),
        project(root / "project"),
        env(std::map<std::string, std::string>{{"HOME", (root / "home").string()}}),
        table(env, project, files),
        safety(table, files),
        store(files, clock, project / "output/history/latest_by_directory.json", project / "output/history/executions"),
        journals(store, active),
        engine(files, clock, journals, safety, {}, min_fold_bytes),
        precheck(files, safety),
        rollback(files, journals) {}

  FileSystem& fs;
  ManualClock clock;
  fs::path project;
  ProcessEnvironment env;
  ProtectedFolders table;
  PathSafety safety;
  HistoryStore store;
  ActiveExecutions active;
  ExecutionJournals journals;
  ExecutionEngine engine;
  Precheck precheck;
  RollbackEngine rollback;
};

// A file with content and an optional fixed modification time (seconds).
inline fs::path put_file(const fs::path& p, const std::string& content, long long mtime_seconds = 0) {
  fs::create_directories(p.parent_path());
  RealFileSystem real;
  real.write_file(p, content, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  if (mtime_seconds) real.set_times(p, mtime_seconds * 1000000000LL, mtime_seconds * 1000000000LL + 123456789);
  return p;
}

inline std::string read_text(const fs::path& p) {
  RealFileSystem real;
  return real.read_file(p);
}

// What a folder holds: per relative path its kind, mode, size, times of
// files and links, file contents and link targets. Folder times are left
// out: moving entries out of a folder changes its time.
inline std::map<std::string, std::string> snapshot_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  RealFileSystem real;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path p = it->path();
    const FileStatus st = real.lstatus(p);
    std::string rel = p.lexically_relative(root).generic_string();
    std::string desc = "mode=" + std::to_string(st.mode);
    if (st.is_symlink) {
      desc = "link->" + fs::read_symlink(p).string() + " mtime=" + std::to_string(st.mtime_ns);
    } else if (st.is_directory) {
      desc = "dir " + desc;
    } else {
      desc = "file " + desc + " size=" + std::to_string(st.size) + " mtime=" + std::to_string(st.mtime_ns) +
             " data=" + real.read_file(p);
    }
    out[rel] = desc;
  }
  return out;
}

// A tmpfs mounted at `at` in a mount namespace of this process's own, where
// that is allowed (root): a second file system for moves across volumes, or
// a fast disk for tests that write a lot. False otherwise; callers then
// inject EXDEV instead (VolumeSplitFs) and stay on the disk.
inline bool mount_tmpfs(const fs::path& at) {
  fs::create_directories(at);
  static const bool private_namespace =
      ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  if (!private_namespace) return false;
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=64m") != 0) return false;
  RealFileSystem real;
  return real.lstatus(at).device != real.lstatus(at.parent_path()).device;
}
inline bool mount_second_volume(const fs::path& at) { return mount_tmpfs(at); }

// Makes everything below `volume` look like another file system: renames in
// or out of it fail with EXDEV and it reports another device number.
class VolumeSplitFs final : public ForwardingFileSystem {
 public:
  VolumeSplitFs(FileSystem& inner, fs::path volume) : ForwardingFileSystem(inner), volume_(std::move(volume)) {}

  FileStatus status(const fs::path& p) const override { return mark(p, ForwardingFileSystem::status(p)); }
  FileStatus lstatus(const fs::path& p) const override { return mark(p, ForwardingFileSystem::lstatus(p)); }
  void rename(const fs::path& from, const fs::path& to) override {
    check(from, to);
    ForwardingFileSystem::rename(from, to);
  }
  void rename_noreplace(const fs::path& from, const fs::path& to) override {
    check(from, to);
    ForwardingFileSystem::rename_noreplace(from, to);
  }

 private:
  bool inside(const fs::path& p) const {
    const std::string s = p.lexically_normal().string();
    const std::string v = volume_.string();
    return s == v || s.starts_with(v + "/");
  }
  FileStatus mark(const fs::path& p, FileStatus s) const {
    if (s.exists && inside(p)) s.device += 1000;
    return s;
  }
  void check(const fs::path& from, const fs::path& to) const {
    if (inside(from) != inside(to))
      throw fs::filesystem_error("rename", from, to, std::make_error_code(std::errc::cross_device_link));
  }
  fs::path volume_;
};

// Passes everything on but syncs: a process crash keeps what the page cache
// holds, and tests that count steps need no waits for the disk.
class NoSyncFs final : public ForwardingFileSystem {
 public:
  explicit NoSyncFs(FileSystem& inner) : ForwardingFileSystem(inner) {}
  void fsync_path(const fs::path&) override {}
  std::unique_ptr<AppendFile> open_append(const fs::path& p, fs::perms mode) override {
    struct NoSync final : AppendFile {
      std::unique_ptr<AppendFile> inner;
      void append(std::string_view d) override { inner->append(d); }
      void sync_data() override {}
      void truncate() override { inner->truncate(); }
    };
    auto f = std::make_unique<NoSync>();
    f->inner = ForwardingFileSystem::open_append(p, mode);
    return f;
  }
};

inline Json parse_file(const fs::path& p) { return Json::parse(read_text(p)); }

// A temporary folder with the session folder <tmp>/inbox in it, and plans
// over that folder in execution order.
class ExecutionTest : public ::testing::Test {
 protected:
  TempDir tmp;
  RealFileSystem real;
  fs::path base = tmp / "inbox";

  void SetUp() override { fs::create_directories(base); }

  ExecutionPlan plan(std::vector<ExecutionAction> mkdirs, std::vector<ExecutionAction> moves) const {
    ExecutionPlan p;
    p.base_dir = base;
    p.mkdir_actions = std::move(mkdirs);
    p.move_actions = sort_move_actions(std::move(moves));
    return p;
  }
};

inline ExecutionAction move_action(const fs::path& source, const fs::path& target, const std::string& item_id = "",
                                   const std::string& name = "") {
  ExecutionAction a;
  a.type = ACTION_MOVE;
  a.source = source;
  a.target = target;
  a.item_id = item_id;
  a.display_name = name;
  a.raw = "MOVE \"" + source.filename().string() + "\" \"" + target.string() + "\"";
  a.decision_basis = "ai";
  return a;
}

inline ExecutionAction mkdir_action(const fs::path& target) {
  ExecutionAction a;
  a.type = ACTION_MKDIR;
  a.target = target;
  a.raw = "MKDIR \"" + target.filename().string() + "\"";
  return a;
}

}  // namespace quorvane::testing
