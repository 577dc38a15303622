// Apply, restore and clear on temporary folders with the recorded folder
// shell: what the folder and the per-user store hold afterwards, the
// backup that survives repeated applies, and the refusals that keep the
// folder's earlier state.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop/src/icon_apply/folder_shell.h"
#include "tests/desktop/support/recorded_folder_shell.h"
#include "desktop/src/icon_apply/formats/backup_manifest.h"
#include "desktop/src/icon_apply/formats/desktop_ini.h"
#include "desktop/src/icon_apply/formats/ico_builder.h"
#include "desktop/src/icon_apply/formats/windows_path.h"
#include "desktop/src/icon_apply/icon_apply.h"
#include "desktop/src/icon_apply/icon_restore.h"
#include "desktop/src/icon_apply/icon_store.h"
#include "desktop/src/common/host_error.h"
#include "tests/desktop/icon_apply/icon_fixtures.h"

namespace qd = quorvane::desktop;
namespace fs = std::filesystem;
using icon_fixtures::image_bytes;
using icon_fixtures::read_file;
using icon_fixtures::snapshot;
using icon_fixtures::write_file;

namespace {

using Flags = std::set<char>;

// Holds one applier and one restorer that share a store and a recorded shell, so a test can apply
// with one and undo with the other. Members are built in the order they are declared, so builder,
// shell and store must stay above the two that take them.
class FolderIcons : public icon_fixtures::TempTree {
 protected:
  // The base class goes first because the lines after it use its base and folder. The picture lies
  // outside the folder, so it does not show up in the folder's snapshots.
  void SetUp() override {
    TempTree::SetUp();
    image = base / "previews" / "v1.png";
    write_file(image, image_bytes(96, 96, 4));
    text = folder.string();
  }

  // Returns the text of a CommandFailure, or an empty text when nothing was thrown. Other
  // exceptions pass through and fail the test.
  std::string failure(const std::function<void()>& f) {
    try {
      f();
    } catch (const qd::CommandFailure& e) {
      return e.what();
    }
    return "";
  }
  void apply(const std::string& mode = "in_folder") { applier.apply(text, image.string(), mode); }
  // The directory is named by a key made from the folder's path as text, so two spellings of one
  // folder have two backups.
  fs::path backup() const { return icon_root() / "icon_backups" / qd::folder_key(text); }
  // The folder's custom-icon PNGs in the central store.
  std::vector<fs::path> pngs() const {
    // The check comes first because directory_iterator throws on a directory that does not exist,
    // and the store makes managed_icons only when it is needed.
    std::vector<fs::path> found;
    if (!fs::exists(icon_root() / "managed_icons")) return found;
    for (const auto& e : fs::directory_iterator(icon_root() / "managed_icons"))
      if (e.path().extension() == ".png") found.push_back(e.path());
    return found;
  }
  // Reads the manifest afresh on each call, so a test sees the result of the latest apply. With an
  // unreadable manifest std::get throws and the test ends there.
  qd::IconBackupManifest manifest() const {
    auto r = qd::read_manifest(read_file(backup() / "manifest.json"));
    EXPECT_TRUE(std::holds_alternative<qd::IconBackupManifest>(r));
    return std::get<qd::IconBackupManifest>(r);
  }
  // Asks the recorded shell, not the file system: h, s and r are the hidden, system and read-only
  // flags set through attrib.
  Flags flags(const fs::path& p) const { return shell.attributes(p.string()); }

  fs::path image;
  std::string text;
  qd::IcoBuilder builder;
  qd::testing::RecordedFolderShell shell;
  qd::IconStore store{env};
  const std::string users_icon = "file:///home/u/%E5%9B%BE/mine.png";
  qd::IconApplier applier{store, shell, builder};
  qd::IconRestorer restorer{store, shell};
};

}  // namespace

