#pragma once
// The computation of the rule advisor, which drafts one-sentence category
// rules for target directories from what they already hold: a shallow
// profile of each directory, the nested pairs among directories, the one
// user message sent to the chat model with the forced tool
// "submit_rule_drafts", the parsing of that tool's arguments into drafts,
// and the code and Chinese message of a failure. The model call itself is
// the caller's (RuleAdvisor::generate_rule_drafts).
// Relative paths are resolved against the base folder the caller names (the
// session's folder), never against the process's working directory; with no
// base folder they are compared as written and never listed.
// Thread-safe: pure functions; the profile only reads the directory; the
// profile and the draft parsing log through the Logger the caller hands in.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "backend/organize/organizer_services.h"
#include "backend/shared/core/json.h"
#include "backend/shared/logging.h"

namespace quorvane::organize {

inline constexpr std::size_t MAX_PROFILE_ENTRIES = 500;
inline constexpr std::size_t MAX_SAMPLE_NAMES = 40;
inline constexpr const char* RULE_DRAFTS_TOOL_NAME = "submit_rule_drafts";

struct DirectoryContentProfile {
  std::string path;
  std::string label;
  std::string current_description;
  std::int64_t total_entries = 0;                                      // entries read, at most 500
  std::vector<std::pair<std::string, std::int64_t>> extension_counts;  // largest first, ties by first sight
  std::vector<std::string> sample_names;                               // the first 40 entries read
  bool readable = true;

  // {path, label, current_description, total_entries, extension_counts,
  // sample_names, readable} in that order.
  Json to_dict() const;
};

struct RuleDraft {
  std::string path;  // one of the allowed paths, as the caller wrote it
  std::string draft_description;
  std::string basis;
  std::vector<std::string> overlap_paths;  // context paths, as the caller wrote them
  std::string overlap_note;

  Json to_dict() const;  // the five keys in this order
  bool operator==(const RuleDraft&) const = default;
};

// One listing of at most 500 entries in the order the file system gives;
// entries are counted under "<dir>" or their lower-cased last suffix
// ("<none>" without one; ".env" has none). Never fails: an unreadable
// directory (missing, not a directory, no access, relative without a base)
// is logged and returned with readable false.
DirectoryContentProfile collect_directory_content_profile(const Logger& log, const std::string& path,
                                                          const std::string& label,
                                                          const std::string& current_description,
                                                          const std::filesystem::path& base_dir);
// (parent, child) of the given texts for every ordered pair whose second
// path lies strictly inside the first, grandparents included; absolute
// paths are resolved with links followed.
std::vector<std::pair<std::string, std::string>> detect_nested_pairs(const std::vector<std::string>& paths,
                                                                     const std::filesystem::path& base_dir);

// [{role user, content}]: the task, the requirements, the hierarchy hint,
// the other directories of the profile and one JSON line per profile.
Json build_rule_draft_prompt(const std::vector<DirectoryContentProfile>& profiles,
                             const std::vector<RuleDraftContextEntry>& context_entries,
                             const std::filesystem::path& base_dir);
// The function tool "submit_rule_drafts" and the tool choice that forces it.
Json rule_draft_tool();
Json rule_draft_tool_choice();
// True when the model name, a blank and the base URL (trailing "/" removed)
// contain "deepseek" in any case: that family thinks by default and then
// refuses a forced tool choice, so the request switches thinking off.
bool looks_like_deepseek(const std::string& model, const std::string& base_url);

// Drafts from the tool's argument text. A path matches an allowed (or
// context) path by its key: trimmed, "\" as "/", "." and ".." folded, no
// trailing "/", and letter case only when no exact match exists. Drafts for
// other paths or with a blank rule are dropped and logged. Throws
// ServiceError lookup_failure "RULE_DRAFTS_INVALID_JSON" (detail: the
// parser's message) for text that is not JSON.
std::vector<RuleDraft> parse_rule_drafts(const Logger& log, const std::string& arguments,
                                         const std::vector<std::string>& allowed_paths,
                                         const std::vector<std::string>& context_paths = {});

// Code and message for the page; never fails. Our own RULE_DRAFTS_ codes
// are taken as they are before the text of model failures is looked at.
RuleDraftError classify_rule_draft_error(const std::exception& failure);

}  // namespace quorvane::organize
