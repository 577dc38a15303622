/*
 * Parses a JSON catalogue of strategy templates and option lists, and uses it to turn a loosely
 * typed user selection into a complete record and a prompt text. Parsing fills id-indexed tables
 * and the default ids; after that the catalogue's methods are const and only read them.
 * Normalizing resolves ids first, then reconciles task type, method and mode, then cleans the
 * directory lists, and finally builds the preview from the resolved ids. The prompt text is always
 * made from the normalized record. The free functions at the end map between task type, method and
 * mode, with the task type as the link between the other two.
 */
#include "backend/organize/strategy_templates.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "backend/shared/core/json_parse.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"
#include "backend/shared/record_fields.h"

namespace quorvane::organize {
namespace {

// Selections are typed by people: the ideographic space of Chinese input
// methods is trimmed like a blank.
std::string trim(std::string_view s) { return trim_white_space(s); }

// Comparison form for typed keywords, so " Incremental " and "incremental" count as the same word.
// Only ASCII letters are lowered.
std::string key(std::string_view s) { return to_lower_ascii(trim(s)); }

// Any selection value as text: strings as they are, null as empty text,
// everything else in its JSON form.
std::string value_text(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// A missing field and a selection that is no object both read as empty text, so callers need no
// checks of their own.
std::string field_text(const Json& obj, const char* name) {
  if (!obj.is_object()) return {};
  auto it = obj.find(name);
  return it == obj.end() ? std::string{} : value_text(*it);
}

// An empty string is refused like a missing one. The thrown text names both the kind of entry and
// the field, which is what locates the mistake in the catalogue.
std::string required_text(const Json& obj, const char* name, const char* what) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string() || it->get<std::string>().empty())
    throw std::runtime_error(std::string("strategy catalogue: ") + what + " lacks \"" + name + "\"");
  return it->get<std::string>();
}

std::string optional_text(const Json& obj, const char* name) {
  auto it = obj.find(name);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : std::string{};
}

// Keeps "not given" apart from a text, so a template without its own default leaves the choice to
// the catalogue. choose_option treats an empty text as not given too.
std::optional<std::string> optional_id(const Json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Values that are not strings are skipped one by one; the rest of the map is kept.
std::map<std::string, std::string> text_map(const Json& obj, const char* name) {
  std::map<std::string, std::string> out;
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_object()) return out;
  for (auto& [k, v] : it->items())
    if (v.is_string()) out[k] = v.get<std::string>();
  return out;
}

// The braces fill the option by position: id, label, description, prompt fragment. Reordering the
// struct's fields would silently swap texts.
StrategyOption parse_option(const Json& obj, const char* list) {
  if (!obj.is_object())
    throw std::runtime_error(std::string("strategy catalogue: ") + list + " entry is not an object");
  return {required_text(obj, "id", list), required_text(obj, "label", list), optional_text(obj, "description"),
          optional_text(obj, "promptFragment")};
}

StrategyTemplate parse_template(const Json& obj) {
  if (!obj.is_object()) throw std::runtime_error("strategy catalogue: template is not an object");
  StrategyTemplate t;
  t.id = required_text(obj, "id", "template");
  t.label = required_text(obj, "label", "template");
  t.description = required_text(obj, "description", "template");
  t.applicable_scenarios = optional_text(obj, "applicableScenarios");
  t.default_language = optional_id(obj, "defaultLanguage");
  t.default_density = optional_id(obj, "defaultDensity");
  t.default_prefix_style = optional_id(obj, "defaultPrefixStyle");
  t.default_caution_level = optional_id(obj, "defaultCautionLevel");
  t.prompt_fragment = optional_text(obj, "promptFragment");
  auto sets = obj.find("directorySets");
  if (sets != obj.end() && sets->is_object()) {
    for (auto& [density, entries] : sets->items()) {
      // The density gets its list before the entries are checked, so a density whose value is not
      // an array exists with an empty set. The preview then finds that empty set and does not fall
      // back to "normal".
      auto& list = t.directory_sets[density];
      if (!entries.is_array()) continue;
      for (auto& e : entries) {
        if (!e.is_object()) continue;
        list.push_back({optional_text(e, "id"), text_map(e, "labels"), text_map(e, "categoryLabels")});
      }
    }
  }
  return t;
}

void parse_options(const Json& root, const char* name, CatalogTable<StrategyOption>& table) {
  auto it = root.find(name);
  if (it == root.end() || !it->is_array()) return;
  // A repeated id replaces the earlier option, since put overwrites in place.
  for (auto& e : *it) table.put(parse_option(e, name));
}

// The fallback serves for a missing, non-string or empty value, and also when the defaults are not
// an object.
std::string default_or(const Json& defaults, const char* name, const char* fallback) {
  std::string v = defaults.is_object() ? optional_text(defaults, name) : std::string{};
  return v.empty() ? fallback : v;
}

// Ids chosen in two steps: the request, else the template's default, else
// the catalogue's; when that is unknown, the template's default, else the
// catalogue's.
std::string choose_option(const CatalogTable<StrategyOption>& table, const std::string& requested,
                          const std::optional<std::string>& template_default, const std::string& catalogue_default) {
  // With a template default of "en", a request for an unlisted "xx" gives "en", and so does an
  // empty request; without a template default both give the catalogue's. The final fallback is
  // returned without another lookup.
  std::string tdef = template_default.value_or("");
  std::string chosen = !requested.empty() ? requested : (!tdef.empty() ? tdef : catalogue_default);
  if (table.find(chosen)) return chosen;
  return !tdef.empty() ? tdef : catalogue_default;
}

// An id that is not in the table gives an empty label, not an error.
std::string label_of(const CatalogTable<StrategyOption>& table, const std::string& id) {
  auto* o = table.find(id);
  return o ? o->label : std::string{};
}

// Returns a reference, so the empty text for an unknown id has to be static to outlive the call.
const std::string& fragment_of(const CatalogTable<StrategyOption>& table, const std::string& id) {
  static const std::string empty;
  auto* o = table.find(id);
  return o ? o->prompt_fragment : empty;
}

// Accepts integers, floats and text and always ends within 1 to 3. For example 7 gives 3, -2 gives
// 1, 2.9 is cut to 2 and " +2 " gives 2, while "2x", null and 0 give the default.
int read_depth(const Json& v) {
  long long n = 0;
  if (v.is_number_integer()) {
    n = v.get<long long>();
  } else if (v.is_number_float()) {
    n = static_cast<long long>(v.get<double>());
  } else if (v.is_string()) {
    std::string s = trim(v.get<std::string>());
    const char* b = s.data();
    // std::from_chars does not accept a leading plus sign, so it is stepped over.
    if (!s.empty() && s[0] == '+') ++b;
    auto [p, ec] = std::from_chars(b, s.data() + s.size(), n);
    // The number must use up the whole text. Trailing characters and values too large for the type
    // both count as unreadable.
    if (ec != std::errc() || p != s.data() + s.size()) n = 0;
  }
  // Zero doubles as the mark for "nothing usable", so an explicit 0 also takes the default. This
  // must run before the clamp, which would turn 0 into 1.
  if (n == 0) n = DEFAULT_DESTINATION_INDEX_DEPTH;
  return static_cast<int>(std::clamp<long long>(n, 1, 3));
}

// Key under which target directory details are merged: forward slashes,
// no duplicate separators or "." parts, no trailing slash, lower case.
std::string detail_key(const std::string& path) {
  const std::string p = with_forward_slashes(path);
  bool absolute = !p.empty() && p[0] == '/';
  std::string out = absolute ? "/" : "";
  std::size_t start = 0;
  bool first = true;
  // Walks the parts between slashes. "/A//b/./" has the parts "", "A", "", "b", "." and "", of
  // which "A" and "b" remain, giving "/a/b". The flag for the first part keeps a relative path
  // from starting with a slash and the root slash from being doubled. A ".." part is kept as
  // written.
  while (start <= p.size()) {
    auto end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    std::string part = p.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!first) out += '/';
      out += part;
      first = false;
    }
    // After the last part this moves one past the size, which ends the loop.
    start = end + 1;
  }
  if (out.empty()) out = ".";
  return to_lower_ascii(out);
}

