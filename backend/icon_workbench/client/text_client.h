#pragma once
// IconWorkbenchTextClient: asks a chat-completions endpoint to read one
// folder (its name, its parent's name, its tree summary) and answer a JSON
// object with a category, a visual subject and a one-line reason.
// Failures (ModelCallError, std::invalid_argument for an unconfigured model,
// the JSON reader's error) carry the text recorded on the folder.
// Thread-safe: stateless; one instance serves every run.
#include <string>
#include <vector>

#include "backend/icon_workbench/client/model_http.h"
#include "backend/icon_workbench/records/icon_records.h"

namespace quorvane::icon {

class IconWorkbenchTextClient {
 public:
  explicit IconWorkbenchTextClient(const ModelHttp& http) : http_(http) {}

  // The JSON value the model answered (cut out of a ```json fence when there is one).
  Json complete_json(const ModelConfig& model, const std::string& system_prompt, const std::string& user_prompt,
                     double temperature) const;
  IconAnalysisResult analyze_folder(const ModelConfig& model, const std::string& parent_name,
                                    const std::string& folder_name, const std::vector<std::string>& tree_lines,
                                    const std::string& now) const;

 private:
  const ModelHttp& http_;
};

// The JSON text inside a model's reply: after the first "```json" up to the
// next fence, else after the first fence, else the whole text; trimmed.
std::string extract_json_text(const std::string& content);

}  // namespace quorvane::icon
