/*
 * Turns path text into checked relative parts, display text and canonical folder keys. The text
 * helpers rewrite or split strings, while resolve_loose asks the file system and follows links.
 * Containment checks pass both sides through canonical_target_dir and compare the resulting keys
 * as text. That function also consults two thread-local pointers: a memo, which answers repeated
 * texts without resolving again, and a chain of logs, which note the text with its key. Scope
 * objects set these pointers, so they must end on the thread that opened them, innermost first.
 */
#include "backend/shared/path_utils.h"

#include "backend/shared/core/text.h"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <system_error>

namespace quorvane {

namespace fs = std::filesystem;

namespace {

// Repeats go too: "././a" becomes "a". ".//a" becomes "/a", which callers then treat as absolute.
std::string strip_leading_dot_slash(std::string s) {
  while (s.starts_with("./")) s.erase(0, 2);
  return s;
}

// Empty pieces are kept, so "a//b" gives "a", "", "b" and an empty text gives one empty piece;
// callers decide whether to refuse or skip them.
std::vector<std::string> split_on_slash(const std::string& s) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find('/', start);
    parts.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  return parts;
}

fs::path expand_home(const std::string& text) {
  if (text.empty() || text[0] != '~') return fs::path(text);
  if (text.size() == 1) return user_home_dir();
  if (text[1] == '/') return user_home_dir() / text.substr(2);
  return fs::path(text);  // "~user" forms are not expanded
}

}  // namespace

fs::path user_home_dir() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, hence the fixed size.
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* result = nullptr;
  // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. pw_dir
  // points into buf and is copied into the path before buf goes away.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && pw.pw_dir)
    return fs::path(pw.pw_dir);
  return fs::path("/");
}

fs::path resolve_loose(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  // On an error each step keeps the form before it, so a path that cannot be resolved still comes
  // back, with "." and ".." folded as text.
  if (ec) abs = p;
  fs::path resolved = fs::weakly_canonical(abs, ec);
  if (ec) resolved = abs;
  return resolved.lexically_normal();
}

std::string with_forward_slashes(std::string_view value) {
  std::string s(value);
  for (char& c : s)
    if (c == '\\') c = '/';
  return s;
}

std::string normalize_path(std::string_view value) { return with_forward_slashes(trim(value)); }

