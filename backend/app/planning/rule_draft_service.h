#pragma once
// Rule drafts through the rule advisor: for the folders a completed
// session's last execution filled, and for the folders of a target
// profile (all, or the listed ones with the others as context). Nothing is
// stored: the user decides what to adopt.
// Refusals: not found "SESSION_NOT_FOUND" (also for a completed session
// whose journal is gone), "TARGET_PROFILE_NOT_FOUND"; conflict
// "SESSION_STAGE_CONFLICT"; invalid input "RULE_DRAFTS_PATHS_NOT_IN_PROFILE".
// Model failures pass on; `classify` gives their code and message.
// Thread-safe: keeps no state; the advisor and stores guard themselves.
#include <optional>
#include <string>
#include <vector>

#include "backend/app/execution/history_host.h"
#include "backend/app/targets/target_profile_store.h"
#include "backend/execution/execution_journals.h"
#include "backend/organize/organizer_services.h"

namespace quorvane::app {

class RuleDraftService {
 public:
  RuleDraftService(HistoryHost& sessions, ExecutionJournals& journals, const TargetProfileStore& profiles,
                   RuleAdvisor& advisor)
      : sessions_(sessions), journals_(journals), profiles_(profiles), advisor_(advisor) {}

  Json drafts_for_completed_session(const std::string& session_id);
  // `paths` absent or empty: every folder of the profile.
  Json drafts_for_target_profile(const std::string& profile_id, const std::optional<std::vector<std::string>>& paths);
  RuleDraftError classify(const std::exception& failure) { return advisor_.classify_rule_draft_error(failure); }

 private:
  HistoryHost& sessions_;
  ExecutionJournals& journals_;
  const TargetProfileStore& profiles_;
  RuleAdvisor& advisor_;
};

}  // namespace quorvane::app
