/*
 * Gathers in one object what a model round borrows by pointer, so a test makes a RoundRig, asks it
 * for rounds and keeps it alive while they run. The client factory takes its base URL from the
 * scripted server owned by the same rig, so model calls end up there. EventLog and TableReader
 * store what they are given in plain vectors, in call order, for checks afterwards. Of the shared
 * state, the clock's time is guarded by a lock.
 */
#pragma once
// A model round wired to the scripted model server over real HTTP, with an
// environment, configuration and clock of the test's own, and a content
// reader that answers from a table of paths.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/ai/model_clients.h"
#include "backend/organize/conversation/model_round.h"
#include "backend/organize/conversation/organizer_cycle.h"
#include "backend/shared/clock.h"
#include "backend/shared/config.h"
#include "backend/shared/core/environment.h"
#include "tests/support/scripted_model_server.h"

namespace quorvane::organize::testing_support {

// Each reading moves the time on by `step`.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::chrono::seconds step = std::chrono::seconds(0)) : step_(step) {}
  // Adds the step before returning, so the first reading is already start plus step; with the
  // default step of zero, time stands still.
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    t_ += step_;
    return t_;
  }

 private:
  std::chrono::seconds step_;
  mutable std::mutex mutex_;
  mutable TimePoint t_{std::chrono::hours(24 * 365 * 50)};
};

class TableReader final : public ItemContentReader {
 public:
  std::map<std::string, std::string> texts;
  std::vector<std::pair<std::string, std::string>> reads;  // (path, base)
  // Records the read before the lookup, so paths missing from the table are logged too; those
  // answer with an error text instead of throwing.
  std::string read(const std::string& path, std::size_t, const std::string& base) override {
    reads.emplace_back(path, base);
    auto it = texts.find(path);
    return it == texts.end() ? "错误：文件不存在" : it->second;
  }
};

struct EventLog {
  std::vector<std::pair<std::string, Json>> events;
  EventHandler handler() {
    // The handler keeps a pointer to this log, which must outlive it and stay at the same address.
    return [this](const std::string& type, const Json& data) { events.emplace_back(type, data); };
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& [t, d] : events) out.push_back(t);
    return out;
  }
  // Types without the streamed text events.
  std::vector<std::string> milestones() const {
    std::vector<std::string> out;
    for (const auto& [t, d] : events)
      if (t != "ai_chunk" && t != "model_wait_start" && t != "model_wait_end" && t != "ai_streaming_start" &&
          t != "ai_streaming_end")
        out.push_back(t);
    return out;
  }
};

using Vars = std::map<std::string, std::string>;

struct RoundRig {
  explicit RoundRig(std::map<std::string, std::string> vars = {},
                    std::chrono::seconds clock_step = std::chrono::seconds(0))
      : env(std::move(vars)),
        config(env, nullptr),
        clock(clock_step),
        clients(
            [this](const std::string&) {
              return Json{{"base_url", server.base_url()}, {"api_key", "sk-test"}};
            },
            config, env) {}

  OrganizerModelRound round(DebugPromptHistory* history = nullptr) {
    return OrganizerModelRound(ModelRoundDeps{&clients, &config, &env, &clock, history, nullptr});
  }

  // Order matters: members are built from top to bottom, and config needs env, while clients needs
  // config and env.
  testing::ScriptedModelServer server;
  ProcessEnvironment env;
  Configuration config;
  SteppingClock clock;
  ai::ModelClientFactory clients;
};

}  // namespace quorvane::organize::testing_support
