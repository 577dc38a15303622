// The crash-test driver: executes one plan over a generated tree (nested
// folders, links, a pre-existing destination, moves onto a second file
// system) and ends the process with _exit, without any clean-up, before and
// after each I/O step in turn: every journal, index and step-log write, every
// sync, rename, copy, folder creation and removal. After every stop the
// journal is loaded (which settles it) and rolled back, and the tree must
// equal the original in paths, kinds, modes, sizes, times and contents; the
// pre-existing destination must keep its content in every run. The table of
// stop points and outcomes is printed.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>

#include "backend/execution/execution_paths.h"
#include "tests/backend/execution/execution_fixture.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::put_file;

// Exit status of a child that StopAt ended. It differs from 0 (the phase ran to its end) and 1 (an
// exception escaped), so run_once can tell the three apart.
constexpr int kStopped = 86;

// Ends the process at the n-th I/O step, before or after it, after writing
// the step's name to `report_fd`.
class StopAt final : public ForwardingFileSystem {
 public:
  // stop_at counts from 1, since step() increments before it compares. The root serves to shorten
  // the paths in the reported name.
  StopAt(FileSystem& inner, int stop_at, bool after, int report_fd, fs::path root)
      : ForwardingFileSystem(inner), stop_at_(stop_at), after_(after), fd_(report_fd), root_(std::move(root)) {}

  // Counts one step per call, whether or not the operation succeeds, so a step number means the
  // same point in the "before" and the "after" run as long as both runs do the same I/O. A
  // "before" stop leaves the operation undone on disk, an "after" stop leaves it done.
  template <typename Op>
  void step(const std::string& what, const fs::path& p, Op&& op) {
    const bool hit = ++steps_ == stop_at_;
    if (hit && !after_) stop(what, p);
    try {
      op();
    } catch (...) {
      // A step that throws is still a point at which a process can die. Without this the "after"
      // run would miss it and go on to its end; otherwise the error is passed on, so the caller
      // takes its usual path for it.
      if (hit && after_) stop(what + " (failed)", p);  // e.g. the EXDEV of a rename across volumes
      throw;
    }
    if (hit && after_) stop(what, p);
  }

  void write_file(const fs::path& p, const std::string& d, fs::perms m) override {
    step("write", p, [&] { ForwardingFileSystem::write_file(p, d, m); });
  }
  void fsync_path(const fs::path& p) override {
    step("fsync", p, [&] { ForwardingFileSystem::fsync_path(p); });
  }
  void rename(const fs::path& a, const fs::path& b) override {
    step("rename", b, [&] { ForwardingFileSystem::rename(a, b); });
  }
  void rename_noreplace(const fs::path& a, const fs::path& b) override {
    step("rename-noreplace", b, [&] { ForwardingFileSystem::rename_noreplace(a, b); });
  }
  void remove_file(const fs::path& p) override {
    step("unlink", p, [&] { ForwardingFileSystem::remove_file(p); });
  }
  bool remove_empty_directory(const fs::path& p) override {
    // step() hands back no value, so the lambda stores the result here and the method returns it
    // once the step has passed.
    bool r = false;
    step("rmdir", p, [&] { r = ForwardingFileSystem::remove_empty_directory(p); });
    return r;
  }
  void create_directories(const fs::path& p) override {
    step("mkdir -p", p, [&] { ForwardingFileSystem::create_directories(p); });
  }
  bool make_directory(const fs::path& p, fs::perms m) override {
    bool r = false;
    step("mkdir", p, [&] { r = ForwardingFileSystem::make_directory(p, m); });
    return r;
  }
  void copy_file_data(const fs::path& a, const fs::path& b) override {
    step("copy", b, [&] { ForwardingFileSystem::copy_file_data(a, b); });
  }
  void create_symlink(const fs::path& t, const fs::path& l) override {
    step("symlink", l, [&] { ForwardingFileSystem::create_symlink(t, l); });
  }
  void set_mode(const fs::path& p, unsigned m) override {
    step("chmod", p, [&] { ForwardingFileSystem::set_mode(p, m); });
  }
  void set_times(const fs::path& p, std::int64_t a, std::int64_t m) override {
    step("utimes", p, [&] { ForwardingFileSystem::set_times(p, a, m); });
  }
  std::unique_ptr<AppendFile> open_append(const fs::path& p, fs::perms mode) override {
    // Wraps an append file so that appends, syncs and truncations draw on the same counter as the
    // other steps. It keeps the path itself, because these calls are given none and the stop name
    // needs one.
    struct Counted final : AppendFile {
      StopAt* owner;
      fs::path path;
      std::unique_ptr<AppendFile> inner;
      void append(std::string_view d) override {
        owner->step("log-append", path, [&] { inner->append(d); });
      }
      void sync_data() override {
        owner->step("log-sync", path, [&] { inner->sync_data(); });
      }
      void truncate() override {
        owner->step("log-truncate", path, [&] { inner->truncate(); });
      }
    };
    auto f = std::make_unique<Counted>();
    f->owner = this;
    f->path = p;
    // Opening the log is a step too. The inner file is set inside the lambda, so a wrapper is
    // returned only after the open has succeeded.
    step("log-open", p, [&] { f->inner = ForwardingFileSystem::open_append(p, mode); });
    return f;
  }