TEST_F(FolderIcons, AFreshFolderGetsItsIconHiddenAndABackupOfNothing) {
  apply();
  // The manifest is compared with itself, so for that file only its presence counts here; its
  // fields are checked below. A null custom_icon records that the folder had none, which is not
  // the same as having no record.
  EXPECT_EQ(snapshot(backup()),
            (std::map<std::string, std::string>{{"custom-icon.json", R"({"custom_icon":null})"},
                                                {"manifest.json", read_file(backup() / "manifest.json")}}));
  auto m = manifest();
  EXPECT_EQ(m.folder_path, text);
  EXPECT_FALSE(m.desktop_ini_content || m.managed_icon_backup_name || m.original_icon_relative_path ||
               m.original_icon_backup_name);
  EXPECT_EQ(qd::read_desktop_ini(folder), qd::desktop_ini_text("quorvane-icon.ico"));
  // The ICO header as little-endian 16-bit numbers: 0 reserved, 1 for an icon, and 6 images.
  EXPECT_EQ(read_file(folder / "quorvane-icon.ico").substr(0, 6), std::string("\0\0\1\0\6\0", 6));
  EXPECT_EQ(flags(folder / "desktop.ini"), (Flags{'h', 's'}));
  EXPECT_EQ(flags(folder / "quorvane-icon.ico"), (Flags{'h', 's'}));
  // Windows reads a folder's desktop.ini only when the folder itself has the read-only or system
  // flag, so the flag belongs to showing the icon.
  EXPECT_EQ(flags(folder), Flags{'r'});
  EXPECT_EQ(shell.refresh_count(), 1);
  // Nothing else in the folder or beside the backup (no temporaries).
  EXPECT_EQ(snapshot(folder).size(), 2u);
  // The backup's own directory counts beside its two files, 1 + 2 = 3.
  EXPECT_EQ(snapshot(icon_root() / "icon_backups").size(), 3u);
}

TEST_F(FolderIcons, OnlyTheExactWordCentralizedUsesTheCentralStore) {
  apply("centralized");
  fs::path central = icon_root() / "managed_icons" / (qd::folder_key(text) + ".ico");
  EXPECT_TRUE(fs::is_regular_file(central));
  EXPECT_FALSE(fs::exists(folder / "quorvane-icon.ico"));
  // desktop.ini has to hold the full path here, as the icon is not in the folder it describes.
  EXPECT_EQ(qd::parse_icon_resource(*qd::read_desktop_ini(folder)), central.string());
  EXPECT_EQ(flags(central), Flags{});  // the central file is never hidden

  fs::path other = base / "Other";
  fs::create_directories(other);
  // The mode is compared letter for letter. With a capital C it is not the central mode, and the
  // icon goes into the folder without an error.
  applier.apply(other.string(), image.string(), "Centralized");
  EXPECT_TRUE(fs::exists(other / "quorvane-icon.ico"));
  EXPECT_EQ(qd::parse_icon_resource(*qd::read_desktop_ini(other)), "quorvane-icon.ico");
}

