#pragma once
// The icon workbench's records: the effective configuration (read only),
// style templates and the icon session with its folders, analyses, preview
// versions and the summary of the last apply or restore round trip.
//
// to_dict writes every key in its fixed order, absent values as null.
// from_dict never fails on a missing key and ignores unknown ones; the
// readers are lenient in the way stored and hand-edited files need:
//   text       absent, null, "", false and 0 give the default; other values
//              are taken as text (numbers in decimal form, containers dumped)
//   whole      a number (fractions cut toward zero) or decimal text; any
//              other value makes the record unreadable
//   flag       JSON truth (false, null, 0, "", [] and {} are false)
//   as stored  the value unchanged, whatever its type (absent: null)
//   timestamp  as text, but absent or empty becomes `now`
//   list       absent is empty; null or another kind is unreadable
//   nested     absent, null or {} is no record; a non-object is unreadable
// An unreadable record throws IconRecordError.
// Thread-safe: plain values.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/shared/clock.h"
#include "backend/shared/core/json.h"
#include "backend/shared/json_readers.h"

namespace quorvane::icon {

class IconRecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// UTC with microseconds, "2025-03-01T08:15:30.123456+00:00"; the fraction
// is left out when it is exactly zero.
std::string icon_timestamp(TimePoint t);

// The text of an as-stored value: a string as it is, anything else "".
std::string stored_text(const Json& value);

// One model endpoint; held in memory only (its key is a secret).
struct ModelConfig {
  std::string base_url;
  std::string api_key;
  std::string model;

  bool is_configured() const;
  // Null or a non-object gives three empty fields.
  static ModelConfig from_dict(const Json* object);
};

// The effective configuration of one run or apply preparation.
struct IconWorkbenchConfig {
  ModelConfig text_model;
  ModelConfig image_model;
  std::string image_size = "1024x1024";
  int analysis_concurrency_limit = 2;
  int image_concurrency_limit = 1;
  std::string save_mode = "centralized";

  static IconWorkbenchConfig from_dict(const Json& object);
};

struct IconTemplate {
  std::string template_id;
  std::string name;
  std::string description;
  std::string prompt_template;
  Json cover_image;  // text or null
  bool is_builtin = false;
  std::string created_at;
  std::string updated_at;

  Json to_dict() const;
  static IconTemplate from_dict(const Json& object, const std::string& now);
};

struct IconAnalysisResult {
  std::string category;
  std::string visual_subject;
  std::string summary;
  std::string suggested_prompt;
  std::string analyzed_at;

  Json to_dict() const;
  static std::optional<IconAnalysisResult> from_dict(const Json& value, const std::string& now);
};

struct IconPreviewVersion {
  std::string version_id;
  std::int64_t version_number = 1;
  std::string prompt;
  std::string image_path;
  std::string status = "ready";  // "generating", "ready" or "error"
  Json error_message;
  std::string created_at;

  Json to_dict() const;
  static IconPreviewVersion from_dict(const Json& object, const std::string& now);
};

struct FolderIconCandidate {
  std::string folder_id;
  std::string folder_path;
  std::string folder_name;
  std::string analysis_status = "idle";  // "idle", "analyzing", "ready" or "error"
  std::optional<IconAnalysisResult> analysis;
  std::string current_prompt;
  bool prompt_customized = false;
  std::vector<IconPreviewVersion> versions;
  Json current_version_id;
  Json applied_version_id;
  Json applied_at;
  Json last_error;
  std::string updated_at;

  IconPreviewVersion* version(const std::string& version_id);
  const IconPreviewVersion* version(const std::string& version_id) const;
  // The version that current_version_id names, or null.
  const IconPreviewVersion* current_version() const;
  // One more than the highest version number held, 1 when none.
  std::int64_t next_version_number() const;

  Json to_dict() const;
  static FolderIconCandidate from_dict(const Json& object, const std::string& now);
};

struct IconWorkbenchClientActionSummary {
  std::string action_type;
  std::int64_t success_count = 0;
  std::int64_t failed_count = 0;
  std::int64_t skipped_count = 0;
  std::string message;
  Json results = Json::array();  // objects, as reported
  std::string updated_at;

  Json to_dict() const;
  static std::optional<IconWorkbenchClientActionSummary> from_dict(const Json& value, const std::string& now);
};

struct IconWorkbenchSession {
  std::string session_id;
  std::vector<std::string> target_paths;
  std::vector<FolderIconCandidate> folders;
  std::optional<IconWorkbenchClientActionSummary> last_client_action;
  std::string created_at;
  std::string updated_at;

  FolderIconCandidate* folder(const std::string& folder_id);
  const FolderIconCandidate* folder(const std::string& folder_id) const;

  Json to_dict() const;
  static IconWorkbenchSession from_dict(const Json& object, const std::string& now);
};

}  // namespace quorvane::icon
