#pragma once
// Shared set-up of the icon workbench tests: a temporary project with the
// icon workbench root, a settings service, a clock that moves only when told
// (in microseconds), a scripted model server, and the workbench itself with
// waits between task polls recorded instead of slept.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "backend/api/icon_image_check.h"
#include "backend/icon_workbench/client/image_client.h"
#include "backend/icon_workbench/service/workbench_service.h"
#include "backend/shared/core/environment.h"
#include "backend/shared/errors.h"
#include "backend/shared/file_system.h"
#include "backend/shared/settings/secret_protector.h"
#include "backend/shared/settings/settings_service.h"
#include "tests/support/scripted_model_server.h"
#include "tests/support/temp_dir.h"

namespace quorvane::icon_testing {

namespace fs = std::filesystem;
using quorvane::testing::ScriptedModelServer;
using quorvane::testing::ScriptedRule;

class StepClock final : public Clock {
 public:
  TimePoint now() const override { return TimePoint(std::chrono::microseconds(micros_.load())); }
  void advance_micros(std::int64_t n) { micros_ += n; }
  void advance_seconds(std::int64_t n) { micros_ += n * 1000000; }

 private:
  std::atomic<std::int64_t> micros_{1740816930LL * 1000000};  // 2025-03-01T08:15:30Z
};

class RecordingSleeper final : public icon::Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds d) const override {
    std::lock_guard lock(mutex_);
    waits_.push_back(d);
  }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::chrono::milliseconds> waits_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// What a refusal says: the code of a not-found error, the message of any
// other (the HTTP layer answers them so); "(accepted)" when nothing throws.
// With `kind`, the kind of error is checked too.
template <typename F>
std::string refusal(F&& call, std::optional<ErrorKind> kind = std::nullopt) {
  try {
    call();
  } catch (const ServiceError& e) {
    if (kind) {
      EXPECT_EQ(e.kind(), *kind) << e.code();
    }
    return e.kind() == ErrorKind::NotFound || e.detail().empty() ? e.code() : e.detail();
  }
  return "(accepted)";
}

class IconTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project_);
    protector_ = std::make_unique<SecretProtector>(tmp_ / "keys");
    settings_ = std::make_unique<SettingsService>(
        SettingsPaths{project_ / "config.json", {}, project_ / "runtime.log", project_ / "debug.jsonl"}, fs_, env_,
        *protector_);
    icon::IconWorkbenchDeps deps;
    deps.root = root();
    deps.fs = &fs_;
    deps.clock = &clock_;
    deps.settings = settings_.get();
    deps.cwd = work_;
    deps.sleeper = &sleeper_;
    deps.images = &images_;
    service_ = std::make_unique<icon::IconWorkbenchService>(deps);
  }

  fs::path root() const { return project_ / "output" / "icon_workbench"; }
  icon::IconWorkbenchService& icons() { return *service_; }
  SettingsService& settings() { return *settings_; }

  // A folder under the work area, with a file in it.
  std::string folder(const std::string& name) {
    fs::create_directories(work_ / name);
    std::ofstream(work_ / name / "notes.txt") << "x";
    return (work_ / name).string();
  }

  // The text model and the image model at the scripted server.
  void configure_models(const std::string& image_base = {}) {
    settings().update_settings(
        Json{{"families",
              {{"text",
                {{"preset", {{"OPENAI_BASE_URL", server_.base_url()}, {"OPENAI_MODEL", "text-m"}}},
                 {"secret", {{"action", "replace"}, {"value", "text-key"}}}}}}}});
    icons().update_config(Json{{"image_model",
                                {{"base_url", image_base.empty() ? server_.base_url() : image_base},
                                 {"model", "image-m"},
                                 {"api_key", "image-key"}}}});
  }

  Json create(const std::vector<std::string>& paths) { return icons().create_session(paths); }

  const Json& folder_of(const Json& session, const std::string& name) {
    for (const Json& f : session["folders"])
      if (f["folder_name"] == name) return f;
    static const Json none;
    ADD_FAILURE() << "no folder " << name;
    return none;
  }

  testing::TempDir tmp_;
  fs::path project_ = tmp_ / "project";
  fs::path work_ = tmp_ / "work";
  RealFileSystem fs_;
  ProcessEnvironment env_{{}};
  StepClock clock_;
  RecordingSleeper sleeper_;
  api::ReaderModuleImageCheck images_;
  std::unique_ptr<SecretProtector> protector_;
  std::unique_ptr<SettingsService> settings_;
  std::unique_ptr<icon::IconWorkbenchService> service_;
  ScriptedModelServer server_;
};

}  // namespace quorvane::icon_testing