TEST_F(FolderIcons, TwoAppliesThenARestoreGiveBackTheOriginalByteForByte) {
  // A folder with an icon of its own, named by a desktop.ini in UTF-8.
  write_file(folder / "desktop.ini", "[.ShellClassInfo]\r\nIconResource=icons\\app.ico,0\r\nInfoTip=我的照片\r\n");
  write_file(folder / "icons" / "app.ico", "original icon");
  // A file that already has the name the apply writes to. It would be overwritten, so the backup
  // must keep it as managed-icon.bin.
  write_file(folder / "quorvane-icon.ico", "an older icon of ours");
  write_file(folder / "photo.jpg", "jpeg");
  auto before = snapshot(folder);

  apply();
  auto first = manifest();
  // The manifest keeps the path relative to the folder and with forward slashes, although
  // desktop.ini had a backslash.
  EXPECT_EQ(first.original_icon_relative_path, "icons/app.ico");
  EXPECT_EQ(read_file(backup() / "original-icon.bin"), "original icon");
  EXPECT_EQ(read_file(backup() / "managed-icon.bin"), "an older icon of ours");
  std::string first_manifest = read_file(backup() / "manifest.json");

  // A new picture and the other mode make the second apply differ from the first. It must still
  // see the folder's icon as the host's own and keep the backup; otherwise the backup would hold
  // the first apply's icon and the original would be lost.
  write_file(image, image_bytes(64, 64, 3));
  apply("centralized");
  EXPECT_EQ(read_file(backup() / "manifest.json"), first_manifest);  // still the state before the first

  restorer.restore(text);
  EXPECT_EQ(snapshot(folder), before);
  // The flags are set again after a restore, since the restored desktop.ini names an icon that
  // should show.
  EXPECT_EQ(flags(folder / "desktop.ini"), (Flags{'h', 's'}));
  EXPECT_EQ(flags(folder), Flags{'r'});

  // A restore keeps its backup: a second one gives the same folder.
  restorer.restore(text);
  EXPECT_EQ(snapshot(folder), before);
}

// The second apply finds a desktop.ini that no longer names the host's icon, so the old backup no
// longer describes the folder and a new one takes its place. The icon from the first apply is
// still in the folder, which is why managed-icon.bin is filled this time.
TEST_F(FolderIcons, AFolderChangedByOthersSinceGetsANewBackup) {
  apply();
  write_file(folder / "desktop.ini", "[.ShellClassInfo]\r\nIconResource=mine.ico,0\r\n");
  apply();
  EXPECT_EQ(manifest().desktop_ini_content, "[.ShellClassInfo]\r\nIconResource=mine.ico,0\r\n");
  EXPECT_EQ(manifest().managed_icon_backup_name, "managed-icon.bin");
}

TEST_F(FolderIcons, OnlyIconsInsideTheFolderAreBackedUp) {
  struct Case {
    const char* value;
    bool saved;
  } cases[] = {{"icons\\app.ico", true}, {"..\\app.ico", false},       {"C:\\Icons\\app.ico", false},
               {"missing.ico", false},   {"quorvane-icon.ico", false}, {"\"icons\\app.ico\"", false}};
  // This file exists, so "..\app.ico" is left out for lying outside the folder and not for being
  // missing.
  write_file(base / "app.ico", "outside");
  write_file(folder / "icons" / "app.ico", "inside");
  for (const auto& c : cases) {
    // Takes away the icon left by the previous case's apply, so the value "quorvane-icon.ico"
    // names no file. The fresh desktop.ini below makes each apply see a folder changed by others.
    fs::remove(folder / "quorvane-icon.ico");
    write_file(folder / "desktop.ini", std::string("IconResource=") + c.value + ",0\r\n");
    apply();
    auto m = manifest();
    EXPECT_EQ(m.original_icon_relative_path.has_value(), c.saved) << c.value;
    EXPECT_EQ(m.original_icon_backup_name.has_value(), c.saved) << c.value;
    // Only the first case saves a copy, so the second also shows that a new backup does not keep
    // original-icon.bin from the one before. In the last case the quotes are part of the name, and
    // no file is called that.
    EXPECT_EQ(fs::exists(backup() / "original-icon.bin"), c.saved) << c.value;
  }
}

