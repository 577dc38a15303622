// The source check over the protected-folder table, the risky-move texts and
// the movability tests.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/execution/path_safety.h"
#include "backend/shared/core/environment.h"
#include "backend/shared/protected_folders.h"
#include "tests/support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Lays out real folders and links in a temporary tree, asks the path checks about them and
// compares the answers with fixed reason codes, table entries or exact texts. An environment feeds
// the protected-folder table, and the table and a file system feed the checker, so they are built
// in that order. Where a plain disk can't supply a condition, such as a second name for one folder
// or a file in use, a forwarding file system alters a few answers and passes the rest on. An empty
// optional means that nothing stands in the way.
struct SourceCase {
  std::string path;
  std::string type;
  std::optional<std::string> expected;
};

// Home and data root both lie in the temporary tree, with the data root below home. That lets one
// path be tested against the home rules and the data-root rules without touching the real user's
// folders.
class SourcePathReason : public ::testing::Test {
 protected:
  // Must stay the first member: home and data are computed from it, and members are initialised in
  // the order they are declared.
  testing::TempDir tmp;
  RealFileSystem real;
  fs::path home = tmp / "home/u";
  fs::path data = tmp / "home/u/.local/share/quorvane";

  // Builds the tree that the expectations rely on. A path missing here is meant to be missing,
  // such as Downloads/report.pdf, which must give SOURCE_PATH_NOT_FOUND.
  void SetUp() override {
    fs::create_directories(home / "Downloads");
    fs::create_directories(data / "output");
    fs::create_directories(tmp / "work/inbox");
    fs::create_directories(home / ".local/state");
    // The target is never created, so the link exists as an entry but leads nowhere, and the check
    // must report it as not found.
    fs::create_symlink(tmp / "gone", home / "Downloads/dangling");
    fs::create_symlink("/etc", home / "Downloads/escape");
    // Made before chain-b exists, which works because creating a symlink doesn't look at its
    // target. chain-a/doc then goes through chain-b to /usr/share/doc, so one step of link
    // following would not be enough to see the protected folder.
    fs::create_symlink(tmp / "chain-b", tmp / "chain-a");
    fs::create_symlink("/usr/share", tmp / "chain-b");
    fs::create_symlink(tmp / "work", home / "Downloads/to-work");
    std::ofstream(home / "Downloads/notes.txt") << "x";
    // A link to a regular file: named as a directory source it must be refused for what it points
    // to, not accepted because it is a link.
    fs::create_symlink(home / "Downloads/notes.txt", home / "Downloads/to-notes");
  }

  // Builds a new environment, table and checker on each call, so one case can't affect the next.
  // The variables come from the map, which is how a case can leave HOME out. The expected field of
  // the case isn't read here.
  std::optional<std::string> reason(const std::map<std::string, std::string>& vars, const SourceCase& c) {
    ProcessEnvironment env(vars);
    ProtectedFolders table(env, data, real);
    PathSafety safety(table, real);
    return safety.unsafe_source_path_reason(c.path, c.type);
  }
};

