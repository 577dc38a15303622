/*
 * Answers three separate questions about a path, each with the first rule that matches, or nullopt
 * when none does. The source check resolves the text through the protected-folder table before
 * asking the disk, and the risky-move check never looks at the disk. The movability check goes
 * from cheap to costly: the file name, then its attributes, then a trial rename. The order of the
 * tests decides which reason is reported when several apply.
 */
#include "backend/execution/path_safety.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>

#include "backend/shared/core/text.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// Compared with lower-cased components, so each entry here must be lower case.
constexpr std::array<std::string_view, 7> kSensitiveEntryNames = {".hg",   ".env", ".git",        ".svn",
                                                                  ".venv", "venv", "node_modules"};
constexpr std::array<std::string_view, 5> kProjectMarkerNames = {"yarn.lock", "cargo.lock", "pnpm-lock.yaml",
                                                                 "pyproject.toml", "package-lock.json"};
// Compared with the last extension only: "film.mkv.part" matches through ".part". An entry needs
// its leading dot and no second one.
constexpr std::array<std::string_view, 6> kDownloadingSuffixes = {".!qb",      ".part",       ".partial",
                                                                  ".download", ".crdownload", ".opdownload"};
// Windows attribute bits: with either one set, the content may have to be fetched when the file is
// opened or read.
constexpr std::uint32_t kRecallOnDataAccess = 0x400000;
constexpr std::uint32_t kRecallOnOpen = 0x40000;

const char* const kDownloadingText = "文件正在下载中，留在原地";
const char* const kPlaceholderText = "云端占位文件（本体不在本地），留在原地";
const char* const kHeldText = "文件正被其他程序占用，留在原地";

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view value) {
  return std::find(names.begin(), names.end(), value) != names.end();
}

// A drive part as the texts carry it ("C:"), else empty.
std::string drive_of(std::string_view text) {
  // Gives the drive in lower case, so " C:/Docs" yields "c:" and drives compare equal whatever
  // their case.
  std::string t = trim(text);
  // The cast matters: isalpha is undefined for negative values, which bytes of non-ASCII text can
  // be where char is signed.
  if (t.size() >= 2 && t[1] == ':' && std::isalpha(static_cast<unsigned char>(t[0])))
    return to_lower_ascii(t.substr(0, 2));
  return {};
}

// Components below the anchor (drive and root), lower-cased.
std::vector<std::string> lowered_components(std::string_view text) {
  std::string t(text);
  // "C:/Work/.Git" continues as "/Work/.Git" and ends as "work" and ".git".
  if (!drive_of(t).empty()) t = t.substr(t.find(':') + 1);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= t.size()) {
    std::size_t end = t.find('/', start);
    if (end == std::string::npos) end = t.size();
    // Leading, trailing and doubled slashes give empty pieces, which are dropped.
    if (end > start) parts.push_back(to_lower_ascii(t.substr(start, end - start)));
    start = end + 1;
  }
  return parts;
}

// The errors taken to mean that something else holds the file; held_reason only logs other
// failures.
bool is_permission_error(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
         ec == std::errc::device_or_resource_busy || ec == std::errc::text_file_busy;
}

}  // namespace

const std::map<std::string, std::string>& risky_move_reason_copy() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::map<std::string, std::string> copy = {
      {RISKY_MOVE_PROJECT_ENTRY, "包含工程或隐藏配置条目"},
      {RISKY_MOVE_HIDDEN_ENTRY, "包含隐藏条目"},
      {RISKY_MOVE_CROSS_VOLUME, "可能跨磁盘移动"},
  };
  return copy;
}

std::optional<std::string> risky_move_reason(std::string_view source, std::string_view target) {
  const auto parts = lowered_components(source);
  // Empty text or a bare root has no components, and back() on an empty vector is undefined.
  const std::string name = parts.empty() ? std::string() : parts.back();
  const bool sensitive =
      std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return contains(kSensitiveEntryNames, p); });
  // Sensitive names count anywhere in the path, marker files only as its last component. This
  // comes before the hidden test because ".git" matches both: "/w/.git/config" is a project entry,
  // "/w/.cache/x" a hidden one.
  if (sensitive || contains(kProjectMarkerNames, name)) return RISKY_MOVE_PROJECT_ENTRY;
  if (std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p.starts_with('.'); }))
    return RISKY_MOVE_HIDDEN_ENTRY;
  const std::string from = drive_of(source);
  const std::string to = drive_of(target);
  // Both texts must carry a drive: "C:/a" to "D:/a" is flagged, "C:/a" to "c:/b" or to an empty
  // target is not.
  if (!from.empty() && !to.empty() && from != to) return RISKY_MOVE_CROSS_VOLUME;
  return std::nullopt;
}

