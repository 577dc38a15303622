#pragma once
// Rule drafts through the rule advisor: for the folders a completed
// session's last execution filled, and for the folders of a target
// profile (all, or the listed ones with the others as context). Nothing is
// stored: the user decides what to adopt.
// Refusals: not found "SESSION_NOT_FOUND" (also for a completed session
// whose journal is gone), "TARGET_PROFILE_NOT_FOUND"; conflict
// "SESSION_STAGE_CONFLICT"; invalid input "RULE_DRAFTS_PATHS_NOT_IN_PROFILE";
// every failure of the model call (the client's, a reply without the tool
// call, unreadable arguments) a lookup failure whose code and detail are the
// rule advisor's classification (code, Chinese message); the failure itself
// is logged.
// Thread-safe: keeps no state; the advisor and stores guard themselves.
#include <optional>
#include <string>
#include <vector>

#include "backend/app/execution/history_host.h"
#include "backend/app/targets/target_profile_store.h"
#include "backend/execution/execution_journals.h"
#include "backend/organize/organizer_services.h"
#include "backend/shared/logging.h"

namespace quorvane::app {

class RuleDraftService {
 public:
  RuleDraftService(HistoryHost& sessions, ExecutionJournals& journals, const TargetProfileStore& profiles,
                   RuleAdvisor& advisor)
      : sessions_(sessions), journals_(journals), profiles_(profiles), advisor_(advisor) {}

  Json drafts_for_completed_session(const std::string& session_id);
  // `paths` absent or empty: every folder of the profile.
  Json drafts_for_target_profile(const std::string& profile_id, const std::optional<std::vector<std::string>>& paths);

 private:
  Json generate(const Json& profiles, const std::vector<RuleDraftContextEntry>& context, const std::string& base_dir);

  HistoryHost& sessions_;
  ExecutionJournals& journals_;
  const TargetProfileStore& profiles_;
  RuleAdvisor& advisor_;
  Logger log_{"quorvane.app.rule_drafts"};
};

}  // namespace quorvane::app