// Pads to at least two digits: 3 gives "03", while 120 stays "120".
std::string two_digit(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02zu", n);
  return buf;
}

}  // namespace

// Inserts or replaces by id. A replaced entry keeps its position, so the index stays valid and the
// order is that of first appearance.
template <typename T>
void CatalogTable<T>::put(T value) {
  auto it = index_.find(value.id);
  if (it != index_.end()) {
    entries_[it->second] = std::move(value);
    return;
  }
  // The index is written first: it needs the id before the value is moved away, and the size
  // before the push is the new entry's position.
  index_.emplace(value.id, entries_.size());
  entries_.push_back(std::move(value));
}

// Gives a pointer into the table itself, or null for an unknown id; the caller does not own it.
template <typename T>
const T* CatalogTable<T>::find(std::string_view id) const {
  auto it = index_.find(id);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

// The member templates are defined in this source file, so other files can link only to the
// instantiations named here. A further element type needs its own line.
template class CatalogTable<StrategyOption>;
template class CatalogTable<StrategyTemplate>;

// Throws for text that is not JSON, for a root that is not an object, and for a template or option
// lacking a required field. Absent lists are accepted and leave their tables empty.
StrategyCatalog StrategyCatalog::parse(std::string_view json_text) {
  Json root;
  try {
    root = parse_json(json_text);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("strategy catalogue is not JSON: ") + e.what());
  }
  if (!root.is_object()) throw std::runtime_error("strategy catalogue is not a JSON object");
  StrategyCatalog c;
  if (auto it = root.find("strategyTemplates"); it != root.end() && it->is_array())
    for (auto& t : *it) c.templates_.put(parse_template(t));
  parse_options(root, "languages", c.languages_);
  parse_options(root, "densities", c.densities_);
  parse_options(root, "prefixStyles", c.prefix_styles_);
  parse_options(root, "cautionLevels", c.caution_levels_);
  // Default ids are taken as written and not checked against the tables filled above.
  Json defaults = root.contains("defaults") ? root["defaults"] : Json::object();
  c.default_template_id_ = default_or(defaults, "templateId", "general_downloads");
  c.default_language_ = default_or(defaults, "language", "zh");
  c.default_density_ = default_or(defaults, "density", "normal");
  c.default_prefix_style_ = default_or(defaults, "prefixStyle", "none");
  c.default_caution_level_ = default_or(defaults, "cautionLevel", "balanced");
  return c;
}