TEST_F(FolderIcons, RefusalsBeforeAnythingChanges) {
  write_file(base / "file.txt", "x");
  struct Case {
    std::string folder, image, text;
  } cases[] = {
      {(base / "missing").string(), image.string(), "文件夹不存在: " + (base / "missing").string()},
      {(base / "file.txt").string(), image.string(), "文件夹不存在: " + (base / "file.txt").string()},
      {"Photos", image.string(), "文件夹不存在: Photos"},
      {"", image.string(), "文件夹不存在: "},
      {text, (base / "previews").string(), "预览图片不存在: " + (base / "previews").string()},
      {text, (base / "none.png").string(), "预览图片不存在: " + (base / "none.png").string()},
  };
  // A relative path such as "Photos" is refused like a missing folder, and so are a file in place
  // of the folder and a directory in place of the picture.
  for (const auto& c : cases) EXPECT_EQ(failure([&] { applier.apply(c.folder, c.image, "in_folder"); }), c.text);

  // A desktop.ini that cannot be decoded is kept, not replaced.
  write_file(folder / "desktop.ini", "IconResource=\xCD\xBC\xB1\xEA.ico\r\n");
  EXPECT_TRUE(failure([&] { apply(); }).starts_with("现有的 desktop.ini 无法读取或解码，未更改文件夹: "));
  EXPECT_EQ(read_file(folder / "desktop.ini"), "IconResource=\xCD\xBC\xB1\xEA.ico\r\n");
  // No store directory and no shell call: the existing desktop.ini is read before the backup is
  // made, so a refusal leaves no trace.
  EXPECT_FALSE(fs::exists(icon_root()));
  EXPECT_TRUE(shell.calls().empty());

  fs::remove(folder / "desktop.ini");
  // With the other variables gone only a relative APPDATA is left, and that counts as not found.
  // The store must look at env on each call, because it was built before this change.
  for (const char* name : {"APPDATA", "XDG_DATA_HOME", "HOME"}) env.unset(name);
  env.set("APPDATA", "relative");
  EXPECT_EQ(failure([&] { apply(); }), "未找到 APPDATA，无法创建图标备份。");
  EXPECT_EQ(snapshot(folder).size(), 0u);

  // A central path that would break desktop.ini into lines is refused.
  fs::path broken = base / "line\nbreak";
  fs::create_directories(broken);
  // The central icon's path now has a line feed in it, so desktop_ini_text gives no text for it.
  // The apply fails before desktop.ini is written and before a flag is set.
  env.set("APPDATA", broken.string());
  EXPECT_TRUE(failure([&] { apply("centralized"); }).starts_with("写入 desktop.ini 失败: "));
  EXPECT_FALSE(fs::exists(folder / "desktop.ini"));
  EXPECT_TRUE(shell.calls().empty());
}

TEST_F(FolderIcons, ABadPreviewLeavesNoPartialIconAndTheBackupRestores) {
  write_file(folder / "desktop.ini", "[.ShellClassInfo]\r\nIconResource=mine.ico,0\r\n");
  auto before = snapshot(folder);
  write_file(image, "not a picture");
  EXPECT_TRUE(failure([&] { apply(); }).starts_with("加载预览图失败: "));
  EXPECT_EQ(snapshot(folder), before);
  // The restore succeeds, so the backup was made before the picture was loaded. That order keeps
  // the way back open however the apply fails later.
  restorer.restore(text);
  EXPECT_EQ(snapshot(folder), before);
}

TEST_F(FolderIcons, FolderLinksAreResolvedBeforeAnythingIsWritten) {
  fs::path link = base / "link";
  fs::create_directory_symlink(folder, link);
  applier.apply(link.string(), image.string(), "in_folder");
  EXPECT_TRUE(fs::exists(folder / "quorvane-icon.ico"));
  EXPECT_FALSE(fs::is_symlink(link / "desktop.ini"));
  // The recorded flags belong to path texts, so finding r under the real folder shows that the
  // shell was given the resolved path and not the link.
  EXPECT_EQ(flags(folder), Flags{'r'});
  // The key is the text as sent: the link has its own backup.
  EXPECT_TRUE(fs::exists(icon_root() / "icon_backups" / qd::folder_key(link.string()) / "manifest.json"));
}

