// Journaled moves against the bare minimum of a write-ahead mover, on the
// same disk in one run: 10,000 files moved into 10 folders
//   bare:      per file: append a 64-byte record + fdatasync, renameat2
//              (RENAME_NOREPLACE), append a record + fdatasync;
//   protocol:  per file, the engine's own durability and nothing else:
//              append a pending record + fdatasync, renameat2, both folders
//              fdatasync'd at once (one on a helper thread), append the
//              settled record (synced with the next one); then all back the
//              same way (rollback's protocol);
//   journaled: the execution engine's execute_plan (journal, step log with
//              its syncs and folds, run-time checks, the index), then the
//              rollback engine's rollback_journal of that run.
// The bare loop writes its records because fdatasync of a file with nothing
// new in it costs nothing and would measure no durability at all.
// Usage: execution_bench [--count N] [--dir PATH] [--only engine|execute]
// (PATH on the disk to test; default: the system's temporary folder; --only
// skips the loops, and with "execute" the rollback too, e.g. to count the
// engine's system calls).
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <semaphore>
#include <thread>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <map>
#include <utility>
#include <vector>
#include <string>

#include "backend/execution/execution_engine.h"
#include "backend/execution/execution_journals.h"
#include "backend/execution/history_store.h"
#include "backend/execution/path_safety.h"
#include "backend/execution/precheck.h"
#include "backend/rollback/rollback_engine.h"
#include "backend/shared/clock.h"
#include "backend/shared/core/environment.h"
#include "backend/shared/protected_folders.h"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

constexpr int kFolders = 10;

void make_files(const fs::path& src, int count) {
  fs::create_directories(src);
  for (int i = 0; i < count; ++i) {
    const std::string p = (src / ("file_" + std::to_string(i) + ".dat")).string();
    int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, "payload", 7) != 7) std::perror("create");
    ::close(fd);
  }
  ::sync();
}

fs::path destination(const fs::path& dst, int i) {
  return dst / ("folder_" + std::to_string(i % kFolders)) / ("file_" + std::to_string(i) + ".dat");
}

// CPU seconds of the whole process (every thread) so far.
double cpu_now() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Wall and CPU seconds of a stretch of work.
struct Timed {
  double wall = 0;
  double cpu = 0;
};

template <typename Work>
Timed timed(Work&& work) {
  const double cpu = cpu_now();
  const auto start = std::chrono::steady_clock::now();
  work();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), cpu_now() - cpu};
}

Timed bare_loop(const fs::path& root, int count) {
  const fs::path src = root / "src";
  const fs::path dst = root / "dst";
  make_files(src, count);
  for (int f = 0; f < kFolders; ++f) fs::create_directories(dst / ("folder_" + std::to_string(f)));
  int log = ::open((root / "moves.log").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
  char record[64];
  std::memset(record, 'r', sizeof record);
  record[63] = '\n';
  Timed t = timed([&] {
    for (int i = 0; i < count; ++i) {
      const std::string from = (src / ("file_" + std::to_string(i) + ".dat")).string();
      const std::string to = destination(dst, i).string();
      if (::write(log, record, sizeof record) != sizeof record || ::fdatasync(log) != 0) std::perror("log");
      if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) std::perror("rename");
      if (::write(log, record, sizeof record) != sizeof record || ::fdatasync(log) != 0) std::perror("log");
    }
  });
  ::close(log);
  return t;
}

// One fdatasync at a time handed to a thread of its own and waited for.
class SyncThread {
 public:
  SyncThread() : thread_([this] { loop(); }) {}
  ~SyncThread() {
    fd_ = -1;
    go_.release();
    thread_.join();
  }
  void start(int fd) {
    fd_ = fd;
    go_.release();
  }
  void finish() { done_.acquire(); }

 private:
  void loop() {
    for (;;) {
      go_.acquire();
      if (fd_ < 0) return;
      if (::fdatasync(fd_) != 0) std::perror("fdatasync");
      done_.release();
    }
  }
  int fd_ = -1;
  std::binary_semaphore go_{0};
  std::binary_semaphore done_{0};
  std::thread thread_;
};

struct ProtocolTimes {
  Timed execute;
  Timed rollback;
};

