// A 10,000-move execute and its rollback over HTTP (build/bin/quorvane_api),
// beside the floor: a C loop over the same files on the same disk that,
// per move, fdatasyncs the source folder, renames with renameat2
// RENAME_NOREPLACE and fdatasyncs the destination folder (the durability a
// journaled move has to match on a file system where syncing a log does
// not make a rename durable).
// Each round makes a folder of N files, moves them into Docs and back with
// the floor, then plans them into Docs through the service (scripted
// planner), prechecks, and times POST execute and POST rollback.
// A request's time runs until its whole reply is in (not the bench's own
// parse of it). Prints per round and min / median / max of: moves/s of each, the ratios
// ours / floor (goal: at least 0.7 for both), and the service's CPU time.
// Usage: execution_http_bench [--count N] [--rounds R] [--dir PATH]
//        [--wrap "PROGRAM ARGS"]: the service runs under that program (a
//        profiler, or a script that execs another build's service), which
//        gets the service's path as its last argument; the CPU figure is
//        then that of the wrapper's process.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/app/sessions/session_store.h"
#include "backend/app/sources/source_manager.h"
#include "backend/shared/clock.h"
#include "backend/shared/file_system.h"
#include "bench/support/service_rounds.h"
#include "tests/backend/http/service_fixture.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/scripted_planner.h"

namespace fs = std::filesystem;
using namespace quorvane;
using namespace quorvane::testing;

