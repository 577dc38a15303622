// The home every test runs in (tests/support/test_home.h): folders of its
// own in the temp folder, handed to a child whose environment names none.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "backend/shared/core/environment.h"
#include "tests/support/test_home.h"

namespace quorvane::testing {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string>;

// A name missing from the test process reads as an empty path, which has no parent folder and so
// fails the first test.
const std::vector<std::string> kPlaces = {"HOME",           "XDG_CACHE_HOME",  "XDG_CONFIG_HOME",      "XDG_DATA_HOME",
                                          "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "QUORVANE_PROJECT_ROOT"};

TEST(OwnHome, EveryPlaceIsAFolderOfTheTestsOwnInTheTempFolder) {
  const ProcessEnvironment env;
  const fs::path root = fs::path(env.get_or("HOME", "")).parent_path();
  // Paths compare as text, so the temp folder is resolved first: a symbolic link or a trailing
  // slash in it would otherwise make equal folders differ.
  EXPECT_EQ(root.parent_path(), fs::canonical(fs::temp_directory_path()));
  for (const std::string& name : kPlaces) {
    const fs::path place = env.get_or(name, "");
    EXPECT_EQ(place.parent_path(), root) << name;
    EXPECT_TRUE(fs::is_directory(place)) << name;
  }
}

TEST(OwnHome, AChildGetsThePlacesItsEnvironmentDoesNotName) {
  const ProcessEnvironment env;
  Vars own;
  for (const std::string& name : kPlaces) own[name] = env.get_or(name, "");
  // The given values win over the test's own: naming XDG_CONFIG_HOME as /c replaces that one entry
  // and keeps the other six.
  auto own_with = [&](const Vars& named) {
    Vars out = own;
    for (const auto& [name, value] : named) out[name] = value;
    return out;
  };
  struct Case {
    const char* name;
    Vars given;
    Vars expected;
  };
  // With HOME given as /h, the XDG names stay out of the result, since the test's own folders
  // would override those under /h. The project root does not hang on HOME and is still filled in.
  const std::vector<Case> cases = {
      {"nothing named", {}, own},
      {"named places and other variables are kept",
       {{"XDG_CONFIG_HOME", "/c"}, {"QUORVANE_PROJECT_ROOT", "/p"}, {"LANG", "C"}},
       own_with({{"XDG_CONFIG_HOME", "/c"}, {"QUORVANE_PROJECT_ROOT", "/p"}, {"LANG", "C"}})},
      {"a HOME of its own holds its XDG folders",
       {{"HOME", "/h"}},
       {{"HOME", "/h"}, {"QUORVANE_PROJECT_ROOT", own["QUORVANE_PROJECT_ROOT"]}}},
  };
  // Whole maps are compared, so a variable too many fails just as a missing one does.
  for (const Case& c : cases) EXPECT_EQ(with_own_home(c.given), c.expected) << c.name;
}

}  // namespace
}  // namespace quorvane::testing
