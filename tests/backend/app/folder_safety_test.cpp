#include "backend/app/folder_safety.h"

#include <gtest/gtest.h>

#include "backend/shared/errors.h"
#include "tests/backend/app/fake_environment.h"

using namespace quorvane;

TEST(FolderSafety, DestinationRefusals) {
  FakeEnvironment env({{"HOME", "/home/u"}, {"USERPROFILE", "/winprofile"}});
  FolderSafety safety(env, "/home/u/.local/share/quorvane");
  struct Case {
    const char* folder;
    const char* reason;
  };
  const Case cases[] = {
      {"", ""},
      {"/home/u/Sorted", ""},
      {"~/Sorted", ""},
      {"/", "TARGET_PATH_DRIVE_ROOT"},
      {"/etc/../", "TARGET_PATH_DRIVE_ROOT"},
      {"Sorted", "TARGET_PATH_RELATIVE"},
      {"./x", "TARGET_PATH_RELATIVE"},
      {"C:\\Sorted", "TARGET_PATH_RELATIVE"},
      {"/etc", "TARGET_PATH_SYSTEM_PROTECTED"},
      {"/usr/local/share", "TARGET_PATH_SYSTEM_PROTECTED"},
      {"/var/tmp", "TARGET_PATH_SYSTEM_PROTECTED"},
      {"/proc/1", "TARGET_PATH_SYSTEM_PROTECTED"},
      {"/dev", "TARGET_PATH_SYSTEM_PROTECTED"},
      {"/winprofile/AppData/Local", "TARGET_PATH_SYSTEM_PROTECTED"},
      {"/winprofile/Downloads", ""},
      {"/home/u/.local/share/quorvane", "TARGET_PATH_PROJECT_ROOT"},
      {"/home/u/.local/share/quorvane/output", "TARGET_PATH_PROJECT_ROOT"},
      {"/home/u", "TARGET_PATH_PROJECT_ROOT"},
      {"~", "TARGET_PATH_PROJECT_ROOT"},
      {"/home/u/.local/share/quorvane-other", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(safety.unsafe_destination_reason(c.folder), c.reason) << c.folder;
  }
  try {
    safety.ensure_safe_destination("/etc");
    ADD_FAILURE();
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(e.code(), "TARGET_PATH_SYSTEM_PROTECTED");
  }
}
