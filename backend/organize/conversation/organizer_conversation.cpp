/*
 * Forwards a session's opening request to the shared prompt builder, adding the strategy catalogue
 * held since construction.
 */
#include "backend/organize/conversation/organizer_conversation.h"

#include <nlohmann/json.hpp>

#include "backend/organize/prompt/organizer_prompt.h"

namespace quorvane::organize {

Json ModelOrganizerConversation::build_initial_messages(const std::string& scan_lines, const Json& planner_items,
                                                        const Json& strategy,
                                                        const std::vector<std::string>& user_constraints,
                                                        const Json& planning_context) {
  // The qualifier is needed because this member hides the free function of the same name;
  // planner_items also moves to fifth place.
  return organize::build_initial_messages(catalog_, scan_lines, strategy, user_constraints, planner_items,
                                          planning_context);
}

}  // namespace quorvane::organize
