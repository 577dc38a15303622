/*
 * Turns the entries of a scan into an EntryContext, from either the names listed in a folder or a
 * JSON array of records. Both builders follow the same order: they fill a vector of EntryRecord,
 * giving out ids as they go, then number the shared display names over the finished list, and last
 * move the records into the context. The numbering has to wait because it needs the total for each
 * name. The context keeps its records in a vector for order and an id-to-position index for
 * lookups.
 */
#include "backend/analysis/catalogue/entry_context.h"

#include <dirent.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string_view>
#include <unordered_map>

#include "backend/analysis/readers/preview_text.h"
#include "backend/shared/core/text.h"
#include "backend/shared/core/utf8.h"
#include "backend/shared/json_readers.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/record_fields.h"

namespace quorvane::analysis {
namespace {

std::string field(const Json& record, std::string_view key) {
  const Json* v = json_field(record, key);  // null reads as empty text, as json_text gives it
  return v ? strip_text(json_text(*v)) : std::string();
}

// An empty path stays empty instead of being resolved, so a record without a path keeps an empty
// field.
std::string resolved(const std::string& path) {
  if (path.empty()) return {};
  return path_to_utf8(resolve_loose(std::filesystem::path(path)));
}

// resolved() for the records of one build, which share a few folders: each
// folder is resolved once, and a child that is no link resolves to its
// resolved folder and its own name, as resolving it whole would give.
class RecordPathResolver {
 public:
  std::string operator()(const std::string& path) {
    if (path.empty()) return {};
    const std::filesystem::path p(path);
    const std::filesystem::path name = p.filename();
    struct stat st {};
    // The shortcut is only for absolute paths whose last part is a plain name. A relative path, a
    // trailing slash, "." or "..", and a link are resolved whole, because joining the last part to
    // the resolved folder could name a different place. A path that lstat cannot read, such as one
    // that does not exist, still takes the shortcut.
    if (!p.is_absolute() || name.empty() || name == "." || name == ".." ||
        (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
      return resolved(path);
    return path_to_utf8((folder(path_to_utf8(p.parent_path())) / name).lexically_normal());
  }

 private:
  // The returned reference stays valid while the cache grows, since unordered_map does not move
  // its elements on a rehash.
  const std::filesystem::path& folder(const std::string& text) {
    auto it = folders_.find(text);
    if (it == folders_.end()) it = folders_.emplace(text, resolve_loose(std::filesystem::path(text))).first;
    return it->second;
  }
  std::unordered_map<std::string, std::filesystem::path> folders_;
};

// stat follows links, so a link to a folder counts as a directory. An empty or unreadable path
// gives false, which the builders turn into "file".
bool is_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Json EntryRecord::to_dict() const {
  // Appended: a braced list makes a pair array per member and looks each key
  // up before it inserts it, and a folder gives 10,000 records.
  Json j = record::object_for(9);
  record::put(j, "entry_id", entry_id);
  record::put(j, "entry_name", entry_name);
  record::put(j, "display_name", display_name);
  record::put(j, "entry_type", entry_type);
  record::put(j, "absolute_path", absolute_path);
  record::put(j, "source_relpath", source_relpath);
  record::put(j, "origin_path", origin_path);
  record::put(j, "origin_relpath", origin_relpath);
  record::put(j, "allowed_base_dir", allowed_base_dir);
  return j;
}

// Records are never removed and a replacement keeps its slot, so the positions stored in index_
// stay right.
void EntryContext::add(EntryRecord record) {
  auto it = index_.find(record.entry_id);
  if (it != index_.end()) {
    records_[it->second] = std::move(record);
    return;
  }
  // size() is the slot the record is about to fill, so the index is written before the push, while
  // the record still holds its id.
  index_[record.entry_id] = records_.size();
  records_.push_back(std::move(record));
}

// The pointer leads into the vector, so it holds only until the next add().
const EntryRecord* EntryContext::find(const std::string& entry_id) const {
  auto it = index_.find(entry_id);
  return it == index_.end() ? nullptr : &records_[it->second];
}

std::vector<std::string> EntryContext::ids() const {
  std::vector<std::string> out;
  for (const auto& r : records_) out.push_back(r.entry_id);
  return out;
}

std::string numbered_entry_id(std::size_t k) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "F%03zu", k);
  return buf;
}

std::vector<std::string> _list_current_entries(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  DIR* d = ::opendir(folder.c_str());
  // A folder that cannot be opened gives the same empty list as one without visible entries.
  if (!d) return names;
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  ::closedir(d);
  // readdir promises no order, and the ids and batches built from this list follow its order.
  std::sort(names.begin(), names.end());
  return names;
}

void _dedupe_display_names(std::vector<EntryRecord>& records) {
  // Totals come first so that the first holder of a shared name is numbered too: "a", "b", "a"
  // becomes "a (1)", "b", "a (2)". Both maps use the name as it was before the suffix.
  std::unordered_map<std::string, std::size_t> total, seen;
  for (const auto& r : records) ++total[r.display_name];
  for (auto& r : records) {
    if (total[r.display_name] < 2) continue;
    std::size_t i = ++seen[r.display_name];
    r.display_name += " (" + std::to_string(i) + ")";
  }
}

EntryContext _build_entry_context(const std::filesystem::path& folder, const std::vector<std::string>& entry_names) {
  std::vector<EntryRecord> records;
  const std::string base = path_to_utf8(folder);
  for (const std::string& raw : entry_names) {
    std::optional<std::string> name = normalize_entry_name(strip_text(raw), folder);
    if (!name || name->empty()) continue;
    EntryRecord r;
    // Counting the kept records leaves no gap for dropped names: if the second of three names
    // gives no entry, the third becomes F002.
    r.entry_id = numbered_entry_id(records.size() + 1);
    r.entry_name = r.source_relpath = r.origin_relpath = r.display_name = *name;
    std::string child = path_to_utf8(folder / *name);
    r.entry_type = is_directory(child) ? "dir" : "file";
    r.absolute_path = resolved(child);
    r.origin_path = r.allowed_base_dir = base;
    records.push_back(std::move(r));
  }
  _dedupe_display_names(records);
  EntryContext context;
  for (auto& r : records) context.add(std::move(r));
  return context;
}

EntryContext build_entry_context_from_records(const Json& input) {
  std::vector<EntryRecord> records;
  std::set<std::string> taken;
  RecordPathResolver resolve;
  if (input.is_array()) {
    std::size_t k = 0;
    for (const Json& record : input) {
      // k counts every input record from 1, so a generated id shows the record's place in the
      // input.
      ++k;
      EntryRecord r;
      std::string own_id = field(record, "entry_id");
      std::string id = own_id.empty() ? numbered_entry_id(k) : own_id;
      // If the third record repeats the id "A", it becomes "A_003", and "A_003_2" if that is taken
      // as well. A second record without an id, when "F002" is already taken, becomes "F_002".
      if (taken.count(id)) {
        const std::string base = (own_id.empty() ? std::string("F") : own_id) + "_" + numbered_entry_id(k).substr(1);
        id = base;
        for (std::size_t n = 2; taken.count(id); ++n) id = base + "_" + std::to_string(n);
      }
      taken.insert(id);
      r.entry_id = id;
      std::string name;
      for (const char* key : {"entry_name", "source_relpath", "display_name"})
        if (name.empty()) name = field(record, key);
      if (name.empty()) name = id;
      r.entry_name = strip_text(with_forward_slashes(name));
      std::string entry_tail = path_name(r.entry_name);
      if (entry_tail.empty()) entry_tail = r.entry_name;
      r.display_name = field(record, "display_name");
      if (r.display_name.empty()) r.display_name = entry_tail;
      r.absolute_path = resolve(field(record, "absolute_path"));
      std::string base_dir = field(record, "allowed_base_dir");
      // Without a base folder of its own, a record may be read from the folder that holds it:
      // "/data/a.txt" gives "/data".
      if (base_dir.empty() && !r.absolute_path.empty())
        base_dir = path_to_utf8(std::filesystem::path(r.absolute_path).parent_path());
      r.allowed_base_dir = resolve(base_dir);
      std::string type = field(record, "entry_type");
      if (type.empty()) type = is_directory(r.absolute_path) ? "dir" : "file";
      r.entry_type = to_lower_ascii(strip_text(type));
      if (r.entry_type.empty()) r.entry_type = "file";
      std::string relpath = field(record, "source_relpath");
      r.source_relpath = strip_text(with_forward_slashes(relpath.empty() ? r.entry_name : relpath));
      std::string origin = field(record, "origin_path");
      // A given origin path is kept as written, not resolved; only the fallback is a resolved
      // path.
      r.origin_path = origin.empty() ? r.allowed_base_dir : origin;
      std::string origin_rel = field(record, "origin_relpath");
      r.origin_relpath = strip_text(with_forward_slashes(origin_rel.empty() ? entry_tail : origin_rel));
      records.push_back(std::move(r));
    }
  }
  _dedupe_display_names(records);
  EntryContext context;
  for (auto& r : records) context.add(std::move(r));
  return context;
}

std::string _render_entry_catalog(const EntryContext& context) {
  // Each row brings its own leading newline, so the text has no trailing one, and an empty context
  // gives the heading alone.
  std::string out = "entry_id | display_name | entry_type";
  for (const auto& r : context.records()) out += "\n" + r.entry_id + " | " + r.display_name + " | " + r.entry_type;
  return out;
}

}  // namespace quorvane::analysis
