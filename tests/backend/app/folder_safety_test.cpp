/*
 * Runs one table of destination folders against their expected reason codes, where an empty reason
 * means the folder is accepted, and then checks that the throwing form reports the same code. Home
 * and data root are supplied by the test, so the results do not depend on the account running it.
 */
#include "backend/app/targets/folder_safety.h"

#include <gtest/gtest.h>

#include "backend/shared/core/environment.h"
#include "backend/shared/errors.h"

using namespace quorvane;

TEST(FolderSafety, DestinationRefusals) {
  // The data root sits in the account's home, as on a desktop.
  const std::string home = "/home/quorvane-test-user";
  ProcessEnvironment env(std::map<std::string, std::string>{{"HOME", home}});
  RealFileSystem fs;
  ProtectedFolders table(env, home + "/.local/share/quorvane", fs);
  FolderSafety safety(table);
  struct Case {
    std::string folder;
    std::string reason;
  };
  // Paths are judged after expansion and normalisation: "/etc/../" counts as the root. The data
  // root's parents are refused along with its contents, but "quorvane-other" merely shares the
  // start of its name and is accepted, so comparison must go by whole path components. The NUL is
  // added as a separate string because a literal would end there.
  const Case cases[] = {
      {"", ""},
      {home + "/Sorted", ""},
      {"~/Sorted", ""},
      {"/", "TARGET_PATH_DRIVE_ROOT"},
      {"/etc/../", "TARGET_PATH_DRIVE_ROOT"},
      {"Sorted", "TARGET_PATH_RELATIVE"},
      {"./x", "TARGET_PATH_RELATIVE"},
      {"C:\\Sorted", "TARGET_PATH_RELATIVE"},
      {home + "/a" + std::string(1, '\0') + "b", "TARGET_PATH_RELATIVE"},
      {"/etc", "TARGET_PATH_SYSTEM_PROTECTED"},
      {"/usr/local/share", "TARGET_PATH_SYSTEM_PROTECTED"},
      {"/var/tmp", "TARGET_PATH_SYSTEM_PROTECTED"},
      {"/proc/1", "TARGET_PATH_SYSTEM_PROTECTED"},
      {"/dev", "TARGET_PATH_SYSTEM_PROTECTED"},
      {"/lib64/x", "TARGET_PATH_SYSTEM_PROTECTED"},
      {home + "/.config/app", "TARGET_PATH_SYSTEM_PROTECTED"},
      {home + "/.local/share/quorvane", "TARGET_PATH_PROJECT_ROOT"},
      {home + "/.local/share/quorvane/output", "TARGET_PATH_PROJECT_ROOT"},
      {home + "/.local", "TARGET_PATH_PROJECT_ROOT"},
      {home, "TARGET_PATH_PROJECT_ROOT"},
      {"~", "TARGET_PATH_PROJECT_ROOT"},
      {home + "/.local/share/quorvane-other", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safety.unsafe_destination_reason(c.folder), c.reason) << c.folder;
  }
  try {
    safety.ensure_safe_destination("/etc");
    // Reached only if nothing was thrown, which would otherwise let the test pass.
    ADD_FAILURE();
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(e.code(), "TARGET_PATH_SYSTEM_PROTECTED");
  }
}