TEST_F(FolderIcons, ClearDeletesOnlyWhatThisHostWrote) {
  apply();
  write_file(folder / "report.docx", "the user's report");
  // desktop.ini now names the user's document as the icon. Clear must not delete the file that
  // desktop.ini names; it removes desktop.ini and the icon under the host's fixed name.
  write_file(folder / "desktop.ini", "[.ShellClassInfo]\r\nIconResource=report.docx,0\r\n");
  EXPECT_EQ(restorer.clear(text), "已恢复默认图标: " + text);
  EXPECT_EQ(read_file(folder / "report.docx"), "the user's report");
  EXPECT_FALSE(fs::exists(folder / "desktop.ini"));
  EXPECT_FALSE(fs::exists(folder / "quorvane-icon.ico"));
  EXPECT_EQ(flags(folder), Flags{});
  // The backup survives a clear, and so does a central icon.
  EXPECT_TRUE(restorer.can_restore(text));
  // The backup describes a folder without any icon, so the restore has nothing to put back, and it
  // leaves the report alone.
  restorer.restore(text);
  EXPECT_EQ(snapshot(folder), (std::map<std::string, std::string>{{"report.docx", "the user's report"}}));

  // A folder never given an icon: clear still drops the read-only flag.
  fs::path plain = base / "Plain";
  fs::create_directories(plain);
  shell.run_attrib_program({"+r", plain.string()});
  EXPECT_EQ(restorer.clear(plain.string()), "已恢复默认图标: " + plain.string());
  EXPECT_EQ(flags(plain), Flags{});
  // Clear makes no backup of its own, so a restore after it has nothing to work from and fails
  // with its own message.
  EXPECT_FALSE(restorer.can_restore(plain.string()));
  EXPECT_EQ(failure([&] { restorer.restore(plain.string()); }), "没有找到最近一次图标备份: " + plain.string());
}