 private:
  // Reports the step and ends the process on the spot: _exit runs no destructors and no exit
  // handlers, so no object gets to tidy up the files. Execution ids differ from run to run and are
  // replaced by a fixed text, which keeps the table readable.
  [[noreturn]] void stop(const std::string& what, const fs::path& p) {
    static const std::regex id("[0-9a-f]{32}");
    std::string where = p.lexically_relative(root_).generic_string();
    where = std::regex_replace(where, id, "<id>");
    const std::string line = std::string(after_ ? "after  " : "before ") + what + " " + where;
    // If the write fails, the parent reads an empty name, but the exit status still says that the
    // run was stopped.
    if (::write(fd_, line.data(), line.size()) < 0) {}
    ::_exit(kStopped);
  }

  int steps_ = 0;
  int stop_at_;
  bool after_;
  int fd_;
  fs::path root_;
};

// The two places a run touches. Both are laid out afresh and both are compared after the rollback.
struct Tree {
  fs::path a;  // the session folder, on the disk
  fs::path b;  // a folder on the second volume
};

// Rebuilds the starting tree from nothing, so it can be called before every run. It works on the
// real file system and not through StopAt, so none of its operations count as steps. Each file
// gets its own time, which makes a lost or swapped time visible in the snapshot.
void lay_out(const Tree& t) {
  RealFileSystem real;
  std::error_code ec;
  fs::remove_all(t.a, ec);
  fs::remove_all(t.b, ec);
  put_file(t.a / "docs/report.pdf", "report v1", 1600000001);
  put_file(t.a / "docs/notes.txt", "notes", 1600000002);
  put_file(t.a / "photos/2024/a.jpg", "aaa", 1600000003);
  put_file(t.a / "photos/2024/b.jpg", "bbbb", 1600000004);
  put_file(t.a / "photos/cover.jpg", "cover", 1600000005);
  // This file and project/sub below move to the other volume, so their modes have to survive a
  // copy.
  real.set_mode(t.a / "photos/cover.jpg", 0640);
  put_file(t.a / "project/main.c", "int main;", 1600000006);
  put_file(t.a / "project/sub/x.h", "#define X", 1600000007);
  real.set_mode(t.a / "project/sub", 0750);
  // One link with a relative target and one with no target at all: both have to be moved without
  // being followed.
  fs::create_symlink("docs/notes.txt", t.a / "link-to-notes");
  fs::create_symlink("missing-target", t.a / "dangling");
  put_file(t.a / "sorted/report.pdf", "pre-existing destination", 1600000008);
  fs::create_directories(t.b);
}

// The order of the moves matters. F002 takes a.jpg out of photos/2024 before F003 moves that
// folder away, so a rollback has to bring the folder back before the file can return to it. F005
// to F007 cross to the second volume as a file, a folder and a link.
MappedExecutionPlan mapped_plan(const Tree& t) {
  MappedExecutionPlan m;
  m.base_dir = t.a;
  // "sorted" is already there, so sorted/docs needs one new folder, while new/deep needs two.
  for (const fs::path& dir : {t.a / "sorted/docs", t.a / "new/deep", t.b / "covers", t.b / "archive", t.b / "links"})
    m.mkdir_actions.push_back({ACTION_MKDIR, dir, std::nullopt, "MKDIR \"" + dir.filename().string() + "\""});
  const std::vector<std::tuple<std::string, fs::path, fs::path>> moves = {
      {"F001", t.a / "docs/notes.txt", t.a / "sorted/docs/notes.txt"},
      {"F002", t.a / "photos/2024/a.jpg", t.a / "new/deep/a.jpg"},
      {"F003", t.a / "photos/2024", t.a / "sorted/2024"},
      {"F004", t.a / "docs/report.pdf", t.a / "sorted/report.pdf"},  // refused: taken
      {"F005", t.a / "photos/cover.jpg", t.b / "covers/cover.jpg"},
      {"F006", t.a / "project", t.b / "archive/project"},
      {"F007", t.a / "link-to-notes", t.b / "links/link-to-notes"},
      {"F008", t.a / "dangling", t.a / "sorted/dangling"},
  };
  for (const auto& [id, from, to] : moves) {
    m.move_actions.push_back({ACTION_MOVE, to, from, "MOVE \"" + from.filename().string() + "\"", id, id, "D001",
                              from.filename().string(), "assigned", "ai"});
  }
  return m;
}

