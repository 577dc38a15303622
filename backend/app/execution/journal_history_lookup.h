#pragma once
// The hub's lookup of a folder's latest execution, answered from the
// execution history's latest-execution index.
// Thread-safe: as ExecutionJournals.
#include <optional>
#include <string>

#include "backend/app/sessions/hub_ports.h"
#include "backend/execution/execution_journals.h"

namespace quorvane {

class JournalHistoryLookup final : public ExecutionHistoryLookup {
 public:
  explicit JournalHistoryLookup(ExecutionJournals& journals) : journals_(journals) {}
  std::optional<std::string> latest_execution_id(const std::string& folder) override {
    return journals_.latest_execution_id(folder);
  }
  std::optional<bool> execution_journal_written(const std::string& execution_id) override {
    return journals_.journal_written(execution_id);
  }

 private:
  ExecutionJournals& journals_;
};

}  // namespace quorvane