// A copy deleted from the backup by hand is skipped and named; the rest of
// the earlier state comes back.
TEST_F(FolderIcons, RestoreSkipsACopyItsBackupLost) {
  // desktop.ini names an icon of the folder's own, and an older file has the host's name, so the
  // backup holds both copies and each can be lost separately.
  write_file(folder / "desktop.ini", "[.ShellClassInfo]\r\nIconResource=icons\\app.ico,0\r\n");
  write_file(folder / "icons" / "app.ico", "original icon");
  write_file(folder / "quorvane-icon.ico", "ours before");
  const auto before = snapshot(folder);
  // The earlier state minus the named files. erase ignores a name that is not there.
  auto without = [&](const std::vector<std::string>& names) {
    auto expected = before;
    for (const std::string& name : names) expected.erase(name);
    return expected;
  };
  struct Case {
    std::vector<std::string> lost;     // backup files deleted by hand
    std::vector<std::string> missing;  // the folder's files named as not restored
    std::vector<std::string> gone;     // what the folder then lacks
  };
  const Case cases[] = {
      {{"managed-icon.bin"}, {"quorvane-icon.ico"}, {"quorvane-icon.ico"}},
      {{"original-icon.bin"}, {"icons/app.ico"}, {"icons/app.ico"}},
      {{"original-icon.bin", "managed-icon.bin"},
       {"icons/app.ico", "quorvane-icon.ico"},
       {"icons/app.ico", "quorvane-icon.ico"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lost.back());
    // At the start of each case the folder is in its earlier state, whose desktop.ini names
    // icons\app.ico. The apply therefore takes a new backup, and the copies deleted in the case
    // before are there again.
    apply();
    for (const std::string& name : c.lost) fs::remove(backup() / name);
    fs::remove(folder / "icons" / "app.ico");  // so that a skipped copy shows
    // The restore does not throw over a lost copy; it returns the folder paths it could not bring
    // back, the original icon first.
    EXPECT_EQ(restorer.restore(text), c.missing);
    // For a lost managed-icon.bin the icon written by the apply is removed and not left in place,
    // so the folder never keeps the new icon under the old desktop.ini.
    EXPECT_EQ(snapshot(folder), without(c.gone));
    EXPECT_EQ(flags(folder / "desktop.ini"), (Flags{'h', 's'}));
    EXPECT_EQ(flags(folder), Flags{'r'});
    // Back to the state before the apply for the next case.
    write_file(folder / "icons" / "app.ico", "original icon");
    write_file(folder / "quorvane-icon.ico", "ours before");
    ASSERT_EQ(snapshot(folder), before);
  }
}

// The manifest is read and checked in full before the folder is touched, so a faulty one leaves
// the applied icon as it was.
TEST_F(FolderIcons, AnUnreadableManifestLeavesTheFolderAlone) {
  write_file(folder / "quorvane-icon.ico", "ours before");
  apply();
  auto applied = snapshot(folder);
  write_file(backup() / "manifest.json", R"({"folder_path":"x","folder_path":"y"})");
  EXPECT_TRUE(restorer.can_restore(text));  // only the file's presence counts
  EXPECT_TRUE(failure([&] { restorer.restore(text); }).starts_with("解析图标备份清单失败: "));
  EXPECT_EQ(snapshot(folder), applied);

  // Good JSON alone is not enough: a backup name that leads out of the backup directory counts as
  // a fault of the manifest too.
  write_file(backup() / "manifest.json", R"({"folder_path":"x","managed_icon_backup_name":"../../../etc/passwd"})");
  EXPECT_TRUE(failure([&] { restorer.restore(text); }).starts_with("解析图标备份清单失败: "));
  EXPECT_EQ(snapshot(folder), applied);
}

TEST_F(FolderIcons, RestoreWritesOnlyInsideTheFolder) {
  apply();
  // The apply saved no original icon, as the folder was fresh. This puts a copy there, so the
  // paths below fail for where they lead and not for want of a file to write.
  write_file(backup() / "original-icon.bin", "earlier icon");
  // The last path goes into sub, back to the folder and then up to base, so looking only at its
  // start would miss it. The absolute ones cannot turn up in base; the empty folder below shows
  // that they were not taken as names inside it either.
  for (const char* rel : {"../escape.ico", "/etc/escape.ico", "C:/escape.ico", "sub/../../escape.ico"}) {
    write_file(backup() / "manifest.json", std::string(R"({"folder_path":"x","original_icon_relative_path":")") + rel +
                                               R"(","original_icon_backup_name":"original-icon.bin"})");
    restorer.restore(text);
    EXPECT_FALSE(fs::exists(base / "escape.ico")) << rel;
    // Without a desktop.ini text and a managed icon in the manifest, the restore removes what the
    // apply wrote, and nothing remains.
    EXPECT_EQ(snapshot(folder).size(), 0u) << rel;  // no desktop.ini text: nothing written
  }
  // Inside, over a hidden read-only file of that name.
  write_file(folder / "deep" / "icon.ico", "current");
  shell.run_attrib_program({"+h", "+s", "+r", (folder / "deep" / "icon.ico").string()});
  write_file(
      backup() / "manifest.json",
      R"({"folder_path":"x","desktop_ini_content":"图\r\n","original_icon_relative_path":"deep/icon.ico","original_icon_backup_name":"original-icon.bin"})");
  restorer.restore(text);
  EXPECT_EQ(read_file(folder / "deep" / "icon.ico"), "earlier icon");
  // The flags are taken off so that the file can be replaced, and they are not set again: the
  // restored icon is an ordinary file.
  EXPECT_EQ(flags(folder / "deep" / "icon.ico"), Flags{});
  // The text from the manifest is written back as UTF-16 with its mark, whatever encoding the file
  // had before.
  EXPECT_EQ(read_file(folder / "desktop.ini"), qd::encode_desktop_ini("图\r\n"));
  EXPECT_EQ(flags(folder / "desktop.ini"), (Flags{'h', 's'}));
  EXPECT_EQ(flags(folder), Flags{'r'});
}

