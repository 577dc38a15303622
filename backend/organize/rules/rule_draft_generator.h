#pragma once
// The rule advisor's model call: one chat-completions request, not
// streamed, with the single tool "submit_rule_drafts" forced by the tool
// choice (and thinking switched off for a model family that otherwise
// refuses a forced tool), and the drafts parsed from the first tool call.
// ModelRuleAdvisor is the RuleAdvisor the session hub gets: profiles,
// drafts and the classification of failures for the routes.
// Failures: the client's (authentication, rate limit, time-out,
// connection, refusals), "RULE_DRAFTS_MISSING_TOOL_CALL" when the reply has
// no tool call, "RULE_DRAFTS_INVALID_JSON" from the parser.
// Thread-safe: yes; every call builds its own client.
#include <string>
#include <vector>

#include "backend/organize/organizer_services.h"
#include "backend/organize/rules/rule_advisor.h"
#include "backend/shared/logging.h"

namespace quorvane::ai {
class ModelClientFactory;
class OpenAIClient;
}  // namespace quorvane::ai

namespace quorvane::organize {

// The request body sent for the profiles (messages, tool, forced choice).
Json build_rule_draft_request(const std::vector<DirectoryContentProfile>& profiles,
                              const std::vector<RuleDraftContextEntry>& context_entries, const std::string& model,
                              const std::string& base_url, const std::filesystem::path& base_dir);

// No profiles: no call and no drafts.
std::vector<RuleDraft> generate_rule_drafts(const Logger& log, const std::vector<DirectoryContentProfile>& profiles,
                                            const ai::OpenAIClient& client, const std::string& model,
                                            const std::vector<RuleDraftContextEntry>& context_entries,
                                            const std::filesystem::path& base_dir);

// A profile from its JSON form (to_dict); missing keys read as defaults.
DirectoryContentProfile profile_from_dict(const Json& data);

class ModelRuleAdvisor final : public RuleAdvisor {
 public:
  explicit ModelRuleAdvisor(const ai::ModelClientFactory& clients) : clients_(clients) {}

  Json collect_directory_content_profile(const std::string& folder, const std::string& label,
                                         const std::string& current_description, const std::string& base_dir) override;
  Json generate_rule_drafts(const Json& profiles, const std::vector<RuleDraftContextEntry>& context,
                            const std::string& base_dir) override;
  RuleDraftError classify_rule_draft_error(const std::exception& failure) override;

 private:
  const ai::ModelClientFactory& clients_;
  Logger log_{"quorvane.organize.rule_advisor"};
};

}  // namespace quorvane::organize