// Lists entries that carry the name of an unfinished copy, and returns an empty string when there
// are none. The whole relative path is searched, so files inside a half-copied folder are found as
// well.
std::string leftovers(const Tree& t) {
  std::string found;
  for (const fs::path& root : {t.a, t.b}) {
    for (const auto& [rel, desc] : testing::snapshot_tree(root))
      if (rel.find(".quorvane-move-") != std::string::npos) found += rel + " ";
  }
  return found;
}

// One line of the printed table. The texts on settling, preview and rollback stay empty when the
// stop left no journal.
struct Row {
  int step = 0;
  std::string stop;
  std::string journal;
  std::string settled;
  std::string rollback;
  std::string preview;  // skips the rollback preview listed before it
  bool tree_equal = false;
  bool destination_kept = false;
};

// Picks what the child runs, and whether run_once completes the plan before the child starts.
enum class Phase { Execution, Rollback };

// Runs the plan (or, for Phase::Rollback, the rollback of its completed run)
// in a child process stopped at each I/O step in turn, then settles and
// rolls back in this process and compares the trees.
class CrashDriver : public ::testing::Test {
 protected:
  // The volume is mounted first, and the disk is mounted over root_ before anything is created
  // there, since a later mount would hide it.
  void SetUp() override {
    mounted_ = testing::mount_second_volume(scratch_ / "volume");
    // The session folder and the project data on a tmpfs too when possible:
    // every run replaces journal files, which this disk makes slow.
    fast_disk_ = mounted_ && testing::mount_tmpfs(scratch_ / "disk");
    fs::create_directories(root_);
    split_ = std::make_unique<testing::VolumeSplitFs>(real_, scratch_ / "volume");
    // Without a mount, the split file system stands in for the volume border. StopAt is layered
    // over this object, so sync calls are still counted as steps even though they end up here. The
    // cast gives both branches one type.
    files_ = std::make_unique<testing::NoSyncFs>(mounted_ ? static_cast<FileSystem&>(real_) : *split_);
  }
  // Runs before scratch_ is destroyed. MNT_DETACH takes a mount out of the tree at once, even if
  // something still uses it.
  void TearDown() override {
    if (fast_disk_) ::umount2(root_.c_str(), MNT_DETACH);
    if (mounted_) ::umount2((scratch_ / "volume").c_str(), MNT_DETACH);
  }

  // Runs the plan to its end in this process and returns the execution id. It uses EXPECT, because
  // the ASSERT macros cannot be used in a function that returns a value.
  std::string execute_fully() {
    testing::EngineRig rig(root_, *files_, /*min_fold_bytes=*/1500);
    ExecutionReport report = rig.engine.execute_plan(rig.precheck.build_execution_plan_from_mapped(mapped_plan(tree_)));
    EXPECT_EQ(report.status, "completed") << render_execution_report(report);
    EXPECT_EQ(report.skipped_count, 1);  // the taken destination
    return report.execution_id;
  }

  // The child: what the phase runs, through the stopping file system.
  [[noreturn]] void child(Phase phase, int step, bool after, int report_fd, const std::string& execution_id) {
    StopAt stopper(*files_, step, after, report_fd, scratch_.path());
    // The whole rig works through the stopper, so building the plan and loading the journal are
    // swept along with the phase itself.
    testing::EngineRig rig(root_, stopper, /*min_fold_bytes=*/1500);
    try {
      if (phase == Phase::Execution) {
        rig.engine.execute_plan(rig.precheck.build_execution_plan_from_mapped(mapped_plan(tree_)));
      } else {
        rig.rollback.rollback_journal(*rig.journals.load_execution_journal(execution_id));
      }
    } catch (const std::exception& e) {
      // The exception must not leave this function, or the forked copy would carry on with the
      // test program. Status 1 makes the check in run_once fail.
      std::fprintf(stderr, "run failed: %s\n", e.what());
      ::_exit(1);
    }
    ::_exit(0);
  }

