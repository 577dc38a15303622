#include "tests/support/test_home.h"

#include <stdlib.h>

#include <stdexcept>

#include "backend/shared/core/environment.h"

namespace quorvane::testing {

namespace fs = std::filesystem;

namespace {

// The variables that place a home, with the folder of each under the root.
struct HomeFolder {
  const char* variable;
  const char* folder;
};
constexpr HomeFolder kHomeFolders[] = {
    {"HOME", "home"},          {"XDG_CACHE_HOME", "cache"}, {"XDG_CONFIG_HOME", "config"},
    {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "state"}, {"XDG_RUNTIME_DIR", "run"}};
constexpr const char* kProjectRoot = "QUORVANE_PROJECT_ROOT";

void point(const char* name, const fs::path& folder) {
  fs::create_directories(folder);
  // XDG_RUNTIME_DIR must be the user's alone; the rest may be too.
  fs::permissions(folder, fs::perms::owner_all);
  if (::setenv(name, folder.c_str(), 1) != 0) throw std::runtime_error(std::string("cannot set ") + name);
}

}  // namespace

OwnHome::OwnHome() {
  for (const HomeFolder& home : kHomeFolders) point(home.variable, root_ / home.folder);
  point(kProjectRoot, root_ / "project");
}

std::map<std::string, std::string> with_own_home(std::map<std::string, std::string> env) {
  const ProcessEnvironment own;
  auto add = [&](const char* name) {
    if (auto value = own.get(name)) env.emplace(name, *value);
  };
  add(kProjectRoot);
  if (!env.contains("HOME"))
    for (const HomeFolder& home : kHomeFolders) add(home.variable);
  return env;
}

}  // namespace quorvane::testing
