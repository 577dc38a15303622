#pragma once
// The history of executions as the page asks for it: the list of journals
// and unfinished sessions, the search for a moved file, one execution's
// summary, and deleting an entry. The journal files and the session store
// are the sources of truth; nothing is cached or indexed.
//
// Journals are read through ExecutionJournals, so a journal a crash left
// "running" is settled on the way, and one an execution of this process
// still writes is read with its step log. A journal that cannot be read or
// parsed is passed over (and logged) by the list and the search: one
// damaged file never hides the others. A journal whose execution is running
// in this process, or being rolled back, cannot be deleted (SESSION_LOCKED).
//
// Refusals: not found ("HISTORY_ENTRY_NOT_FOUND" for deletions,
// "latest_execution" and "execution_journal_not_found" for summaries),
// conflict "SESSION_LOCKED".
// Thread-safe: keeps no state; reads take no lock (every file is replaced
// atomically), changes go through the hub and the journal store.
#include <string>

#include "backend/app/execution/history_host.h"
#include "backend/execution/execution_journals.h"
#include "backend/execution/execution_services.h"
#include "backend/shared/logging.h"

namespace quorvane::app {

inline constexpr const char* TEXT_LEFT_IN_PLACE = "未命中任何目标分类规则，选择留在原地";

class HistoryAppService final : public HistoryService {
 public:
  HistoryAppService(HistoryHost& host, ExecutionJournals& journals) : host_(host), journals_(journals) {}

  Json list_history() override;
  Json delete_history_entry(const std::string& entry_id) override;
  // The limit is 50 for 0, then held in 1..200.
  Json search_file_history(const std::string& query, int limit = 50) override;
  Json get_journal_summary(const std::string& session_or_execution_id) override;

 private:
  // Every journal that loads, in file-name order.
  std::vector<ExecutionJournal> readable_journals();

  HistoryHost& host_;
  ExecutionJournals& journals_;
  Logger log_{"quorvane.app.history"};
};

}  // namespace quorvane::app