namespace {

std::string file_name(int i) { return "file_" + std::to_string(i) + ".txt"; }

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field && i <= 15; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Seconds for moving every file from `from` to `to` the floor's way.
double floor_moves(const fs::path& from, const fs::path& to, int count) {
  const int src = ::open(from.c_str(), O_RDONLY | O_DIRECTORY);
  const int dst = ::open(to.c_str(), O_RDONLY | O_DIRECTORY);
  if (src < 0 || dst < 0) std::perror("open folder");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string name = file_name(i);
    if (::fdatasync(src) != 0) std::perror("fdatasync");
    if (::renameat2(src, name.c_str(), dst, name.c_str(), RENAME_NOREPLACE) != 0) std::perror("renameat2");
    if (::fdatasync(dst) != 0) std::perror("fdatasync");
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ::close(src);
  ::close(dst);
  return seconds;
}

struct Round {
  double floor_execute = 0, floor_rollback = 0, execute = 0, rollback = 0, execute_cpu = 0, rollback_cpu = 0;
};

std::string api(const std::string& id, const std::string& action) { return "/api/sessions/" + id + "/" + action; }

bool run_round(RunningService& service, SessionStore& store, const fs::path& work, int count, Round& out) {
  fs::create_directories(work / "Docs");
  std::string lines;
  for (int i = 0; i < count; ++i) {
    std::ofstream(work / file_name(i)) << "body " << i;
    lines += (i ? "\n" : "") + file_name(i) + " | file | 资料 | 文本";
  }
  ::sync();
  out.floor_execute = floor_moves(work, work / "Docs", count);
  out.floor_rollback = floor_moves(work / "Docs", work, count);
  fs::remove(work / "Docs");
  ::sync();

  const Reply created = bench::call_long(service, "POST", "/api/sessions", Json{{"target_dir", work.string()}});
  if (created.status != 200) {
    std::fprintf(stderr, "create: %s\n", created.text.c_str());
    return false;
  }
  const std::string id = created.body.value("session_id", "");
  OrganizerSession session = *store.load(id);
  session.scan_lines = lines;
  RealFileSystem files;
  SourceManager(files).ensure_planner_items(session, &lines);
  session.stage = "planning";
  store.save(session);
  bench::call_long(service, "POST", api(id, "messages"), Json{{"content", "整理"}});
  const Reply checked = bench::call_long(service, "POST", api(id, "precheck"), Json::object());
  if (checked.body.value("session_snapshot", Json::object()).value("stage", "") != "ready_to_execute") {
    std::fprintf(stderr, "precheck: %d %.300s\n", checked.status, checked.text.c_str());
    return false;
  }
  const pid_t pid = service.process().pid();
  double cpu = cpu_seconds(pid);
  const Reply executed = bench::call_long(service, "POST", api(id, "execute"), Json{{"confirm", true}}, &out.execute);
  out.execute_cpu = cpu_seconds(pid) - cpu;
  const Json report = executed.body.value("session_snapshot", Json::object()).value("execution_report", Json::object());
  if (executed.status != 200 || report.value("success_count", 0) != count + 1) {
    std::fprintf(stderr, "execute: %d %.300s\n", executed.status, report.dump().c_str());
    return false;
  }
  cpu = cpu_seconds(pid);
  const Reply rolled = bench::call_long(service, "POST", api(id, "rollback"), Json{{"confirm", true}}, &out.rollback);
  out.rollback_cpu = cpu_seconds(pid) - cpu;
  if (rolled.status != 200 || !fs::exists(work / file_name(count - 1))) {
    std::fprintf(stderr, "rollback: %d %.300s\n", rolled.status, rolled.text.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 10000;
  int rounds = 3;
  fs::path dir = fs::temp_directory_path();
  std::vector<std::string> wrap;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--count") == 0) {
      count = std::atoi(argv[i + 1]);
    } else if (std::strcmp(argv[i], "--rounds") == 0) {
      rounds = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--dir") == 0) {
      dir = argv[i + 1];
    } else if (std::strcmp(argv[i], "--wrap") == 0) {
      std::istringstream words(argv[i + 1]);
      for (std::string word; words >> word;) wrap.push_back(word);
    }
  }
  char tmpl[4096];
  std::snprintf(tmpl, sizeof tmpl, "%s/execution-http-bench-XXXXXX", dir.c_str());
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;
  const fs::path project = root / "project";
  fs::create_directories(project);
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("execution_http_bench: %d moves into Docs and back, %d rounds, under %s; load %.1f %.1f %.1f\n", count,
              rounds, root.c_str(), load[0], load[1], load[2]);

  int status = 0;
  {
    ScriptedModelServer models;
    models.add_rule(
        planner_rule(Json::array({{{"content", "全部放入 Docs。"}, {"diff", "all"}, {"target_dir", "Docs"}}})));
    RunningService service(project, {}, wrap);
    const Json text_model{{"families",
                           {{"text",
                             {{"preset", {{"OPENAI_BASE_URL", models.base_url()}, {"OPENAI_MODEL", "plan-m"}}},
                              {"secret", {{"action", "replace"}, {"value", "plan-key"}}}}}}}};
    service.call("PATCH", "/api/settings", &text_model);
    RealFileSystem files;
    SystemClock clock;
    SessionStore store(project / "output" / "sessions", files, clock);

    std::vector<double> exec_ratio, rollback_ratio, exec_rate, rollback_rate, floor_exec, floor_rollback;
    std::printf("%5s %12s %12s %12s %12s %8s %8s %8s %8s\n", "round", "floor ex/s", "ours ex/s", "floor rb/s",
                "ours rb/s", "ex x", "rb x", "ex cpu", "rb cpu");
    for (int r = 0; r < rounds; ++r) {
      Round round;
      if (!run_round(service, store, root / ("work" + std::to_string(r)), count, round)) {
        status = 1;
        break;
      }
      const double fe = count / round.floor_execute, fr = count / round.floor_rollback;
      const double oe = count / round.execute, orb = count / round.rollback;
      floor_exec.push_back(fe);
      floor_rollback.push_back(fr);
      exec_rate.push_back(oe);
      rollback_rate.push_back(orb);
      exec_ratio.push_back(oe / fe);
      rollback_ratio.push_back(orb / fr);
      std::printf("%5d %12.0f %12.0f %12.0f %12.0f %8.2f %8.2f %7.2fs %7.2fs\n", r + 1, fe, oe, fr, orb, oe / fe,
                  orb / fr, round.execute_cpu, round.rollback_cpu);
      std::fflush(stdout);
    }
    if (!exec_ratio.empty()) {
      auto line = [](const char* what, const std::vector<double>& v, const char* format) {
        const bench::Spread s = bench::spread(v);
        std::printf("%-34s min ", what);
        std::printf(format, s.min);
        std::printf("  median ");
        std::printf(format, s.median);
        std::printf("  max ");
        std::printf(format, s.max);
        std::printf("\n");
      };
      line("floor execute (moves/s)", floor_exec, "%.0f");
      line("ours execute over HTTP (moves/s)", exec_rate, "%.0f");
      line("floor rollback (moves/s)", floor_rollback, "%.0f");
      line("ours rollback over HTTP (moves/s)", rollback_rate, "%.0f");
      line("execute ours/floor (goal >= 0.7)", exec_ratio, "%.2f");
      line("rollback ours/floor (goal >= 0.7)", rollback_ratio, "%.2f");
    }
  }
  ::getloadavg(load, 3);
  std::printf("load at the end %.1f %.1f %.1f\n", load[0], load[1], load[2]);
  std::error_code ec;
  fs::remove_all(root, ec);
  return status;
}