  // Tries step 1, 2, 3 and so on, each with a stop before and after it. If the phase has 100
  // steps, both runs at step 101 reach the end and the loop stops with 202 rows. The limit of 2000
  // ends a sweep that would not get there by itself.
  std::vector<Row> drive(Phase phase) {
    // The whole run once in this process: the plan works, it rolls back to
    // the original, and every child below starts with the code paths warm.
    lay_out(tree_);
    const auto original = testing::snapshot_tree(tree_.a);
    {
      const std::string id = execute_fully();
      EXPECT_TRUE(testing::snapshot_tree(tree_.b).count("archive/project/sub/x.h"));
      // A new rig, so the journal comes from disk and not from the objects that wrote it.
      testing::EngineRig rig(root_, *files_);
      RollbackReport back = rig.rollback.rollback_journal(*rig.journals.load_execution_journal(id));
      EXPECT_EQ(back.failure_count + back.skipped_count, 0) << render_rollback_report(back);
      EXPECT_EQ(testing::snapshot_tree(tree_.a), original);
    }
    std::vector<Row> rows;
    for (int step = 1; step < 2000; ++step) {
      int finished = 0;
      for (bool after : {false, true}) {
        rows.push_back(run_once(phase, step, after));
        if (rows.back().stop == kRanToTheEnd) ++finished;
        // A fatal failure ends the sweep; the rows so far are returned and no table is printed.
        if (::testing::Test::HasFatalFailure()) return rows;
      }
      if (finished == 2) break;
    }
    print(phase, rows);
    return rows;
  }

