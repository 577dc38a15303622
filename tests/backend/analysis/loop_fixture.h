/*
 * Runs workers and whole analysis cycles in a test and keeps what they did for later checks.
 * LoopRig owns the parts and hands pointers to them to each worker or cycle it makes, so the rig
 * has to outlive both. A test scripts the server or sets base_url first, runs the loop with the
 * handler of an EventLog, and then reads the events, the recorded waits and the debug records.
 * Events and waits can arrive from several batch threads, so both recorders lock around their
 * lists. The free functions build numbered entries and file names and cut results into lines.
 */
#pragma once
// The analysis loop wired to the scripted model server over real HTTP: the
// test's own environment (tunables), a vision switch, a file reader over the
// stand-in image describer, a debug log in a temporary folder, a retry wait
// that records instead of sleeping, and an event log safe to call from the
// batch threads (which also notes calls that overlap).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/ai/model_clients.h"
#include "backend/ai/openai_client.h"
#include "backend/analysis/loop/analysis_cycle.h"
#include "backend/analysis/loop/request_retry.h"
#include "backend/analysis/loop/worker_conversation.h"
#include "backend/analysis/tools/tool_dispatch.h"
#include "backend/shared/clock.h"
#include "backend/shared/config.h"
#include "backend/shared/core/environment.h"
#include "backend/shared/debug_events.h"
#include "tests/backend/analysis/reader_fixture.h"
#include "tests/support/scripted_analyst.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_dir.h"

namespace quorvane::analysis::testing_support {

class RecordingWait final : public RetryWait {
 public:
  bool wait(std::chrono::milliseconds duration, const ai::CancelToken*) const override {
    std::lock_guard lock(mutex_);
    waits.push_back(duration);
    // The duration is recorded before this, so the interrupted wait is listed too. Cancelling the
    // token and returning false imitates a user who stops the run while it is waiting to retry.
    if (cancel_during_wait) {
      cancel_during_wait->cancel();
      return false;
    }
    return true;
  }
  // Public and read without the lock, so look at it only after the threads that wait have
  // finished.
  mutable std::vector<std::chrono::milliseconds> waits;
  std::shared_ptr<ai::CancelToken> cancel_during_wait;

 private:
  mutable std::mutex mutex_;
};

class EventLog {
 public:
  // The handler captures this log, which must therefore outlive the run that uses it.
  EventHandler handler() {
    return [this](const std::string& type, const Json& data) {
      // fetch_add returns the count before the call, so a value above 0 means another thread is
      // still inside. The count drops only after on_event returns, so a slow on_event widens the
      // window in which an overlap is noticed.
      if (inside_.fetch_add(1) > 0) overlapped_ = true;
      {
        std::lock_guard lock(mutex_);
        events_.emplace_back(type, data);
      }
      // Called outside the lock, so that on_event may itself call events() or of() without a
      // deadlock.
      if (on_event) on_event(type, data);
      inside_.fetch_sub(1);
    };
  }
  // Returns a copy made under the lock; of() and types() walk such a snapshot while other threads
  // go on recording.
  std::vector<std::pair<std::string, Json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<Json> of(const std::string& type) const {
    std::vector<Json> out;
    for (const auto& [t, d] : events())
      if (t == type) out.push_back(d);
    return out;
  }
  std::vector<std::string> types(const std::vector<std::string>& skip = {}) const {
    std::vector<std::string> out;
    for (const auto& [t, d] : events())
      if (std::find(skip.begin(), skip.end(), t) == skip.end()) out.push_back(t);
    return out;
  }
  bool overlapped() const { return overlapped_; }
  // Called after recording, on the emitting thread (tests react to progress).
  std::function<void(const std::string&, const Json&)> on_event;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
};

using Vars = std::map<std::string, std::string>;

// Members are initialised in declaration order, so env stands before config, and config,
// dispatcher and wait before deps. deps and the client callback hold addresses inside the rig, so
// it must stay where it was built.
struct LoopRig {
  explicit LoopRig(std::map<std::string, std::string> vars = {}, bool vision_enabled = false)
      : env(std::move(vars)),
        config(env, nullptr),
        vision(vision_enabled),
        clients(
            [this](const std::string& family) {
              if (family == "vision") return Json{{"enabled", vision}};
              // base_url is looked at on each call of the callback, so a test may set it after
              // construction.
              return Json{{"base_url", base_url.empty() ? server.base_url() : base_url}, {"api_key", "sk-test"}};
            },
            config, env),
        debug_log(dir / "debug.jsonl", clock, [] { return true; }),
        dispatcher(reader.reader),
        deps{&clients, &config, &dispatcher, &wait, &debug_log} {}

  AnalysisWorker worker() const { return AnalysisWorker(deps); }
  AnalysisCycle cycle() const { return AnalysisCycle(deps); }

  std::vector<Json> debug_records() const {
    std::vector<Json> out;
    std::ifstream in(dir / "debug.jsonl");
    std::string line;
    while (std::getline(in, line)) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<std::string> debug_kinds() const {
    std::vector<std::string> out;
    for (const Json& r : debug_records()) out.push_back(r["kind"].get<std::string>());
    return out;
  }

  quorvane::testing::TempDir dir;
  quorvane::testing::ScriptedModelServer server;
  std::string base_url;  // "" = the in-process server
  ProcessEnvironment env;
  Configuration config;
  bool vision;
  ai::ModelClientFactory clients;
  SystemClock clock;
  DebugEventLog debug_log;
  ReaderRig reader;
  AnalysisToolDispatcher dispatcher;
  RecordingWait wait;
  AnalysisLoopDeps deps;
};

// Records F001... for entries "name" under `folder` (files need not exist:
// validation by id never reads the disk).
inline EntryContext records_context(const std::string& folder, std::size_t n, const std::string& stem = "doc",
                                    std::size_t first_id = 1) {
  Json records = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    // Counting from 1000 keeps the names at four digits, so they sort in numeric order for up to
    // 9000 entries.
    const std::string name = stem + std::to_string(1000 + i) + ".txt";
    records.push_back({{"entry_id", numbered_entry_id(first_id + i)},
                       {"entry_name", name},
                       {"entry_type", "file"},
                       {"absolute_path", folder + "/" + name},
                       {"allowed_base_dir", folder}});
  }
  return build_entry_context_from_records(records);
}

// "file_007.txt": the names of generated folders.
inline std::string file_name(std::size_t i) {
  // 32 bytes suffice for any index: 9 fixed characters, at most 20 digits and the final zero make
  // 30.
  char name[32];
  std::snprintf(name, sizeof name, "file_%03zu.txt", i);
  return name;
}

// A final line break adds no empty line, but one in the middle is kept: "a\n\nb\n" gives "a", ""
// and "b", and an empty text gives no lines.
inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace quorvane::analysis::testing_support