std::string normalize_relpath(std::string_view value) {
  const std::string s = normalize_path(value);
  std::size_t b = s.find_first_not_of('/');
  // A text of nothing but slashes ends here as empty. Otherwise "/a/b/" has b = 1 and e = 3, and
  // the 3 characters kept are "a/b".
  if (b == std::string::npos) return {};
  std::size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

std::string strip_trailing_slashes(std::string_view path, bool keep_root) {
  const std::size_t keep = keep_root ? 1 : 0;
  while (path.size() > keep && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

bool is_plain_absolute(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') return false;
  // `at` stands on the "/" before the component. For "/a/b" the first round reads "a" and moves to
  // 2, the second reads "b" and ends at 4.
  for (std::size_t at = 0; at < path.size();) {
    std::size_t next = path.find('/', at + 1);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view part = path.substr(at + 1, next - at - 1);
    if (part.empty() || part == "." || part == "..") return false;
    at = next;
  }
  return true;
}

bool is_absolute_path(std::string_view value) {
  std::string p = normalize_path(value);
  if (!p.empty() && p[0] == '/') return true;
  // The cast keeps isalpha defined for negative char values, and the 0x80 bound keeps the letter
  // ASCII in whatever locale is set. "C:/x" passes, "C:x" does not.
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '/' &&
         static_cast<unsigned char>(p[0]) < 0x80;
}

namespace {

std::optional<std::vector<std::string>> clean_relative_parts(const std::string& p) {
  if (p.empty() || is_absolute_path(p) || p.find('\0') != std::string::npos) return std::nullopt;
  auto parts = split_on_slash(p);
  // An empty component also covers a trailing slash: "a/" splits into "a" and "" and is refused.
  for (const auto& part : parts)
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  return parts;
}

}  // namespace

std::optional<std::vector<std::string>> split_relative_parts(std::string_view value) {
  return clean_relative_parts(strip_leading_dot_slash(normalize_path(value)));
}

std::optional<std::vector<std::string>> split_plan_path(std::string_view value) {
  return clean_relative_parts(normalize_path(value));
}

std::optional<std::string> normalize_source_name(std::string_view raw_source) {
  auto parts = split_relative_parts(raw_source);
  if (!parts || parts->size() != 1) return std::nullopt;
  return parts->front();
}

std::optional<std::string> normalize_entry_name(std::string_view raw_path, const fs::path& base) {
  std::string p = strip_leading_dot_slash(normalize_path(raw_path));
  if (p.empty()) return std::nullopt;
  if (p[0] == '/') {
    // Both sides are resolved before they are compared, so a link leading out of base is refused.
    // With base "/data" and no links, "/data/a/b" gives "a".
    fs::path resolved = resolve_loose(fs::path(p));
    fs::path resolved_base = resolve_loose(base);
    if (!is_strictly_inside(resolved_base, resolved)) return std::nullopt;
    fs::path rel = resolved.lexically_relative(resolved_base);
    if (rel.empty()) return std::nullopt;
    std::string first = rel.begin()->string();
    if (first.empty() || first == "." || first == "..") return std::nullopt;
    return first;
  }
  if (is_absolute_path(p)) return std::nullopt;  // a drive path is never below a POSIX base
  // The answer comes from the first non-empty component alone; what follows is not looked at, so
  // "a/../b" gives "a".
  for (const auto& part : split_on_slash(p)) {
    if (part.empty()) continue;
    if (part == "." || part == "..") return std::nullopt;
    return part;
  }
  return std::nullopt;
}

std::string resolve_tool_path(const fs::path& base, const std::optional<std::string>& raw_path,
                              std::string_view fallback) {
  std::string raw = raw_path && !raw_path->empty() ? *raw_path : std::string(fallback);
  std::string trimmed = normalize_path(raw);
  // The first fallback covers a missing or empty path, this one a path that was only blanks.
  if (trimmed.empty()) trimmed = normalize_path(fallback);
  // Absolute text returns as written, with links and ".." still in it, so a containment check has
  // to resolve it.
  if (!trimmed.empty() && trimmed[0] == '/') return trimmed;
  return resolve_loose(base / trimmed).string();
}

std::string last_path_component(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string path_text_key(std::string_view path) {
  // Separators are turned before the trailing ones are stripped, so a final backslash goes as
  // well: "C:\Docs\" gives "c:/docs".
  return strip_trailing_slashes(with_forward_slashes(to_lower_ascii(path)), true);
}

std::string path_name(std::string_view path) { return last_path_component(strip_trailing_slashes(path)); }

std::string parent_path_text(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  // For "/a" the slash is at 0 and the text before it would be empty, so the root is named
  // outright.
  return std::string(slash == 0 ? std::string_view("/") : path.substr(0, slash));
}

std::string relative_display(const fs::path& path, const fs::path& base) {
  fs::path rp = resolve_loose(path);
  fs::path rb = resolve_loose(base);
  if (is_inside(rb, rp)) {
    fs::path rel = rp.lexically_relative(rb);
    std::string s = rel.generic_string();
    return s.empty() ? "." : s;
  }
  return with_forward_slashes(path.string());
}

namespace {

// The innermost memo open on this thread, if any.
thread_local FolderKeyMemo* open_memo = nullptr;
// The innermost log open on this thread, if any.
thread_local FolderKeyLog* open_log = nullptr;

// Separators are turned first so that "~\x" is expanded like "~/x". Empty text takes the working
// directory, and current_path throws if that cannot be read.
std::string resolve_key(std::string_view value) {
  std::string text = with_forward_slashes(value);
  fs::path resolved = resolve_loose(text.empty() ? fs::current_path() : expand_home(text));
  std::string key = resolved.generic_string();
  while (key.size() > 1 && (key.back() == '/' || key.back() == '\\')) key.pop_back();
  key = with_forward_slashes(key);
  return key.empty() ? "/" : key;
}

}  // namespace

// Only the outermost memo registers itself. A nested one sees outer_ set, stays unused, and leaves
// the pointer alone when it ends.
FolderKeyMemo::FolderKeyMemo() : outer_(open_memo) {
  if (!outer_) open_memo = this;
}

FolderKeyMemo::~FolderKeyMemo() {
  if (!outer_) open_memo = nullptr;
}

// Unlike a memo, a log always registers itself and links to the one around it, so the chain
// reaches the enclosing logs.
FolderKeyLog::FolderKeyLog() : outer_(open_log) { open_log = this; }

FolderKeyLog::~FolderKeyLog() { open_log = outer_; }

// Returns a copy, so the keys can be checked again while this log is open and its map is still
// growing.
std::vector<std::pair<std::string, std::string>> FolderKeyLog::keys() const { return {keys_.begin(), keys_.end()}; }

std::string canonical_target_dir(std::string_view value) {
  FolderKeyMemo* memo = open_memo;
  std::string key;
  if (!memo) {
    key = resolve_key(value);
  } else {
    std::string text(value);
    auto it = memo->keys_.find(text);
    // The memo is keyed by the text as given, so "/a" and "/a/" are resolved separately. If
    // resolve_key throws, nothing is stored.
    if (it == memo->keys_.end()) it = memo->keys_.emplace(std::move(text), resolve_key(value)).first;
    key = it->second;
  }
  // This runs after both branches, so memo hits are noted too. emplace keeps the first key noted
  // for a text; a different later answer does not replace it.
  for (FolderKeyLog* log = open_log; log; log = log->outer_) log->keys_.emplace(std::string(value), key);
  return key;
}

bool folder_keys_unchanged(const std::vector<std::pair<std::string, std::string>>& keys) {
  for (const auto& [text, key] : keys)
    if (canonical_target_dir(text) != key) return false;
  return true;
}

bool key_is_inside(std::string_view base_key, std::string_view key) {
  if (key == base_key) return true;
  // The root key already ends in "/", so the separator test below would fail for it.
  if (base_key == "/") return !key.empty() && key[0] == '/';
  // The "/" required after the base keeps "/data2" from counting as inside "/data".
  return key.size() > base_key.size() && key.substr(0, base_key.size()) == base_key && key[base_key.size()] == '/';
}

bool is_inside(const fs::path& base, const fs::path& path) {
  return key_is_inside(canonical_target_dir(base.string()), canonical_target_dir(path.string()));
}

bool is_strictly_inside(const fs::path& base, const fs::path& path) {
  std::string b = canonical_target_dir(base.string());
  std::string p = canonical_target_dir(path.string());
  return p != b && key_is_inside(b, p);
}

}  // namespace quorvane
