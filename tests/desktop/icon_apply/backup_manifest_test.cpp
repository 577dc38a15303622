// The backup manifest: its exact written layout and what the reader takes.
#include <gtest/gtest.h>

#include "desktop/src/icon_apply/formats/backup_manifest.h"

namespace qd = quorvane::desktop;

namespace {

// Gives the fault's description, or an empty text when the manifest was accepted. A fault with an
// empty description would look like acceptance here, so the refusal test also requires that each
// fault says something.
std::string fault_of(const std::string& text) {
  auto r = qd::read_manifest(text);
  if (auto* f = std::get_if<qd::ManifestFault>(&r)) return f->description;
  return "";
}

}  // namespace

TEST(BackupManifest, WritesFiveKeysInOrderWithoutMarkOrFinalLineFeed) {
  // Absent values are written as null and not left out, and the backslash of the path is doubled
  // as JSON requires.
  qd::IconBackupManifest empty{R"(C:\Photos)", {}, {}, {}, {}};
  EXPECT_EQ(qd::write_manifest(empty),
            "{\n  \"folder_path\": \"C:\\\\Photos\",\n  \"desktop_ini_content\": null,\n"
            "  \"managed_icon_backup_name\": null,\n  \"original_icon_relative_path\": null,\n"
            "  \"original_icon_backup_name\": null\n}");

  qd::IconBackupManifest full{R"(D:\资料)", "[.ShellClassInfo]\r\nIconResource=图标\\a.ico,0\r\n\x01\t",
                              "managed-icon.bin", "图标/a.ico", "original-icon.bin"};
  std::string text = qd::write_manifest(full);
  EXPECT_NE(text.find(R"("desktop_ini_content": "[.ShellClassInfo]\r\nIconResource=图标\\a.ico,0\r\n\u0001\t",)"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  auto back = qd::read_manifest(text);
  ASSERT_TRUE(std::holds_alternative<qd::IconBackupManifest>(back));
  const auto& m = std::get<qd::IconBackupManifest>(back);
  EXPECT_EQ(m.folder_path, full.folder_path);
  EXPECT_EQ(m.desktop_ini_content, full.desktop_ini_content);
  EXPECT_EQ(m.managed_icon_backup_name, full.managed_icon_backup_name);
  EXPECT_EQ(m.original_icon_relative_path, full.original_icon_relative_path);
  EXPECT_EQ(m.original_icon_backup_name, full.original_icon_backup_name);
}

TEST(BackupManifest, ReadsAnyKeyOrderExtraKeysAndTheArrayForm) {
  // On a fault it records the failure and returns an empty manifest, so the later checks still run
  // instead of std::get throwing.
  auto read = [](const std::string& text) {
    auto r = qd::read_manifest(text);
    EXPECT_TRUE(std::holds_alternative<qd::IconBackupManifest>(r)) << text << ": " << fault_of(text);
    return std::holds_alternative<qd::IconBackupManifest>(r) ? std::get<qd::IconBackupManifest>(r)
                                                             : qd::IconBackupManifest{};
  };
  // Keys that are not there read as absent values, unknown keys are passed over with all they
  // contain, and white space may surround the object.
  auto m = read(R"( {"original_icon_backup_name":null,"extra":{"deep":[1,{"x":[]}]},"folder_path":"F"}   )"
                "\r\n\t");
  EXPECT_EQ(m.folder_path, "F");
  EXPECT_FALSE(m.desktop_ini_content);
  m = read(R"(["F", "t\u00e9xt", null, "a/b.ico", "original-icon.bin"])");
  EXPECT_EQ(m.desktop_ini_content, "t\xC3\xA9xt");
  EXPECT_FALSE(m.managed_icon_backup_name);
  EXPECT_EQ(m.original_icon_relative_path, "a/b.ico");
}

TEST(BackupManifest, RefusesWhatItCannotTrust) {
  // folder_path must be there exactly once and be a string; the other fields may be null but not
  // of another type. An array needs exactly five items, so four and six are both refused, and
  // neither a byte-order mark before the value nor text after it is allowed.
  const char* refused[] = {
      R"({"desktop_ini_content":null})",
      R"({"folder_path":null})",
      R"({"folder_path":3})",
      R"({"folder_path":"F","folder_path":"G"})",
      R"({"folder_path":"F","managed_icon_backup_name":true})",
      R"({"folder_path":"F","desktop_ini_content":{"a":1}})",
      R"({"folder_path":"F"} x)",
      "\xEF\xBB\xBF{\"folder_path\":\"F\"}",
      R"(["F", null, null, null])",
      R"(["F", null, null, null, null, null])",
      R"([null, null, null, null, null])",
      R"("F")",
      R"({"folder_path":"F")",
      "",
  };
  for (const char* text : refused) EXPECT_NE(fault_of(text), "") << text;
  // Syntax faults say where.
  EXPECT_NE(fault_of("{\n  \"folder_path\": \"F\",\n  oops\n}").find("line 3"), std::string::npos);
}