// The static local is parsed on the first call, once even with several threads. If parsing throws,
// the next call tries again.
const StrategyCatalog& StrategyCatalog::embedded() {
  static const StrategyCatalog catalog = parse(embedded_strategy_catalog_text());
  return catalog;
}

// Looks up the label in the wanted language, then in the catalogue's default language; without
// either the name is empty. With label "Docs" at index 0, "numeric" gives "01_Docs" and "category"
// with the tag "Work" gives "[Work] Docs". Any other style gives the bare label.
std::string StrategyCatalog::format_directory_name(const DirectoryEntry& entry, std::size_t index,
                                                   std::string_view language, std::string_view prefix_style) const {
  auto pick = [&](const std::map<std::string, std::string>& m) {
    auto it = m.find(std::string(language));
    std::string v = it != m.end() ? it->second : std::string{};
    if (v.empty()) {
      auto d = m.find(default_language_);
      if (d != m.end()) v = d->second;
    }
    return trim(v);
  };
  std::string base = pick(entry.labels);
  if (base.empty()) return {};
  if (prefix_style == "numeric") return two_digit(index + 1) + "_" + base;
  if (prefix_style == "category") {
    std::string tag = pick(entry.category_labels);
    // An entry without a category label uses its own label as the tag, so the brackets are not
    // left empty.
    if (tag.empty()) tag = base;
    return "[" + tag + "] " + base;
  }
  return base;
}