TEST_F(FolderIcons, ShellFailuresEndTheStepWithTheirText) {
  // Answers each attrib call with the result held in run. The applier works on this same object,
  // so setting run between two applies changes what the next one meets.
  struct FailingShell : qd::FolderShell {
    qd::ProgramRun run;
    qd::ProgramRun run_attrib_program(const std::vector<std::string>&) override { return run; }
    void refresh_icon_cache(const fs::path&) override {}
    qd::CustomIcon read_custom_icon(const fs::path&) override { return {}; }
    bool write_custom_icon(const fs::path&, const std::optional<std::string>&) override { return false; }
  } failing;
  qd::IconApplier with_failures{store, failing, builder};
  // The first field says whether the program started. Here it did and ended with a status, so the
  // message gives the exit code; below it never started, and the message gives the system's reason
  // instead.
  failing.run = {true, "", 0xC0000005u};
  EXPECT_EQ(failure([&] { with_failures.apply(text, image.string(), "in_folder"); }),
            "attrib 返回错误状态: exit code: 0xc0000005");
  failing.run = {false, "No such file or directory (os error 2)", 0};
  EXPECT_EQ(failure([&] { with_failures.apply(text, image.string(), "in_folder"); }),
            "执行 attrib 失败: No such file or directory (os error 2)");
  // Small codes are printed in decimal, while the large status above appears as eight hexadecimal
  // digits.
  EXPECT_EQ(qd::exit_status_text(1), "exit code: 1");
}

