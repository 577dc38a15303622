#pragma once
// Shared set-up of the settings tests: a temporary project root, an
// in-memory environment, the real file system and a protector whose key
// lives in the temporary folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "backend/shared/core/environment.h"
#include "backend/shared/core/json.h"
#include "backend/shared/file_system.h"
#include "backend/shared/settings/secret_protector.h"
#include "backend/shared/settings/settings_service.h"
#include "tests/support/failing_file_system.h"
#include "tests/support/temp_dir.h"

namespace quorvane::testing_settings {

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { protector_ = std::make_unique<SecretProtector>(root_ / "user-config" / "quorvane"); }
  void TearDown() override { service_.reset(); }

  std::filesystem::path config_path() const { return root_ / "config.json"; }
  std::filesystem::path legacy_icon_path() const { return root_ / "output" / "icon_workbench" / "config.json"; }
  void write_config(const Json& value) { write_text(config_path(), value.dump(2)); }
  Json read_config() const { return Json::parse(read_text(config_path())); }

  // (Re)starts the service over the same files, as a new process would.
  SettingsService& start() {
    service_.reset();
    SettingsPaths paths{
        config_path(), {}, root_ / "logs" / "backend" / "runtime.log", root_ / "logs" / "backend" / "debug.jsonl"};
    service_ = std::make_unique<SettingsService>(paths, fs_, env_, *protector_);
    return *service_;
  }
  SettingsService& service() { return *service_; }

  testing::TempDir dir_;
  std::filesystem::path root_ = dir_.path();
  ProcessEnvironment env_{{}};
  testing::FailingFileSystem fs_;  // passes every call on unless a test says otherwise
  std::unique_ptr<SecretProtector> protector_;
  std::unique_ptr<SettingsService> service_;
};

}  // namespace quorvane::testing_settings