// Moves every file from `from` to `to`: pending record + fdatasync,
// renameat2, both folders fdatasync'd at once, settled record.
void protocol_moves(const std::vector<std::pair<fs::path, fs::path>>& moves, int log, SyncThread& helper) {
  char record[160];
  std::memset(record, 'r', sizeof record);
  record[sizeof record - 1] = '\n';
  for (const auto& [from, to] : moves) {
    if (::write(log, record, sizeof record) != sizeof record || ::fdatasync(log) != 0) std::perror("log");
    const int from_dir = ::open(from.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int to_dir = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (::renameat2(from_dir, from.filename().c_str(), to_dir, to.filename().c_str(), RENAME_NOREPLACE) != 0)
      std::perror("rename");
    helper.start(to_dir);
    if (::fdatasync(from_dir) != 0) std::perror("fdatasync");
    helper.finish();
    ::close(from_dir);
    ::close(to_dir);
    if (::write(log, record, sizeof record) != sizeof record) std::perror("log");
  }
}

ProtocolTimes protocol_loop(const fs::path& root, int count) {
  const fs::path src = root / "src";
  const fs::path dst = root / "dst";
  make_files(src, count);
  for (int f = 0; f < kFolders; ++f) fs::create_directories(dst / ("folder_" + std::to_string(f)));
  std::vector<std::pair<fs::path, fs::path>> there, back;
  for (int i = 0; i < count; ++i) {
    there.emplace_back(src / ("file_" + std::to_string(i) + ".dat"), destination(dst, i));
    back.emplace_back(there.back().second, there.back().first);
  }
  std::reverse(back.begin(), back.end());
  const int log = ::open((root / "moves.log").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
  SyncThread helper;
  ProtocolTimes t;
  t.execute = timed([&] { protocol_moves(there, log, helper); });
  t.rollback = timed([&] { protocol_moves(back, log, helper); });
  ::close(log);
  return t;
}

struct EngineTimes {
  Timed execute;
  Timed rollback;
  ExecutionReport report;
  RollbackReport back;
};

EngineTimes journaled(const fs::path& root, int count, bool roll_back) {
  const fs::path base = root / "session";
  const fs::path src = base / "src";
  const fs::path dst = base / "dst";
  make_files(src, count);
  RealFileSystem files;
  SystemClock clock;
  ProcessEnvironment env(std::map<std::string, std::string>{});
  const fs::path project = root / "project";
  ProtectedFolders table(env, project, files);
  PathSafety safety(table, files);
  HistoryStore store(files, clock, project / "output/history/latest_by_directory.json",
                     project / "output/history/executions");
  ActiveExecutions active;
  ExecutionJournals journals(store, active);
  ExecutionEngine engine(files, clock, journals, safety);
  Precheck precheck(files, safety);

  MappedExecutionPlan mapped;
  mapped.base_dir = base;
  for (int f = 0; f < kFolders; ++f) {
    const fs::path dir = dst / ("folder_" + std::to_string(f));
    mapped.mkdir_actions.push_back({ACTION_MKDIR, dir, std::nullopt, "MKDIR \"" + dir.filename().string() + "\""});
  }
  for (int i = 0; i < count; ++i) {
    const std::string name = "file_" + std::to_string(i) + ".dat";
    char id[16];
    std::snprintf(id, sizeof id, "F%05d", i + 1);
    mapped.move_actions.push_back({ACTION_MOVE, destination(dst, i), src / name, "MOVE \"src/" + name + "\"", id, id,
                                   "D001", name, "assigned", "ai"});
  }
  const ExecutionPlan plan = precheck.build_execution_plan_from_mapped(mapped);
  EngineTimes t;
  t.execute = timed([&] { t.report = engine.execute_plan(plan); });
  if (!roll_back) return t;
  RollbackEngine rollback(files, journals);
  const ExecutionJournal journal = *journals.load_execution_journal(t.report.execution_id);
  t.rollback = timed([&] { t.back = rollback.rollback_journal(journal); });
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 10000;
  fs::path dir = fs::temp_directory_path();
  bool loops = true;
  bool rollback = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--count") == 0)
      count = std::stoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--dir") == 0)
      dir = argv[i + 1];
    else if (std::strcmp(argv[i], "--only") == 0)
      loops = false, rollback = std::strcmp(argv[i + 1], "execute") != 0;
  }
  char tmpl_buf[4096];
  std::snprintf(tmpl_buf, sizeof tmpl_buf, "%s/execution-bench-XXXXXX", dir.c_str());
  if (!::mkdtemp(tmpl_buf)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl_buf;
  std::printf("execution_bench: %d moves into %d folders under %s\n", count, kFolders, root.c_str());

  Timed bare;
  if (loops) bare = bare_loop(root / "bare", count);
  const ProtocolTimes protocol = loops ? protocol_loop(root / "protocol", count) : ProtocolTimes{};
  const EngineTimes engine = journaled(root / "journaled", count, rollback);
  int moved = 0;
  for (const auto& r : engine.report.results) moved += r.action.type == ACTION_MOVE && r.status == "success";
  int moved_back = 0;
  for (const auto& r : engine.back.results) moved_back += r.action.type == ACTION_MOVE && r.status == "success";
  // moves/s and CPU microseconds per move of one figure.
  const auto line = [&](const char* what, const Timed& t, int moves, const std::string& note = {}) {
    std::printf("%-58s %8.1f moves/s %6.1f us CPU/move (%.2f s%s)\n", what, moves / t.wall, 1e6 * t.cpu / moves, t.wall,
                note.c_str());
  };
  if (loops) {
    line("bare loop (record+fdatasync, renameat2, record+fdatasync):", bare, count);
    line("protocol loop, execute (the engine's syncs only):", protocol.execute, count);
    line("protocol loop, back:", protocol.rollback, count);
  }
  line("journaled execute_plan:", engine.execute, count,
       ", " + std::to_string(moved) + " moved, status " + engine.report.status);
  if (rollback)
    line("journaled rollback_journal:", engine.rollback, moved_back,
         ", " + std::to_string(moved_back) + " back, " +
             std::to_string(engine.back.skipped_count + engine.back.failure_count) + " not");
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!loops) return 0;
  const double ratio = bare.wall / engine.execute.wall;
  std::printf("ratio journaled/bare: %.3f (goal: at least 0.5)\n", ratio);
  std::printf("ratio journaled/protocol: execute %.3f, rollback %.3f\n", protocol.execute.wall / engine.execute.wall,
              protocol.rollback.wall * moved_back / count / engine.rollback.wall);
  return ratio >= 0.5 ? 0 : 2;
}