// The ICO's first (256) layer, from its directory entry.
std::string largest_layer(const std::string& ico) {
  // Reads a little-endian 32-bit number. Each byte goes through unsigned char first, since a plain
  // char may be signed and a byte such as 0x89 would spread ones over the upper bits.
  auto u32 = [&](size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(ico[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(ico[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(ico[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(ico[at + 3])) << 24;
  };
  // The first directory entry follows the 6-byte header. Its data size is at offset 8 of the entry
  // and its data offset at 12, so they are read at 14 and 18 of the file.
  return ico.substr(u32(6 + 12), u32(6 + 8));
}

TEST_F(FolderIcons, TheFileManagersGetAPngOfTheLargestLayerAsTheFolderIcon) {
  for (const char* mode : {"in_folder", "centralized"}) {
    EXPECT_EQ(applier.apply(text, image.string(), mode), qd::IconDisplay::Shown) << mode;
    // Still one PNG after the second mode: another apply does not pile up files for the folder.
    ASSERT_EQ(pngs().size(), 1u) << mode;
    const fs::path png = pngs().front();
    EXPECT_EQ(shell.custom_icon(folder), qd::file_uri(png)) << mode;
    EXPECT_TRUE(png.filename().string().starts_with(qd::folder_key(text) + "."));
    fs::path ico = std::string(mode) == "centralized" ? icon_root() / "managed_icons" / (qd::folder_key(text) + ".ico")
                                                      : folder / "quorvane-icon.ico";
    // The PNG is the icon's largest layer byte for byte, so the file managers and desktop.ini show
    // the same picture.
    EXPECT_EQ(read_file(png), largest_layer(read_file(ico))) << mode;
    // The refresh has to be the last call, or a file manager could read the icon before it was
    // set.
    EXPECT_EQ(shell.calls().back(), "refresh " + folder.string());  // after the icon is set
  }
  // A new image gets a PNG of its own name; the old one goes.
  const fs::path first = pngs().front();
  write_file(image, image_bytes(40, 40, 3));
  apply();
  ASSERT_EQ(pngs().size(), 1u);
  // The name changes with the picture, so the folder's icon gets a new address and not one whose
  // picture may have been cached.
  EXPECT_NE(pngs().front(), first);
  EXPECT_EQ(shell.custom_icon(folder), qd::file_uri(pngs().front()));
  // Each UTF-8 byte outside the plain set is escaped: 照 is E7 85 A7, the space 20, # 23 and ? 3F,
  // while the slashes stay. The path of base is expected unchanged, so the temporary directory
  // must hold no character that needs escaping.
  EXPECT_EQ(qd::file_uri(base / "照片 1#?.png"), "file://" + base.string() + "/%E7%85%A7%E7%89%87%201%23%3F.png");
}

TEST_F(FolderIcons, RestoreGivesBackTheCustomIconFromBeforeTheFirstApplyAndClearRemovesIt) {
  for (const std::optional<std::string>& before :
       {std::optional<std::string>(), std::optional<std::string>(users_icon)}) {
    SCOPED_TRACE(before.value_or("none"));
    // Without this the second pass could keep the first pass's backup, which says that the folder
    // had no custom icon.
    fs::remove_all(icon_root());
    shell.write_custom_icon(folder, before);
    apply();
    write_file(image, image_bytes(64, 64, 3));
    apply("centralized");
    // After two applies the record still holds the value from before the first, not the address of
    // the PNG that the first one set.
    EXPECT_EQ(read_file(backup() / "custom-icon.json"), qd::write_custom_icon_record(before));
    restorer.restore(text);
    EXPECT_EQ(shell.custom_icon(folder), before);
    restorer.restore(text);
    EXPECT_EQ(shell.custom_icon(folder), before);
    // Puts the host's icon back, so that clear has one to remove. Unlike a restore, clear goes to
    // no icon at all, even where the user had one before.
    apply();
    EXPECT_EQ(restorer.clear(text), "已恢复默认图标: " + text);
    EXPECT_EQ(shell.custom_icon(folder), std::nullopt);
    EXPECT_EQ(shell.calls().back(), "refresh " + folder.string());
  }
}

TEST_F(FolderIcons, WithoutAMetadataStoreTheIconIsWrittenButNotShown) {
  write_file(folder / "desktop.ini", "[.ShellClassInfo]\r\nIconResource=own.ico,0\r\n");
  write_file(folder / "own.ico", "own icon");
  auto before = snapshot(folder);
  shell.set_custom_icon(folder, users_icon);  // set where a store was, unseen now
  shell.set_available(false);
  // The missing store is no failure: the files and flags are written as usual, and the result only
  // says that the file managers will not show the icon.
  EXPECT_EQ(applier.apply(text, image.string(), "in_folder"), qd::IconDisplay::NotShown);
  EXPECT_EQ(qd::parse_icon_resource(qd::read_desktop_ini(folder).value_or("")), "quorvane-icon.ico");
  EXPECT_TRUE(fs::is_regular_file(folder / "quorvane-icon.ico"));
  EXPECT_EQ(flags(folder), Flags{'r'});
  // No PNG is left behind, as nothing could point to it.
  EXPECT_TRUE(pngs().empty());
  EXPECT_FALSE(fs::exists(backup() / "custom-icon.json"));  // the earlier value is not known

  // The store is back: the kept backup learns the value the folder had.
  shell.set_available(true);
  EXPECT_EQ(applier.apply(text, image.string(), "in_folder"), qd::IconDisplay::Shown);
  // The backup itself is kept, but it had no record yet. The first apply could not set a custom
  // icon, so the one found now is still the user's and can be recorded as the earlier value.
  EXPECT_EQ(read_file(backup() / "custom-icon.json"), qd::write_custom_icon_record(users_icon));
  restorer.restore(text);
  EXPECT_EQ(snapshot(folder), before);
  EXPECT_EQ(shell.custom_icon(folder), users_icon);

  // A backup without a record: a restore takes away only an icon of ours.
  struct Case {
    std::string now;
    // The word "ours" is only a mark for leaving in place the icon that the apply has just set.
    std::optional<std::string> after;
  } cases[] = {{"ours", std::nullopt}, {users_icon, users_icon}};
  for (const auto& c : cases) {
    apply();
    fs::remove(backup() / "custom-icon.json");
    if (c.now != "ours") shell.set_custom_icon(folder, c.now);
    // With no record the restore goes by the present value: an icon of the host's own is removed,
    // while one set by the user since the apply stays.
    restorer.restore(text);
    EXPECT_EQ(shell.custom_icon(folder), c.after) << c.now;
  }
}
