#pragma once
// Path rules shared by every part of the service, so that two paths naming
// one folder give one key and a relative path from a model or the page is
// accepted or refused the same way everywhere. Paths here are POSIX: folder
// keys keep their letter case and "/" stays "/". Backslashes in input are
// taken as separators (the page and models may send Windows-style paths).
// Drive-letter forms ("C:/x") count as absolute text, so they are never
// accepted as relative paths.
// Thread-safe: stateless, apart from the per-thread FolderKeyMemo and
// FolderKeyLog; only
// resolving reads the file system.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quorvane {

// Backslashes turned into "/"; nothing else changes.
std::string with_forward_slashes(std::string_view value);
// Trimmed, backslashes turned into "/"; nothing else changes.
std::string normalize_path(std::string_view value);
// normalize_path, then leading and trailing "/" removed.
std::string normalize_relpath(std::string_view value);
// Trailing "/" removed; with keep_root a text of only "/" keeps one.
std::string strip_trailing_slashes(std::string_view path, bool keep_root = false);
// Path text compared without letter case or separator kind: backslashes as
// "/", ASCII letters lowered, trailing "/" removed (a lone "/" stays). Text
// only: nothing is trimmed or resolved (canonical_target_dir resolves).
std::string path_text_key(std::string_view path);
// An absolute path that is its own lexically normal form: no empty, "." or
// ".." component, no trailing "/" (what resolved paths are). Not "/" itself.
bool is_plain_absolute(std::string_view path);
// "/..." or a drive letter, colon and "/" (after normalize_path).
bool is_absolute_path(std::string_view value);
// Components of a clean relative path, or nullopt when the text is empty,
// absolute, holds a NUL, or has an empty, "." or ".." component (leading
// "./" removed).
std::optional<std::vector<std::string>> split_relative_parts(std::string_view value);
// The same for a plan path, which is stricter: a leading "./" is a "."
// component and refuses it too, so "." never stands for a folder.
std::optional<std::vector<std::string>> split_plan_path(std::string_view value);
// The single component of a clean relative path, else nullopt.
std::optional<std::string> normalize_source_name(std::string_view raw_source);
// Top-level entry below `base` that `raw_path` names: for an absolute path
// strictly inside base its first component relative to base; for a relative
// path its first component as written. Never ".", ".." or empty.
std::optional<std::string> normalize_entry_name(std::string_view raw_path, const std::filesystem::path& base);
// Absolute raw paths unchanged; relative ones joined to base and resolved.
// An empty/blank raw path means `fallback`. Callers check containment.
std::string resolve_tool_path(const std::filesystem::path& base, const std::optional<std::string>& raw_path,
                              std::string_view fallback = ".");
// What follows the last "/" of a path written with "/" (all of it when there
// is none; "" for a path that ends in "/").
std::string last_path_component(std::string_view path);
// The name a path written with "/" ends in: trailing "/" dropped first.
std::string path_name(std::string_view path);
// What precedes the last "/" of a path written with "/" ("" when there is
// none; "/" for a name right below the root).
std::string parent_path_text(std::string_view path);
// Path relative to base with "/" ("." for base itself); outside base the
// input itself with "/".
std::string relative_display(const std::filesystem::path& path, const std::filesystem::path& base);
// The one key under which folders are compared, indexed and locked: "~"
// expanded, absolute, "." and ".." folded, existing links followed, no
// trailing "/" (except the root, which stays "/"). Empty text gives the
// working directory's key.
std::string canonical_target_dir(std::string_view value);
// While one is alive, canonical_target_dir on its thread resolves each
// distinct text once: a plan or snapshot build resolves the same few
// folders for every item. Open one only around work that reads folders and
// neither creates, moves nor links any; nested memos share the outermost.
class FolderKeyMemo {
 public:
  FolderKeyMemo();
  ~FolderKeyMemo();
  FolderKeyMemo(const FolderKeyMemo&) = delete;
  FolderKeyMemo& operator=(const FolderKeyMemo&) = delete;

 private:
  friend std::string canonical_target_dir(std::string_view value);
  std::unordered_map<std::string, std::string> keys_;
  FolderKeyMemo* outer_;
};
// While one is alive, every key canonical_target_dir gives on its thread is
// noted with its text (memo hits too), and so are the keys of the logs open
// within it: what a piece of work learnt of the folders it resolved, to be
// asked again later (folder_keys_unchanged).
class FolderKeyLog {
 public:
  FolderKeyLog();
  ~FolderKeyLog();
  FolderKeyLog(const FolderKeyLog&) = delete;
  FolderKeyLog& operator=(const FolderKeyLog&) = delete;
  // text -> key, in no particular order.
  std::vector<std::pair<std::string, std::string>> keys() const;

 private:
  friend std::string canonical_target_dir(std::string_view value);
  std::unordered_map<std::string, std::string> keys_;
  FolderKeyLog* outer_;
};
// True when every text still resolves to the key noted with it (through the
// memo open on this thread, if any).
bool folder_keys_unchanged(const std::vector<std::pair<std::string, std::string>>& keys);
// True when `key` equals `base_key` or lies below it (both canonical keys).
bool key_is_inside(std::string_view base_key, std::string_view key);
// Containment check used everywhere: `path` is `base` or below it, after
// both are resolved (links followed), compared as canonical keys.
bool is_inside(const std::filesystem::path& base, const std::filesystem::path& path);
// As is_inside, but `base` itself does not count.
bool is_strictly_inside(const std::filesystem::path& base, const std::filesystem::path& path);
// The account's home folder (from the password database, not $HOME).
std::filesystem::path user_home_dir();
// Non-strict resolution: absolute, links followed, "." and ".." folded,
// missing parts allowed.
std::filesystem::path resolve_loose(const std::filesystem::path& p);

}  // namespace quorvane