TEST_F(SourcePathReason, FollowsThisPlatformsProtectedFolderTable) {
  const std::string h = home.string();
  const std::string d = data.string();
  // Paths with several faults also pin which reason wins. The NUL is added as std::string(1, '\0')
  // because a "\0" inside a literal would end the text there. In the case that climbs to /etc/ssh,
  // one ".." leaves Downloads, two leave home/u and the others climb out of the temporary folder;
  // a surplus ".." at the root stays at the root.
  const std::vector<SourceCase> cases = {
      {"", "directory", "SOURCE_PATH_EMPTY"},
      {"   ", "file", "SOURCE_PATH_EMPTY"},
      {h + "/Downloads" + std::string(1, '\0') + "/etc", "directory", "SOURCE_PATH_EMPTY"},
      {"/", "directory", "SOURCE_PATH_DRIVE_ROOT"},
      {"/etc/..", "file", "SOURCE_PATH_DRIVE_ROOT"},
      {"/etc", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {"/etc/passwd", "file", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {"/usr/local/share", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {"/lib64", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {"/libx32/ld.so", "file", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {"/var/tmp/a", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {"/proc/1", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {"/boot", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {"/root/notes", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {"/run/user/1000", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {"/sys/kernel", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {"/dev/shm", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {"/sbin", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {"/opt", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {"/opt/app/share", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {"/optional", "directory", "SOURCE_PATH_NOT_FOUND"},
      // Relative paths name nothing the user chose; a typo names nothing at all.
      {"Downloads", "directory", "SOURCE_PATH_RELATIVE"},
      {"./inbox", "directory", "SOURCE_PATH_RELATIVE"},
      {"../etc", "file", "SOURCE_PATH_RELATIVE"},
      {"~other/x", "directory", "SOURCE_PATH_RELATIVE"},
      {h + "/Downlaods", "directory", "SOURCE_PATH_NOT_FOUND"},
      {h + "/Downloads/report.pdf", "file", "SOURCE_PATH_NOT_FOUND"},
      {h + "/Downloads/dangling", "directory", "SOURCE_PATH_NOT_FOUND"},
      {"~/Downlaods", "directory", "SOURCE_PATH_NOT_FOUND"},
      // A file named as a folder would scan as an empty one.
      {h + "/Downloads/notes.txt", "directory", "SOURCE_PATH_NOT_A_DIRECTORY"},
      {h + "/Downloads/to-notes", "directory", "SOURCE_PATH_NOT_A_DIRECTORY"},
      {h + "/Downloads/notes.txt", "file", std::nullopt},
      // The home folder itself, not what is inside it.
      {h, "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {h + "/", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {"~", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {h + "/Downloads", "directory", std::nullopt},
      {"~/Downloads", "directory", std::nullopt},
      {h + "/.config", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {h + "/.config/app/settings.ini", "file", "SOURCE_PATH_SYSTEM_PROTECTED"},
      // The data root: itself as a folder source, inside it, containing it.
      {d, "directory", "SOURCE_PATH_PROJECT_ROOT"},
      {d, "file", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {d + "/output", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {h + "/.local", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {h + "/.local/state", "directory", std::nullopt},
      // ".." is folded before the test.
      {h + "/Downloads/../../../../../../../../etc/ssh", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {h + "/Downloads/../Downloads", "directory", std::nullopt},
      // Links that climb out are followed.
      {h + "/Downloads/escape", "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {h + "/Downloads/escape/hosts", "file", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {(tmp / "chain-a/doc").string(), "directory", "SOURCE_PATH_SYSTEM_PROTECTED"},
      {h + "/Downloads/to-work/inbox", "directory", std::nullopt},
      {(tmp / "work/inbox").string(), "directory", std::nullopt},
  };
  // HOME points into the temporary tree, so "~/Downloads" means the folder made by SetUp.
  // "~other/x" isn't expanded and counts as relative.
  const std::map<std::string, std::string> vars = {{"HOME", h}};
  for (const auto& c : cases) {
    // Names the path and type in a failure, since the same path occurs with both types: the data
    // root gives SOURCE_PATH_PROJECT_ROOT as a directory but SOURCE_PATH_SYSTEM_PROTECTED as a
    // file.
    SCOPED_TRACE(c.path + " (" + c.type + ")");
    EXPECT_EQ(reason(vars, c), c.expected);
  }
}

TEST_F(SourcePathReason, ConfigurationFolderFollowsXdgConfigHome) {
  const std::string h = home.string();
  // The old configuration folder has to exist, or the expected empty answer below would turn into
  // SOURCE_PATH_NOT_FOUND.
  fs::create_directories(home / ".config/app");
  const std::map<std::string, std::string> vars = {{"HOME", h}, {"XDG_CONFIG_HOME", h + "/cfg"}};
  // cfg/app is never created, yet the answer is the protected one: protection is decided before
  // existence.
  EXPECT_EQ(reason(vars, {h + "/cfg/app", "directory", {}}), "SOURCE_PATH_SYSTEM_PROTECTED");
  // With XDG_CONFIG_HOME set, .config is an ordinary folder in home, so the variable replaces the
  // default place and doesn't add a second one.
  EXPECT_EQ(reason(vars, {h + "/.config/app", "directory", {}}), std::nullopt);
  // Without HOME the home folder's own entries are gone, the rest stays.
  EXPECT_EQ(reason({}, {h + "/.config", "directory", {}}), std::nullopt);
  // Entries such as /etc don't depend on the environment, so an empty one must not empty the
  // table.
  EXPECT_EQ(reason({}, {"/etc", "directory", {}}), "SOURCE_PATH_SYSTEM_PROTECTED");
}

// A home inside a protected system folder: the nearer rule wins. /opt/u/Documents is free although
// /opt covers it by text, while the neighbour /opt/other still falls under /opt.
TEST_F(SourcePathReason, HomeBelowOptKeepsItsOwnRules) {
  // /opt/u needn't exist, because the table is asked directly here and the existence check of the
  // source path isn't involved.
  ProcessEnvironment env(std::map<std::string, std::string>{{"HOME", "/opt/u"}});
  ProtectedFolders table(env, data, real);
  EXPECT_EQ(table.protecting_entry("/opt/u/Documents"), std::nullopt);
  EXPECT_EQ(table.protecting_entry("/opt/u"), "/opt/u");
  EXPECT_EQ(table.protecting_entry("/opt/u/.config/app"), "/opt/u/.config");
  EXPECT_EQ(table.protecting_entry("/opt/other"), "/opt");
  EXPECT_EQ(table.protecting_entry("/opt"), "/opt");
}

// A path's entry is the one of its normal form, written plainly or not.
TEST_F(SourcePathReason, APathIsJudgedByItsNormalForm) {
  ProcessEnvironment env(std::map<std::string, std::string>{{"HOME", "/opt/u"}});
  ProtectedFolders table(env, data, real);
  // The second value is the table entry that matched, not the path asked for. "/opt/./u/Docs/.."
  // folds to /opt/u and hits the home entry. "//libfoo" becomes /libfoo and matches "/lib*", a
  // prefix within one name directly below the root, so "/li" is too short and "/x/lib" too deep.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {{"/opt/u/", "/opt/u"},
                                                                                 {"/opt//u", "/opt/u"},
                                                                                 {"/opt/./u/Docs/..", "/opt/u"},
                                                                                 {"/opt/u/Docs", std::nullopt},
                                                                                 {"/opt/u/Docs/", std::nullopt},
                                                                                 {"/lib", "/lib*"},
                                                                                 {"/lib64/x", "/lib*"},
                                                                                 {"//libfoo", "/lib*"},
                                                                                 {"/li", std::nullopt},
                                                                                 {"/x/lib", std::nullopt},
                                                                                 {"/", "/"},
                                                                                 {"/opt/..", "/"}};
  for (const auto& [path, entry] : cases) EXPECT_EQ(table.protecting_entry(path), entry) << path;
}

// The data root under a second name (a bind mount): the resolved texts
// differ, the disk says it is the same folder.
class AliasedFolder final : public ForwardingFileSystem {
 public:
  // The inner file system is passed by reference and has to outlive this object.
  explicit AliasedFolder(FileSystem& inner) : ForwardingFileSystem(inner) {}
  // Set after construction. While alias is empty, no ordinary path equals it and the calls pass
  // through unchanged.
  fs::path alias, target;
  // Swaps just the exact alias path; a path below it keeps its own status. The two names then
  // report the same folder identity while their texts stay different.
  FileStatus status(const fs::path& p) const override { return ForwardingFileSystem::status(p == alias ? target : p); }
};

TEST_F(SourcePathReason, DataRootUnderAnotherNameIsTheDataRoot) {
  // The alias must be a real folder outside home, so that neither a missing path nor a home rule
  // can give the answer.
  fs::create_directories(tmp / "mnt/data");
  AliasedFolder files(real);
  files.alias = tmp / "mnt/data";
  files.target = data;
  ProcessEnvironment env(std::map<std::string, std::string>{{"HOME", home.string()}});
  // Table and checker both get the aliased view, so the two see the same disk.
  ProtectedFolders table(env, data, files);
  PathSafety safety(table, files);
  EXPECT_EQ(safety.unsafe_source_path_reason((tmp / "mnt/data").string(), "directory"), "SOURCE_PATH_PROJECT_ROOT");
  // As a file source the alias matches no table entry by its text, and the identity test applies
  // to directory sources, so no reason comes back.
  EXPECT_EQ(safety.unsafe_source_path_reason((tmp / "mnt/data").string(), "file"), std::nullopt);
  // Control case: an unrelated folder must not be taken for the data root.
  EXPECT_EQ(safety.unsafe_source_path_reason((tmp / "work/inbox").string(), "directory"), std::nullopt);
}

TEST(RiskyMoveReason, NamesEntriesByTheirTexts) {
  // The paths need not exist, since the function gets just two texts. .git and .env also begin
  // with a dot, but the project reason wins over the hidden one. Names are compared without regard
  // to case, as PACKAGE-LOCK.JSON shows. A volume change needs a drive letter on both sides: "c:"
  // and "C:" are the same drive, and "x/a.txt" has none to compare.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {"projects/app/.git/config", "", RISKY_MOVE_PROJECT_ENTRY},
      {"a/node_modules", "", RISKY_MOVE_PROJECT_ENTRY},
      {"a/Cargo.lock", "", RISKY_MOVE_PROJECT_ENTRY},
      {"a/PACKAGE-LOCK.JSON", "", RISKY_MOVE_PROJECT_ENTRY},
      {"a/.env", "", RISKY_MOVE_PROJECT_ENTRY},
      {"work/venv/bin", "", RISKY_MOVE_PROJECT_ENTRY},
      {"notes/.hidden.txt", "", RISKY_MOVE_HIDDEN_ENTRY},
      {"photos/a.jpg", "", std::nullopt},
      {"C:/x/a.txt", "D:/y/a.txt", RISKY_MOVE_CROSS_VOLUME},
      {"c:/x/a.txt", "C:/y/a.txt", std::nullopt},
      {"x/a.txt", "D:/y/a.txt", std::nullopt},
  };
  for (const auto& [source, target, expected] : cases) {
    SCOPED_TRACE(source + " -> " + target);
    EXPECT_EQ(risky_move_reason(source, target), expected);
  }
  // The wording is pinned character by character, so a changed text has to be changed here as
  // well.
  EXPECT_EQ(risky_move_reason_copy().at(RISKY_MOVE_PROJECT_ENTRY), "包含工程或隐藏配置条目");
  EXPECT_EQ(risky_move_reason_copy().at(RISKY_MOVE_HIDDEN_ENTRY), "包含隐藏条目");
  EXPECT_EQ(risky_move_reason_copy().at(RISKY_MOVE_CROSS_VOLUME), "可能跨磁盘移动");
}

// Reports cloud-placeholder attributes for some paths and refuses the rename
// probe with a chosen error for another.
class AttributeFs final : public ForwardingFileSystem {
 public:
  explicit AttributeFs(FileSystem& inner) : ForwardingFileSystem(inner) {}
  // Looked up by the path as given, without resolving links, so a test must list the same spelling
  // that it passes to the check.
  std::set<fs::path> placeholders;
  fs::path refused;
  std::errc refusal = std::errc::permission_denied;
  // Counts rename calls, refused ones included, so a test can prove that no probe took place.
  int probes = 0;

  // Follows links: a listed link gets the attributes here, as if its target were the placeholder.
  FileStatus status(const fs::path& p) const override {
    FileStatus s = ForwardingFileSystem::status(p);
    if (placeholders.count(p)) s.file_attributes = 0x400000;
    return s;
  }
  // What is no link has its own attributes here too.
  FileStatus lstatus(const fs::path& p) const override {
    FileStatus s = ForwardingFileSystem::lstatus(p);
    // A link is left unmarked, because lstatus describes the link and not its target. A checker
    // that stopped at lstatus would miss the placeholder behind it.
    if (placeholders.count(p) && !s.is_symlink) s.file_attributes = 0x400000;
    return s;
  }
  void rename(const fs::path& from, const fs::path& to) override {
    // Counted before the throw, or a refused probe would look like none.
    ++probes;
    if (from == refused) throw fs::filesystem_error("rename", from, to, std::make_error_code(refusal));
    ForwardingFileSystem::rename(from, to);
  }
};

// The movability check over AttributeFs in a temporary folder.
struct MovabilityRig {
  // The order of these members matters twice: later ones are built from earlier ones, and the
  // tests unpack the struct by position.
  testing::TempDir tmp;
  RealFileSystem real;
  AttributeFs files{real};
  ProcessEnvironment env{std::map<std::string, std::string>{}};
  // Reads through the real file system, so the altered attributes and refusals reach just the
  // movability check.
  ProtectedFolders table{env, tmp / "project", real};
  PathSafety safety{table, files};
};

TEST(MovabilitySkipReason, DownloadsPlaceholdersAndHeldFilesStay) {
  MovabilityRig rig;
  // The names bind by position to references into rig. Setting files.refused therefore changes the
  // file system that safety already uses.
  auto& [tmp, real, files, env, table, safety] = rig;
  // b.PART shows that the suffix test ignores case, and e.tar.gz that a double extension alone
  // doesn't mean a download.
  for (const char* name : {"a.mkv.part", "b.PART", "c.crdownload", "d.!qb", "e.tar.gz", "f.txt", "g.jpg", "held.doc"})
    tmp.write(name, "x");
  fs::create_directories(tmp / "folder");
  files.placeholders = {tmp / "g.jpg"};
  files.refused = tmp / "held.doc";

  EXPECT_EQ(safety.movability_skip_reason(tmp / "a.mkv.part"), "文件正在下载中，留在原地");
  EXPECT_EQ(safety.movability_skip_reason(tmp / "b.PART"), "文件正在下载中，留在原地");
  EXPECT_EQ(safety.movability_skip_reason(tmp / "c.crdownload"), "文件正在下载中，留在原地");
  EXPECT_EQ(safety.movability_skip_reason(tmp / "d.!qb"), "文件正在下载中，留在原地");
  EXPECT_EQ(safety.movability_skip_reason(tmp / "e.tar.gz"), std::nullopt);
  EXPECT_EQ(safety.movability_skip_reason(tmp / "f.txt"), std::nullopt);
  EXPECT_EQ(safety.movability_skip_reason(tmp / "g.jpg"), "云端占位文件（本体不在本地），留在原地");
  // The refusal is still permission_denied here, the error that is read as "in use by another
  // program".
  EXPECT_EQ(safety.movability_skip_reason(tmp / "held.doc"), "文件正被其他程序占用，留在原地");
  // Another error of the probe lets the file move; a folder is never probed.
  files.refusal = std::errc::read_only_file_system;
  EXPECT_EQ(safety.movability_skip_reason(tmp / "held.doc"), std::nullopt);
  // The folder is now the refused path with the error that means "in use". If it were probed, both
  // the answer and the counter would change.
  const int before = files.probes;
  files.refused = tmp / "folder";
  files.refusal = std::errc::permission_denied;
  EXPECT_EQ(safety.movability_skip_reason(tmp / "folder"), std::nullopt);
  EXPECT_EQ(files.probes, before);
  // The real probe renames the file onto itself: nothing changes.
  PathSafety plain(table, real);
  EXPECT_EQ(plain.movability_skip_reason(tmp / "f.txt"), std::nullopt);
  // Reads the content back, since a rename onto itself must neither lose nor empty the file.
  EXPECT_EQ(tmp.read("f.txt"), "x");
}

// The engine passes the lstatus it has taken: a link is still followed for
// its target's attributes, and a regular file is still probed.
TEST(MovabilitySkipReason, AKnownStatusGivesTheSameAnswers) {
  MovabilityRig rig;
  auto& [tmp, real, files, env, table, safety] = rig;
  tmp.write("held.doc", "x");
  tmp.write("free.txt", "x");
  tmp.write("c.part", "x");
  tmp.write("cloud.jpg", "x");
  fs::create_directories(tmp / "folder");
  // The target free.txt isn't listed as a placeholder, so the cloud answer for the link can come
  // just from status() on the link's own path.
  fs::create_symlink(tmp / "free.txt", tmp / "cloud-link");
  files.refused = tmp / "held.doc";
  files.placeholders = {tmp / "cloud-link", tmp / "cloud.jpg"};
  for (const auto& [name, expected] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"held.doc", "文件正被其他程序占用，留在原地"},
           {"cloud-link", "云端占位文件（本体不在本地），留在原地"},
           {"cloud.jpg", "云端占位文件（本体不在本地），留在原地"},
           {"c.part", "文件正在下载中，留在原地"},
           {"free.txt", std::nullopt},
           {"folder", std::nullopt}}) {
    const fs::path p = tmp / name;
    // The status has to come from files, not real: for cloud.jpg it already carries the
    // placeholder attributes. For cloud-link it says "link" without them, so the check must still
    // call status().
    EXPECT_EQ(safety.movability_skip_reason(p, files.lstatus(p)), expected) << name;
    // The form without a status must agree, or the same file would be judged differently depending
    // on the caller.
    EXPECT_EQ(safety.movability_skip_reason(p), expected) << name;
  }
}

}  // namespace
}  // namespace quorvane