  Row run_once(Phase phase, int step, bool after) {
    Row row;
    row.step = step;
    std::error_code ec;
    // Removes the journals of the previous run, so the search further down finds the journal of
    // this run.
    fs::remove_all(root_ / "project", ec);
    lay_out(tree_);
    const auto original_a = testing::snapshot_tree(tree_.a);
    const auto original_b = testing::snapshot_tree(tree_.b);
    // For the rollback phase the plan is completed only after the snapshots, so the result is
    // compared with the tree as it was before the execution.
    const std::string execution_id = phase == Phase::Rollback ? execute_fully() : std::string();

    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) ADD_FAILURE() << "pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      child(phase, step, after, pipe_fds[1], execution_id);
    }
    ::close(pipe_fds[1]);
    char buf[512];
    // Reading comes before waiting. The parent has closed its own write end, so a child that
    // reports nothing yields end of file here and not a hang.
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    ::close(pipe_fds[0]);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal, for example by an abort, gives -1 and fails the check below.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_TRUE(code == 0 || code == kStopped) << "the run itself failed at step " << step;
    row.stop = code == kStopped ? std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0) : kRanToTheEnd;

    testing::EngineRig rig(root_, *files_);
    std::optional<ExecutionJournal> journal;
    // A stop early in the run may come before this folder exists; the journal then stays empty.
    if (fs::is_directory(journal_dir_)) {
      for (const auto& entry : fs::directory_iterator(journal_dir_)) {
        const std::string name = entry.path().filename().string();
        // 37 characters are the 32 of an id plus ".json". A step log ends in ".jsonl" and is
        // passed over.
        if (name.size() == 37 && name.ends_with(".json"))
          journal = rig.journals.load_execution_journal(name.substr(0, 32));
      }
    }
    // Read before the rollback, so an overwritten destination cannot be covered up by a later
    // restore.
    row.destination_kept = testing::read_text(tree_.a / "sorted/report.pdf") == "pre-existing destination";
    // After a stopped rollback this is checked only once the next rollback has run.
    if (phase == Phase::Execution) {
      EXPECT_EQ(leftovers(tree_), "") << row.stop;  // settling removed every unfinished copy
    }
    // Without a journal there is nothing to roll back, yet the tree still has to equal the
    // original: no change may come before the journal.
    if (!journal) {
      row.journal = "none";
    } else {
      row.journal = journal->status;
      int ok = 0, skipped = 0, failed = 0;
      for (const auto& item : journal->items) {
        ok += item.status == "success";
        skipped += item.status == "skipped";
        failed += item.status == "failed";
        EXPECT_NE(item.status, "pending") << row.stop;
      }
      row.settled = std::to_string(journal->items.size()) + " items: " + std::to_string(ok) + " ok " +
                    std::to_string(skipped) + " skip " + std::to_string(failed) + " fail";
      EXPECT_NE(journal->status, "running") << row.stop;
      if (journal->status != "rolled_back") {
        // The preview first: every skip it announces must be one the
        // rollback then takes too, never a step it performs.
        const RollbackPrecheckResult preview =
            rig.rollback.validate_rollback_preconditions(rig.rollback.build_rollback_plan(*journal));
        RollbackReport back = rig.rollback.rollback_journal(*journal);
        row.rollback = std::to_string(back.success_count) + " ok " + std::to_string(back.skipped_count) + " skip " +
                       std::to_string(back.failure_count) + " fail";
        row.preview = std::to_string(preview.item_skips.size()) + " skip";
        for (const RollbackItemSkip& skip : preview.item_skips) {
          for (const RollbackItemResult& r : back.results) {
            // The preview and the report are separate lists, so their entries are matched by type,
            // source and target. An absent path counts as an empty one.
            if (r.action.type == skip.action_type && slash_path(r.action.source) == skip.source.value_or("") &&
                slash_path(r.action.target) == skip.target.value_or("")) {
              EXPECT_NE(r.status, "success") << row.stop << ": the preview listed " << skip.message;
            }
          }
        }
      } else {
        row.rollback = "(done before the stop)";
      }
    }
    EXPECT_EQ(leftovers(tree_), "") << row.stop;
    row.tree_equal = testing::snapshot_tree(tree_.a) == original_a && testing::snapshot_tree(tree_.b) == original_b;
    EXPECT_TRUE(row.tree_equal) << row.stop;
    EXPECT_TRUE(row.destination_kept) << row.stop;
    return row;
  }

  void print(Phase phase, const std::vector<Row>& rows) const {
    std::printf("\nCrash-test driver, stops during the %s: %zu runs, second volume %s\n",
                phase == Phase::Execution ? "execution" : "rollback", rows.size(),
                mounted_ ? "a mounted tmpfs" : "simulated (injected EXDEV)");
    std::printf("%-5s %-68s %-17s %-30s %-8s %-22s %s\n", "step", "stop point", "journal after load", "settled items",
                "preview", "rollback after it", "tree");
    for (const auto& r : rows) {
      std::printf("%-5d %-68s %-17s %-30s %-8s %-22s %s%s\n", r.step, r.stop.c_str(), r.journal.c_str(),
                  r.settled.c_str(), r.preview.c_str(), r.rollback.c_str(), r.tree_equal ? "equal" : "DIFFERENT",
                  r.destination_kept ? "" : " (destination overwritten)");
    }
  }

  // Cannot be mistaken for a reported stop, because those begin with "before" or "after".
  static constexpr const char* kRanToTheEnd = "(ran to the end)";
  testing::TempDir scratch_;
  RealFileSystem real_;
  bool mounted_ = false;
  bool fast_disk_ = false;
  // Members are initialised in the order of declaration: scratch_ has to precede the paths built
  // from it, and root_ has to precede tree_ and journal_dir_.
  fs::path root_ = scratch_ / "disk";
  Tree tree_{root_ / "A", scratch_ / "volume/B"};
  fs::path journal_dir_ = root_ / "project/output/history/executions";
  std::unique_ptr<testing::VolumeSplitFs> split_;
  std::unique_ptr<testing::NoSyncFs> files_;
};

// Guards against a sweep that ends too soon. There are two rows per step number, so more than 200
// rows means that at least 101 numbers were tried.
TEST_F(CrashDriver, EveryStopDuringExecutionSettlesAndRollsBackToTheOriginalTree) {
  EXPECT_GT(drive(Phase::Execution).size(), 200u);
}

// The child loads the journal through the stopper, so stops during that load count as well. More
// than 60 rows means at least 31 step numbers.
TEST_F(CrashDriver, EveryStopDuringRollbackIsFinishedByTheNextRollback) {
  EXPECT_GT(drive(Phase::Rollback).size(), 60u);
}

}  // namespace
}  // namespace quorvane
