#pragma once
// The organiser conversation the session layer uses: the first two
// messages of a session (prompt/organizer_prompt.h) and one planning turn
// with the chat model (organizer_cycle.h). Wired once in main with the
// strategy catalogue, the model round and the scan's content reader.
// Thread-safe: yes; turns of different sessions run at once.
#include "backend/organize/conversation/organizer_cycle.h"
#include "backend/organize/organizer_services.h"

namespace quorvane::organize {

class StrategyCatalog;

class ModelOrganizerConversation final : public OrganizerConversation {
 public:
  ModelOrganizerConversation(const StrategyCatalog& catalog, const OrganizerModelRound& round,
                             ItemContentReader& reader)
      : catalog_(catalog), cycle_(round, reader) {}

  Json build_initial_messages(const std::string& scan_lines, const Json& planner_items, const Json& strategy,
                              const std::vector<std::string>& user_constraints, const Json& planning_context) override;
  OrganizerCycleOutput run_organizer_cycle(const OrganizerCycleInput& input) override { return cycle_.run(input); }

 private:
  const StrategyCatalog& catalog_;
  OrganizerCycle cycle_;
};

}  // namespace quorvane::organize
