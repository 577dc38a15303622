// Journaled moves against the bare minimum of a write-ahead mover, on the
// same disk in one run: 10,000 files moved into 10 folders
//   bare:      per file: append a 64-byte record + fdatasync, renameat2
//              (RENAME_NOREPLACE), append a record + fdatasync;
//   journaled: the execution engine's execute_plan (journal, step log with
//              its syncs and folds, run-time checks, the index).
// The bare loop writes its records because fdatasync of a file with nothing
// new in it costs nothing and would measure no durability at all.
// Usage: execution_bench [--count N] [--dir PATH]  (PATH on the disk to test;
// default: the system's temporary folder).
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "backend/execution/execution_engine.h"
#include "backend/execution/execution_journals.h"
#include "backend/execution/history_store.h"
#include "backend/execution/path_safety.h"
#include "backend/execution/precheck.h"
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

double bare_loop(const fs::path& root, int count) {
  const fs::path src = root / "src";
  const fs::path dst = root / "dst";
  make_files(src, count);
  for (int f = 0; f < kFolders; ++f) fs::create_directories(dst / ("folder_" + std::to_string(f)));
  int log = ::open((root / "moves.log").c_str(), O_CREAT | O_WRONLY | O_APPEND, 0600);
  char record[64];
  std::memset(record, 'r', sizeof record);
  record[63] = '\n';
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string from = (src / ("file_" + std::to_string(i) + ".dat")).string();
    const std::string to = destination(dst, i).string();
    if (::write(log, record, sizeof record) != sizeof record || ::fdatasync(log) != 0) std::perror("log");
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) std::perror("rename");
    if (::write(log, record, sizeof record) != sizeof record || ::fdatasync(log) != 0) std::perror("log");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(log);
  return seconds;
}

double journaled(const fs::path& root, int count, ExecutionReport& report) {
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
  const auto start = std::chrono::steady_clock::now();
  report = engine.execute_plan(plan);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  int count = 10000;
  fs::path dir = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--count") == 0)
      count = std::stoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--dir") == 0)
      dir = argv[i + 1];
  }
  char tmpl_buf[4096];
  std::snprintf(tmpl_buf, sizeof tmpl_buf, "%s/execution-bench-XXXXXX", dir.c_str());
  if (!::mkdtemp(tmpl_buf)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl_buf;
  std::printf("execution_bench: %d moves into %d folders under %s\n", count, kFolders, root.c_str());

  const double bare = bare_loop(root / "bare", count);
  ExecutionReport report;
  const double engine = journaled(root / "journaled", count, report);
  int moved = 0;
  for (const auto& r : report.results) moved += r.action.type == ACTION_MOVE && r.status == "success";
  const double bare_rate = count / bare;
  const double engine_rate = count / engine;
  std::printf("bare loop (record+fdatasync, renameat2, record+fdatasync): %8.1f moves/s (%.2f s)\n", bare_rate, bare);
  std::printf(
      "journaled execute_plan:                                     %8.1f moves/s (%.2f s, %d moved, status %s)\n",
      engine_rate, engine, moved, report.status.c_str());
  std::printf("ratio journaled/bare: %.3f (goal: at least 0.5)\n", engine_rate / bare_rate);
  std::error_code ec;
  fs::remove_all(root, ec);
  return engine_rate / bare_rate >= 0.5 ? 0 : 2;
}
