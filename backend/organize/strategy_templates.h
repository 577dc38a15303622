#pragma once
// The strategy catalogue (templates, directory-name languages, densities,
// prefix styles, caution levels) and everything derived from it: the
// normalised strategy selection, the preview of directory names and the
// strategy section of the organiser prompt. The catalogue is the page's own
// strategy-catalog.json, compiled into the service; it is parsed once and
// never changes afterwards.
// Thread-safe: a StrategyCatalog is immutable after construction; the mapping
// functions are pure.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/shared/core/json.h"
#include "backend/shared/organize_method.h"

namespace quorvane::organize {

inline constexpr const char* TASK_TYPE_ORGANIZE_FULL_DIRECTORY = "organize_full_directory";
inline constexpr const char* TASK_TYPE_ORGANIZE_INTO_EXISTING = "organize_into_existing";
inline constexpr const char* ORGANIZE_MODE_INITIAL = "initial";
inline constexpr const char* ORGANIZE_MODE_INCREMENTAL = "incremental";
inline constexpr const char* DEFAULT_ORGANIZE_MODE = "initial";
inline constexpr int DEFAULT_DESTINATION_INDEX_DEPTH = 2;

struct StrategyOption {
  std::string id;
  std::string label;
  std::string description;
  std::string prompt_fragment;
};

struct DirectoryEntry {
  std::string id;
  std::map<std::string, std::string> labels;           // language id -> name
  std::map<std::string, std::string> category_labels;  // language id -> tag
};

struct StrategyTemplate {
  std::string id;
  std::string label;
  std::string description;
  std::string applicable_scenarios;
  std::optional<std::string> default_language;
  std::optional<std::string> default_density;
  std::optional<std::string> default_prefix_style;
  std::optional<std::string> default_caution_level;
  std::map<std::string, std::vector<DirectoryEntry>> directory_sets;  // density id -> entries
  std::string prompt_fragment;
};

// One table of the catalogue: entries in file order, a later entry with the
// same id replacing the earlier one in its place.
template <typename T>
class CatalogTable {
 public:
  void put(T value);
  const T* find(std::string_view id) const;
  const std::vector<T>& entries() const { return entries_; }

 private:
  std::vector<T> entries_;
  std::map<std::string, std::size_t, std::less<>> index_;
};

class StrategyCatalog {
 public:
  // Parses catalogue JSON; throws std::runtime_error naming what is wrong
  // (not JSON, a template without id/label/description, an option without
  // id/label). There is no fallback catalogue.
  static StrategyCatalog parse(std::string_view json_text);
  // The compiled-in catalogue, parsed on first use.
  static const StrategyCatalog& embedded();

  const CatalogTable<StrategyTemplate>& templates() const { return templates_; }
  const CatalogTable<StrategyOption>& languages() const { return languages_; }
  const CatalogTable<StrategyOption>& densities() const { return densities_; }
  const CatalogTable<StrategyOption>& prefix_styles() const { return prefix_styles_; }
  const CatalogTable<StrategyOption>& caution_levels() const { return caution_levels_; }

  const std::string& default_template_id() const { return default_template_id_; }
  const std::string& default_language() const { return default_language_; }
  const std::string& default_density() const { return default_density_; }
  const std::string& default_prefix_style() const { return default_prefix_style_; }
  const std::string& default_caution_level() const { return default_caution_level_; }

  // The 25-key normalised selection; `selection` may be null or an object.
  // Throws ServiceError invalid_input "TASK_TYPE_CONFLICT".
  Json normalize_strategy_selection(const Json& selection) const;
  // The strategy section of the organiser prompt (normalises first, so it
  // may throw "TASK_TYPE_CONFLICT" too).
  std::string build_strategy_prompt_fragment(const Json& selection) const;
  // Directory names of the template as the choices would name them; empty
  // for an unknown template.
  std::vector<std::string> build_preview_directories(std::string_view template_id, std::string_view language,
                                                     std::string_view density, std::string_view prefix_style) const;

 private:
  std::string format_directory_name(const DirectoryEntry& entry, std::size_t index, std::string_view language,
                                    std::string_view prefix_style) const;

  CatalogTable<StrategyTemplate> templates_;
  CatalogTable<StrategyOption> languages_;
  CatalogTable<StrategyOption> densities_;
  CatalogTable<StrategyOption> prefix_styles_;
  CatalogTable<StrategyOption> caution_levels_;
  std::string default_template_id_;
  std::string default_language_;
  std::string default_density_;
  std::string default_prefix_style_;
  std::string default_caution_level_;
};

// The bytes of frontend/src/lib/strategy-catalog.json (generated source).
std::string_view embedded_strategy_catalog_text();

// Mappings between task type, organise method and organise mode. Inputs are
// trimmed and lower-cased; empty counts as the default of its kind.
std::string task_type_for_organize_mode(std::string_view mode);
std::string organize_method_for_task_type(std::string_view task_type);
std::string organize_method_for_organize_mode(std::string_view mode);
std::string task_type_for_organize_method(std::string_view method);
std::string organize_mode_for_task_type(std::string_view task_type);
std::string organize_mode_for_organize_method(std::string_view method);
// "归入已有目录" for organize_into_existing, else "整理整个目录".
std::string task_type_label(std::string_view task_type);
// The value trimmed and lower-cased when it is one of the two known values,
// else empty text.
std::string normalize_organize_method(std::string_view method);
std::string normalize_task_type(std::string_view task_type);

}  // namespace quorvane::organize
