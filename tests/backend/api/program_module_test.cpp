// Modules built beside the service: found where the build put them, and a
// module of another build (other table version or size) or a missing one
// refused with the reason.
#include <gtest/gtest.h>

#include "backend/api/desktop_session/desktop_session_table.h"
#include "backend/shared/core/program_module.h"
#include "tests/support/child_process.h"

namespace quorvane {
namespace {

TEST(ProgramModules, OpenedFromTheBuildAndRefusedWhenMissingOrOfAnotherBuild) {
  const std::string built = testing::built_program(api::DESKTOP_SESSION_MODULE_FILE).string();
  struct Case {
    const char* name;
    const char* file;
    int version;
    std::size_t size;
    // Part of the reason expected; the empty text doubles as the mark of a case that must open.
    const char* problem;  // "" when opened
  };
  // The second and third cases each change one value of the working case, the version by 1 or the
  // size by 8 bytes, so each check has to refuse without help from the other.
  const Case cases[] = {
      {"this build", api::DESKTOP_SESSION_MODULE_FILE, api::DESKTOP_SESSION_MODULE_VERSION,
       sizeof(api::DesktopSessionTable), ""},
      {"other version", api::DESKTOP_SESSION_MODULE_FILE, api::DESKTOP_SESSION_MODULE_VERSION + 1,
       sizeof(api::DesktopSessionTable), "belongs to another build"},
      {"other size", api::DESKTOP_SESSION_MODULE_FILE, api::DESKTOP_SESSION_MODULE_VERSION,
       sizeof(api::DesktopSessionTable) + 8, "belongs to another build"},
      {"missing", "quorvane_no_such_module.so", 1, 16, "was not found"},
  };
  for (const Case& c : cases) {
    // Cases naming the real module get its built path; the missing one gets a path that does not
    // exist, so it cannot be found by accident.
    const std::string path = std::string(c.file) == api::DESKTOP_SESSION_MODULE_FILE ? built : "/nonexistent/x.so";
    const OpenedProgramModule opened = open_program_module(
        {"the test module", c.file, path.c_str(), api::DESKTOP_SESSION_MODULE_SYMBOL}, c.version, c.size);
    // Table and problem exclude each other: an opened module has a table and no reason, a refused
    // one a null table and a reason that begins with the name passed in.
    if (*c.problem == '\0') {
      EXPECT_NE(opened.table, nullptr) << c.name << ": " << opened.problem;
      EXPECT_EQ(opened.problem, "") << c.name;
    } else {
      EXPECT_EQ(opened.table, nullptr) << c.name;
      EXPECT_NE(opened.problem.find(c.problem), std::string::npos) << c.name << ": " << opened.problem;
      EXPECT_TRUE(opened.problem.starts_with("the test module ")) << c.name << ": " << opened.problem;
    }
  }
}

}  // namespace
}  // namespace quorvane
