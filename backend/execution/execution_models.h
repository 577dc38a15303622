#pragma once
// The records that pass between plan building, precheck, execution and
// rollback, and the in-memory form of the execution journal. The journal's
// JSON form (to_dict) is exactly the stored file: keys in field order, null
// for none. Paths in memory are resolved paths (absolute, every link but a
// final one followed: a link that is moved is moved as the link).
// Thread-safe: plain values.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/shared/core/json.h"
#include "backend/shared/json_readers.h"

namespace quorvane {

inline constexpr const char* ACTION_MKDIR = "MKDIR";
inline constexpr const char* ACTION_MOVE = "MOVE";

// A stored journal that lacks a required key or holds the wrong kind of value.
class JournalFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ExecutionAction {
  std::string type;                             // MKDIR or MOVE
  std::filesystem::path target;                 // MKDIR: the directory; MOVE: the full destination
  std::optional<std::filesystem::path> source;  // MOVE: the item now; none for MKDIR
  std::string raw;                              // the step as a command line
  std::string item_id;
  std::string source_ref_id;
  std::string target_slot_id;
  std::string display_name;
  std::string decision_basis;  // MOVE: "user" or "ai"
};

// A step as the session execution service first builds it, before paths are
// resolved. `status` is "planned" for MKDIR, the mapping's status for MOVE.
struct MappedExecutionAction {
  std::string type;
  std::filesystem::path target_path;
  std::optional<std::filesystem::path> source_path;
  std::string raw;
  std::string item_id;
  std::string source_ref_id;
  std::string target_slot_id;
  std::string display_name;
  std::string status;
  std::string decision_basis;
};

struct MappedExecutionPlan {
  std::filesystem::path base_dir;
  // Besides base_dir, the other folders the user chose that the plan's paths
  // lie in (placement roots, source folders): below each, no link is
  // followed when the paths are resolved (EntryResolver::keep_links_below).
  std::vector<std::filesystem::path> chosen_folders;
  std::vector<MappedExecutionAction> mkdir_actions;
  std::vector<MappedExecutionAction> move_actions;
  // The MKDIR steps followed by the MOVE steps.
  std::vector<MappedExecutionAction> all_actions() const;
};

// `move_actions` are always in execution order (deepest source first).
struct ExecutionPlan {
  std::filesystem::path base_dir;  // resolved session folder
  std::vector<ExecutionAction> mkdir_actions;
  std::vector<ExecutionAction> move_actions;
  std::vector<ExecutionAction> all_actions() const;
};

// One move that precheck expects to skip; source and target are display
// paths (relative to the session folder with "/" where they lie under it).
struct PrecheckItemSkip {
  std::string reason;
  std::string message;
  std::optional<std::string> item_id;
  std::optional<std::string> display_name;
  std::optional<std::string> source;
  std::optional<std::string> target;

  Json to_dict() const;  // exactly these six keys, in this order
};

struct PrecheckResult {
  bool can_execute = false;
  std::vector<std::string> blocking_errors;
  std::vector<std::string> warnings;
  std::vector<PrecheckItemSkip> item_skips;
};

struct ExecutionItemResult {
  ExecutionAction action;
  std::string status;  // success, failed, skipped
  std::string message;
};

struct ExecutionJournalItem {
  std::string action_type;
  std::string status;  // pending, success, failed, skipped
  std::string message;
  std::string raw;
  std::optional<std::string> source_before;
  std::optional<std::string> target_after;
  std::optional<std::string> created_path;
  std::optional<std::string> item_id;
  std::optional<std::string> source_ref_id;
  std::optional<std::string> target_slot_id;
  std::optional<std::string> display_name;
  std::optional<std::int64_t> size_bytes;
  std::optional<double> mtime;
  std::optional<std::string> decision_basis;

  // Ids, names and the basis are trimmed and written as null when blank;
  // paths are kept exactly (a name may end in a blank), null only when empty.
  Json to_dict() const;
  // Appends to_dict() as compact_json writes it, without building it.
  void append_dict(std::string& out) const;
  // Takes the known keys and ignores any other; action_type, status and
  // message are required (JournalFormatError).
  static ExecutionJournalItem from_dict(const Json& data);
};

struct ExecutionReport {
  int success_count = 0;
  int failure_count = 0;
  std::vector<ExecutionItemResult> results;
  int skipped_count = 0;
  // Of the skips, the moves refused because an earlier move of the same run
  // had taken their folder (or their source with its folder) away.
  int order_skipped_count = 0;
  // Of the skips, the steps refused because a folder on their way is a link.
  int link_skipped_count = 0;
  // The journal this run wrote and the status it ended with ("completed" or
  // "partial_failure"), so that callers need not look the index up.
  std::string execution_id;
  std::string status;
  bool cancelled = false;  // stopped by the caller before every step was taken
  // The journal's items as the run last saved them, so that callers need not
  // read the journal back.
  std::vector<ExecutionJournalItem> items;
};

struct ExecutionJournal {
  std::string execution_id;
  std::string target_dir;
  std::string created_at;
  std::string status;  // running, completed, partial_failure, rolled_back, rollback_partial_failure
  std::vector<ExecutionJournalItem> items;
  Json rollback_attempts = Json::array();
  Json rule_snapshot;  // object or null

  Json to_dict() const;
  // Needs execution_id, target_dir, created_at and status (JournalFormatError).
  static ExecutionJournal from_dict(const Json& data);
};

// The session's target-directory rules at execution time; `directories` are
// the session's target-directory records in their JSON form
// ({path, label, description, extensions, name_patterns}).
struct RuleSnapshot {
  std::optional<std::string> profile_id;
  bool unattended = false;
  Json directories = Json::array();

  Json to_dict() const;
};

}  // namespace quorvane