PathSafety::PathSafety(const ProtectedFolders& table, FileSystem& fs) : table_(table), fs_(fs) {}

std::optional<std::string> PathSafety::unsafe_source_path_reason(const std::string& path,
                                                                 const std::string& source_type) {
  const std::string text = trim(path);
  if (text.empty()) return "SOURCE_PATH_EMPTY";
  // A relative path would name a folder inside the service's own working
  // directory, never the one the user meant.
  if (text[0] != '/' && text != "~" && !text.starts_with("~/")) return "SOURCE_PATH_RELATIVE";
  const auto canonical = table_.canonical(text);
  if (!canonical) return "SOURCE_PATH_EMPTY";  // a NUL inside names no path
  // Only a root is its own parent, as with "/".
  if (*canonical == canonical->parent_path()) return "SOURCE_PATH_DRIVE_ROOT";
  if (source_type == "directory" && !table_.project_root().empty()) {
    const FileStatus here = fs_.status(*canonical);
    const FileStatus root = fs_.status(table_.project_root());
    if (here.exists && root.exists) {
      // Device and inode identify the folder itself, so another spelling or a link leading to it
      // is caught as well. The comparison of resolved paths serves only when either one is not on
      // disk.
      if (here.device == root.device && here.inode == root.inode) return "SOURCE_PATH_PROJECT_ROOT";
    } else if (auto root_key = table_.canonical(table_.project_root().string()); root_key && *root_key == *canonical) {
      return "SOURCE_PATH_PROJECT_ROOT";
    }
  }
  // Comes before the existence test, so a protected path is reported as protected even when
  // nothing is there.
  if (table_.protects(*canonical)) return "SOURCE_PATH_SYSTEM_PROTECTED";
  // A typo, or a file named as a folder, must not scan as an empty folder
  // and end "completed".
  const FileStatus found = fs_.status(*canonical);
  if (!found.exists) return "SOURCE_PATH_NOT_FOUND";
  // Any other source type accepts whatever exists, folders included.
  if (source_type == "directory" && !found.is_directory) return "SOURCE_PATH_NOT_A_DIRECTORY";
  return std::nullopt;
}

namespace {

bool is_downloading(const fs::path& path) {
  return contains(kDownloadingSuffixes, to_lower_ascii(path.extension().string()));
}

// Expects a status that followed links, because the attributes that matter are those of the file a
// link leads to.
bool is_placeholder(const FileStatus& followed) {
  return followed.exists && (followed.file_attributes & (kRecallOnDataAccess | kRecallOnOpen)) != 0;
}

}  // namespace

std::optional<std::string> PathSafety::movability_skip_reason(const fs::path& path) const {
  if (is_downloading(path)) return kDownloadingText;
  if (is_placeholder(fs_.status(path))) return kPlaceholderText;
  return held_reason(path, fs_.lstatus(path));
}

std::optional<std::string> PathSafety::movability_skip_reason(const fs::path& path, const FileStatus& entry) const {
  if (is_downloading(path)) return kDownloadingText;
  // For anything but a link, the caller's lstatus already describes the file, which saves a second
  // query.
  if (is_placeholder(entry.is_symlink ? fs_.status(path) : entry)) return kPlaceholderText;
  return held_reason(path, entry);
}

std::optional<std::string> PathSafety::held_reason(const fs::path& path, const FileStatus& entry) const {
  // Folders and links are never probed, so they are not reported as held.
  if (!entry.is_regular_file) return std::nullopt;
  // A rename onto its own name fails where another program holds the file
  // without delete sharing; systems that allow renaming open files never do.
  try {
    fs_.rename_onto_itself(path);
  } catch (const fs::filesystem_error& e) {
    if (is_permission_error(e.code())) return kHeldText;
    // An inconclusive probe does not keep the file in place: it is logged and the entry counts as
    // movable.
    log_.write(LogLevel::Warning, "movability.rename_probe_failed path=" + path.string(), e);
  } catch (const std::exception& e) {
    log_.write(LogLevel::Warning, "movability.rename_probe_failed path=" + path.string(), e);
  }
  return std::nullopt;
}

}  // namespace quorvane