std::vector<std::string> StrategyCatalog::build_preview_directories(std::string_view template_id,
                                                                    std::string_view language, std::string_view density,
                                                                    std::string_view prefix_style) const {
  std::vector<std::string> out;
  const StrategyTemplate* t = templates_.find(template_id);
  if (!t) return out;
  auto set = t->directory_sets.find(std::string(density));
  // A density the template has no set for uses "normal"; if that is absent too, the preview is
  // empty.
  if (set == t->directory_sets.end()) set = t->directory_sets.find("normal");
  if (set == t->directory_sets.end()) return out;
  for (std::size_t i = 0; i < set->second.size(); ++i) {
    // The number comes from the position in the set, not from the names kept so far. If the second
    // of three entries has no label, the numeric style gives "01_" and "03_".
    std::string name = format_directory_name(set->second[i], i, language, prefix_style);
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

// Builds the full record from any JSON value; missing or unknown choices are replaced by defaults.
// The one refusal made here is a contradiction among task type, method and mode. Ids are resolved
// before labels and preview, which are derived from them.
Json StrategyCatalog::normalize_strategy_selection(const Json& selection) const {
  // Read in place: the field readers take anything that is no object as empty.
  const Json& sel = selection;

  std::string template_id = trim(field_text(sel, "template_id"));
  if (!templates_.find(template_id)) template_id = default_template_id_;
  const StrategyTemplate* tpl = templates_.find(template_id);
  static const StrategyTemplate kNoTemplate;
  // The empty template stands in when even the default id is not in the table. Label and
  // description are then empty, and the options fall through to the catalogue's defaults.
  const StrategyTemplate& t = tpl ? *tpl : kNoTemplate;

  std::string language =
      choose_option(languages_, trim(field_text(sel, "language")), t.default_language, default_language_);
  std::string density =
      choose_option(densities_, trim(field_text(sel, "density")), t.default_density, default_density_);
  std::string prefix_style = choose_option(prefix_styles_, trim(field_text(sel, "prefix_style")),
                                           t.default_prefix_style, default_prefix_style_);
  std::string caution = choose_option(caution_levels_, trim(field_text(sel, "caution_level")), t.default_caution_level,
                                      default_caution_level_);

  // Unrecognised values become empty here and from then on count as not given, so they cannot
  // cause a conflict.
  std::string req_type = normalize_task_type(field_text(sel, "task_type"));
  std::string req_method = normalize_organize_method(field_text(sel, "organize_method"));
  std::string req_mode = key(field_text(sel, "organize_mode"));
  if (req_mode != ORGANIZE_MODE_INITIAL && req_mode != ORGANIZE_MODE_INCREMENTAL) req_mode.clear();

  // The three values are compared in pairs, and only where both sides were given.
  // TASK_TYPE_ORGANIZE_INTO_EXISTING implies ORGANIZE_MODE_INCREMENTAL, so sending it with
  // ORGANIZE_MODE_INITIAL is refused. The checks must precede the derivation below, which would
  // fill the gaps and hide what was really asked.
  if (!req_type.empty() && !req_mode.empty() && organize_mode_for_task_type(req_type) != req_mode)
    throw invalid_input("TASK_TYPE_CONFLICT");
  if (!req_type.empty() && !req_method.empty() && organize_method_for_task_type(req_type) != req_method)
    throw invalid_input("TASK_TYPE_CONFLICT");
  if (!req_mode.empty() && !req_method.empty() && organize_method_for_organize_mode(req_mode) != req_method)
    throw invalid_input("TASK_TYPE_CONFLICT");

  // The method is taken directly, else from the task type, else from the mode. Since the given
  // values agree by now, the order decides only which one is used as source. With none given the
  // result is a new structure.
  std::string method = !req_method.empty() ? req_method
                       : !req_type.empty() ? organize_method_for_task_type(req_type)
                       : !req_mode.empty() ? organize_method_for_organize_mode(req_mode)
                                           : std::string(organize_method_name(OrganizeMethod::NewStructure));
  std::string task_type = !req_type.empty() ? req_type : task_type_for_organize_method(method);
  std::string mode = !req_mode.empty() ? req_mode : organize_mode_for_organize_method(method);

  // The end iterator stands for both a missing field and a selection that is no object; read_depth
  // then gets null and returns the default.
  const auto depth_field = sel.is_object() ? sel.find("destination_index_depth") : sel.end();
  int depth = read_depth(depth_field != sel.end() ? *depth_field : Json());

  Json dirs = Json::array();
  // On a JSON value that is no object, find returns the end iterator, so no separate check is
  // needed.
  if (auto it = sel.find("target_directories"); it != sel.end() && it->is_array())
    for (auto& d : *it) {
      // Numbers are accepted through their JSON text, so 12 becomes "12". Null and blank entries
      // are dropped; duplicates stay.
      std::string v = trim(value_text(d));
      if (!v.empty()) dirs.push_back(std::move(v));
    }

  std::vector<std::pair<std::string, Json>> details;
  if (auto it = sel.find("target_directory_details"); it != sel.end() && it->is_array())
    for (auto& d : *it) {
      if (!d.is_object()) continue;
      std::string path = trim(field_text(d, "path"));
      if (path.empty()) continue;
      // The key has to be made before the path is moved into the entry.
      std::string k = detail_key(path);
      Json entry = record::object_for(3);
      record::put(entry, "path", std::move(path));
      record::put(entry, "label", trim(field_text(d, "label")));
      record::put(entry, "description", trim(field_text(d, "description")));
      // The last entry for a path wins and takes the last place: "Docs", "Pics", "docs/" leaves
      // "Pics", "docs/". The old entry is removed first, since afterwards the new one would match
      // as well.
      details.erase(std::remove_if(details.begin(), details.end(), [&](auto& p) { return p.first == k; }),
                    details.end());
      details.emplace_back(std::move(k), std::move(entry));
    }
  Json details_json = record::array_for(details.size());
  // The merge keys are dropped here; the output keeps each path as the user wrote it, trimmed.
  for (auto& [k, v] : details) details_json.push_back(std::move(v));

  Json preview = Json::array();
  // Uses the resolved ids, so the preview matches the options stored in the same record.
  for (auto& name : build_preview_directories(template_id, language, density, prefix_style))
    preview.push_back(std::move(name));

  // Each key once, in the order the page and the stored records show them.
  Json out = record::object_for(25);
  using record::put;
  put(out, "template_id", template_id);
  put(out, "template_label", t.label);
  put(out, "template_description", t.description);
  put(out, "language", language);
  put(out, "language_label", label_of(languages_, language));
  put(out, "density", density);
  put(out, "density_label", label_of(densities_, density));
  put(out, "prefix_style", prefix_style);
  put(out, "prefix_style_label", label_of(prefix_styles_, prefix_style));
  put(out, "caution_level", caution);
  put(out, "caution_level_label", label_of(caution_levels_, caution));
  put(out, "task_type", task_type);
  put(out, "task_type_label", task_type_label(task_type));
  // Method and mode can be moved because nothing reads them later. The task type is copied, since
  // its label is still derived from it below.
  put(out, "organize_method", std::move(method));
  put(out, "organize_mode", std::move(mode));
  put(out, "organize_mode_label", task_type_label(task_type));
  put(out, "destination_index_depth", depth);
  put(out, "output_dir", trim(field_text(sel, "output_dir")));
  put(out, "target_profile_id", trim(field_text(sel, "target_profile_id")));
  put(out, "target_directories", std::move(dirs));
  put(out, "target_directory_details", std::move(details_json));
  put(out, "new_directory_root", trim(field_text(sel, "new_directory_root")));
  put(out, "review_root", trim(field_text(sel, "review_root")));
  put(out, "note", trim(field_text(sel, "note")));
  put(out, "preview_directories", std::move(preview));
  return out;
}

// Normalizing first guarantees that each key read below exists as text. It also means a
// contradictory selection throws from here.
std::string StrategyCatalog::build_strategy_prompt_fragment(const Json& selection) const {
  Json s = normalize_strategy_selection(selection);
  auto str = [&](const char* k) { return s[k].get<std::string>(); };
  std::vector<std::string> lines;
  // Sorting into existing directories leaves out template, language, density and prefix style,
  // which only shape new directories. The caution level applies to both branches.
  if (str("organize_mode") == ORGANIZE_MODE_INCREMENTAL) {
    lines.push_back("当前固定整理策略（必须优先遵守）：");
    lines.push_back(
        "- 当前任务类型：归入已有目录。只能使用用户配置的目标目录；无法有把握归入的条目请通过 "
        "unresolved_adds 登记为待确认项，系统不会移动这些条目；不要重新设计分类体系。");
    lines.push_back("- 父目录不代表其子目录也可作为目标；只有用户单独加入目标目录的子目录才能作为归入位置。");
    lines.push_back(fragment_of(caution_levels_, str("caution_level")));
  } else {
    const StrategyTemplate* t = templates_.find(str("template_id"));
    lines.push_back("当前整理偏好（用于参考）：");
    lines.push_back("- 先根据扫描结果、条目用途、现有目录结构和用户补充说明确定目标结构，不要机械套用模板。");
    lines.push_back("- 参考模板：" + str("template_label") + "。" + str("template_description"));
    // The template can be null when the default id is not in the table; an empty line then takes
    // its place.
    lines.push_back(t ? t->prompt_fragment : std::string{});
    lines.push_back(fragment_of(languages_, str("language")));
    lines.push_back(fragment_of(densities_, str("density")));
    lines.push_back(fragment_of(prefix_styles_, str("prefix_style")));
    lines.push_back(fragment_of(caution_levels_, str("caution_level")));
    lines.push_back("当前任务类型：整理整个目录。只处理当前规划范围内的条目，可以按需要新建目标目录。");
  }
  if (!str("new_directory_root").empty()) lines.push_back("- 新目录生成位置：" + str("new_directory_root"));
  // The review location is mentioned only when the whole directory is organized. For existing
  // targets the text above says that unresolved entries are not moved.
  if (!str("review_root").empty() && str("task_type") != TASK_TYPE_ORGANIZE_INTO_EXISTING)
    lines.push_back("- 待确认区目录位置：" + str("review_root"));
  if (!str("note").empty()) lines.push_back("用户补充说明：" + str("note"));
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Line breaks go between lines only, so the text does not end with one.
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Everything except the incremental mode, blank and unknown text included, counts as organizing
// the full directory.
std::string task_type_for_organize_mode(std::string_view mode) {
  return key(mode) == ORGANIZE_MODE_INCREMENTAL ? TASK_TYPE_ORGANIZE_INTO_EXISTING : TASK_TYPE_ORGANIZE_FULL_DIRECTORY;
}
std::string organize_method_for_task_type(std::string_view task_type) {
  return organize_method_name(key(task_type) == TASK_TYPE_ORGANIZE_INTO_EXISTING ? OrganizeMethod::ExistingCategories
                                                                                 : OrganizeMethod::NewStructure);
}
// Goes through the task type, so that the pairing of mode and method follows from the other
// mappings and cannot drift from them.
std::string organize_method_for_organize_mode(std::string_view mode) {
  return organize_method_for_task_type(task_type_for_organize_mode(mode));
}
// An unrecognised method yields no value, which does not equal the enumerator, so the result is
// the full directory.
std::string task_type_for_organize_method(std::string_view method) {
  return parse_organize_method(method) == OrganizeMethod::ExistingCategories ? TASK_TYPE_ORGANIZE_INTO_EXISTING
                                                                             : TASK_TYPE_ORGANIZE_FULL_DIRECTORY;
}
std::string organize_mode_for_task_type(std::string_view task_type) {
  return key(task_type) == TASK_TYPE_ORGANIZE_INTO_EXISTING ? ORGANIZE_MODE_INCREMENTAL : ORGANIZE_MODE_INITIAL;
}
std::string organize_mode_for_organize_method(std::string_view method) {
  return organize_mode_for_task_type(task_type_for_organize_method(method));
}
std::string task_type_label(std::string_view task_type) {
  return key(task_type) == TASK_TYPE_ORGANIZE_INTO_EXISTING ? "归入已有目录" : "整理整个目录";
}
// Gives the canonical name, or empty text for a method that cannot be parsed.
std::string normalize_organize_method(std::string_view method) {
  auto m = parse_organize_method(method);
  return m ? organize_method_name(*m) : std::string{};
}
// Unlike the mappings above, unknown text is not turned into a default but into empty text. The
// normalizer relies on this to tell a given task type from a missing one.
std::string normalize_task_type(std::string_view task_type) {
  std::string k = key(task_type);
  return (k == TASK_TYPE_ORGANIZE_FULL_DIRECTORY || k == TASK_TYPE_ORGANIZE_INTO_EXISTING) ? k : std::string{};
}

}  // namespace quorvane::organize
