/*
 * Compares the items a model handed in with the entries that were expected, and words the request
 * for another try. The id path and the name path both normalise the items first, setting unusable
 * ones aside as invalid lines, and then let compare_keys() fill the verdict. A plain text reply is
 * parsed into items and joins the name path. The image rule runs apart from these: it returns its
 * failures, and putting them into a verdict is left to the caller.
 */
#include "backend/analysis/catalogue/analysis_validation.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>

#include "backend/analysis/readers/preview_text.h"
#include "backend/shared/core/text.h"
#include "backend/shared/path_utils.h"

namespace quorvane::analysis {
namespace {

std::string lowered_type(const std::string& type) { return to_lower_ascii(strip_text(type)); }

// duplicates (first-occurrence order), missing and extra (sorted) of keys.
void compare_keys(const std::vector<std::string>& actual, const std::vector<std::string>& expected,
                  ValidationVerdict& verdict) {
  // With F001, F001, F009 submitted and F001, F002 expected, duplicates is F001, missing is F002
  // and extra is F009.
  std::unordered_map<std::string, int> counts;
  for (const auto& key : actual) ++counts[key];
  std::set<std::string> reported;
  // Walks the submitted order again because the hash map has none to rely on; `reported` keeps a
  // key given three times from being listed twice.
  for (const auto& key : actual)
    if (counts[key] > 1 && reported.insert(key).second) verdict.duplicates.push_back(key);
  // The sets give sorted output without a sort step, and a key repeated in the expected list
  // counts once.
  std::set<std::string> have(actual.begin(), actual.end()), want(expected.begin(), expected.end());
  for (const auto& key : want)
    if (!have.count(key)) verdict.missing.push_back(key);
  for (const auto& key : have)
    if (!want.count(key)) verdict.extra.push_back(key);
  // invalid_lines must be filled before this call, since it is read here; lines added later do not
  // change is_valid by themselves.
  verdict.is_valid =
      verdict.missing.empty() && verdict.extra.empty() && verdict.duplicates.empty() && verdict.invalid_lines.empty();
}

Json text_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// A Python-style list of quoted texts: ['F001', 'F007'].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string& s = items[i];
    // Double quotes are used only for a text with ' and no ", so it's is shown as "it's"; a text
    // holding both stays in single quotes with its ' escaped.
    bool double_quotes = s.find('\'') != std::string::npos && s.find('"') == std::string::npos;
    char q = double_quotes ? '"' : '\'';
    std::string body;
    for (char c : s) {
      if (c == '\\' || c == q) body += '\\';
      body += c;
    }
    out += (i ? ", " : "") + std::string(1, q) + body + q;
  }
  return out + "]";
}

std::size_t find_icase(const std::string& text, const std::string& needle, std::size_t from) {
  // The bound adds instead of subtracting because sizes are unsigned: with a text shorter than the
  // needle, a difference would wrap to a huge value.
  for (std::size_t i = from; i + needle.size() <= text.size(); ++i)
    if (starts_with_icase(std::string_view(text).substr(i), needle)) return i;
  return std::string::npos;
}

}  // namespace

Json ValidationVerdict::to_dict() const {
  Json out{{"is_valid", is_valid},
           {"missing", text_list(missing)},
           {"extra", text_list(extra)},
           {"duplicates", text_list(duplicates)},
           {"invalid_lines", text_list(invalid_lines)}};
  // The optional keys are written whenever they are set, so an empty failure list still appears
  // while an unset one leaves no key.
  if (image_probe_failures) out["image_probe_failures"] = text_list(*image_probe_failures);
  if (reason) out["reason"] = *reason;
  return out;
}

std::vector<AnalysisItem> _normalize_analysis_items_for_context(const std::vector<AnalysisItem>& items,
                                                                const EntryContext& context,
                                                                std::vector<std::string>& invalid_lines) {
  // Built only for an item without id: the catalogue may hold every entry
  // of a large scan, and a batch checks 100 of them.
  std::optional<std::unordered_map<std::string, std::string>> id_by_name;  // a later record wins a tie
  std::vector<AnalysisItem> out;
  out.reserve(items.size());
  for (const AnalysisItem& item : items) {
    // The name is looked at only when the id is blank, so a wrong id is not rescued by a right
    // name.
    std::string id = strip_text(item.entry_id);
    const std::string name = id.empty() ? strip_text(with_forward_slashes(item.entry_name)) : std::string();
    if (!name.empty()) {
      if (!id_by_name) {
        id_by_name.emplace();
        for (const auto& r : context.records())
          if (!r.entry_name.empty()) (*id_by_name)[r.entry_name] = r.entry_id;
      }
      if (auto it = id_by_name->find(name); it != id_by_name->end()) id = it->second;
    }
    // Ids found by name are looked up like submitted ones, so each kept item is backed by a
    // record.
    const EntryRecord* record = id.empty() ? nullptr : context.find(id);
    if (!record) {
      // Reports the trimmed id if there was one, otherwise the name just as it was submitted.
      invalid_lines.push_back(id.empty() ? item.entry_name : id);
      continue;
    }
    // Purpose, summary, evidence and confidence stay the model's; id, path and display name are
    // overwritten from the record, so later comparisons use the catalogue's spelling.
    AnalysisItem kept = item;
    kept.entry_id = record->entry_id;
    kept.entry_name = record->entry_name;
    kept.display_name = record->display_name;
    std::string type = strip_text(item.entry_type);
    // A submitted type that is not blank is used first, then the record's, then "file".
    if (type.empty()) type = record->entry_type;
    kept.entry_type = lowered_type(type.empty() ? std::string("file") : type);
    out.push_back(std::move(kept));
  }
  return out;
}

ValidationVerdict validate_analysis_items_for_context(const std::vector<AnalysisItem>& items,
                                                      const EntryContext& context,
                                                      const std::optional<std::vector<std::string>>& expected_ids) {
  std::vector<std::string> invalid_lines;
  const std::vector<AnalysisItem> kept = _normalize_analysis_items_for_context(items, context, invalid_lines);
  return verdict_of_normalized_items(kept, std::move(invalid_lines), context, expected_ids);
}

ValidationVerdict verdict_of_normalized_items(const std::vector<AnalysisItem>& kept,
                                              std::vector<std::string> invalid_lines, const EntryContext& context,
                                              const std::optional<std::vector<std::string>>& expected_ids) {
  ValidationVerdict verdict;
  verdict.invalid_lines = std::move(invalid_lines);
  std::vector<std::string> actual;
  actual.reserve(kept.size());
  for (const auto& item : kept) actual.push_back(item.entry_id);
  // Without expected ids the whole catalogue must be covered. With them, a valid catalogue entry
  // outside the list counts as extra.
  compare_keys(actual, expected_ids ? *expected_ids : context.ids(), verdict);
  return verdict;
}

std::string _infer_entry_type(const std::filesystem::path& folder, const std::string& name) {
  struct stat st {};
  // stat() follows symbolic links, so a link to a directory is "dir" and a dangling one gives "".
  // Whatever exists and is not a directory counts as "file".
  if (::stat((folder / name).c_str(), &st) != 0) return {};
  return S_ISDIR(st.st_mode) ? "dir" : "file";
}

std::vector<AnalysisItem> _normalize_analysis_items(const std::vector<AnalysisItem>& items,
                                                    const std::filesystem::path& folder,
                                                    std::vector<std::string>& invalid_lines) {
  std::vector<AnalysisItem> out;
  for (const AnalysisItem& item : items) {
    std::string name = strip_text(item.entry_name);
    std::optional<std::string> top = name.empty() ? std::nullopt : normalize_entry_name(name, folder);
    // No result and an empty result are both refused, and the name is reported untrimmed, as
    // submitted.
    if (!top || top->empty()) {
      invalid_lines.push_back(item.entry_name);
      continue;
    }
    AnalysisItem kept = item;
    kept.entry_name = *top;
    std::string type = lowered_type(item.entry_type);
    // The disk is asked only when the item brings no type; if nothing is found there, the type
    // stays empty.
    kept.entry_type = type.empty() ? _infer_entry_type(folder, *top) : type;
    out.push_back(std::move(kept));
  }
  return out;
}

ValidationVerdict validate_analysis_items(const std::vector<AnalysisItem>& items, const std::filesystem::path& folder,
                                          const std::optional<std::vector<std::string>>& expected_names) {
  ValidationVerdict verdict;
  // The invalid lines go straight into the verdict, so compare_keys() takes them into account.
  std::vector<AnalysisItem> kept = _normalize_analysis_items(items, folder, verdict.invalid_lines);
  std::vector<std::string> actual;
  for (const auto& item : kept) actual.push_back(item.entry_name);
  compare_keys(actual, expected_names ? *expected_names : _list_current_entries(folder), verdict);
  return verdict;
}

std::string extract_output_content(const std::string& reply) {
  std::vector<std::string> blocks;
  std::size_t at = 0;
  while (true) {
    std::size_t open = find_icase(reply, "<output>", at);
    if (open == std::string::npos) break;
    // 8 is the length of "<output>", and the 9 below that of "</output>". "<OUTPUT>a</OUTPUT> x
    // <output>b</output>" yields "a", a blank line and "b".
    std::size_t body = open + 8;
    std::size_t close = find_icase(reply, "</output>", body);
    // An unclosed block ends the search: its text is dropped if earlier blocks gave content,
    // otherwise the whole reply is used.
    if (close == std::string::npos) break;
    std::string content = strip_text(reply.substr(body, close - body));
    if (!content.empty()) blocks.push_back(std::move(content));
    at = close + 9;
  }
  // Blank blocks were not collected, so a reply with nothing else in its tags also ends here and
  // comes back with the tags in it.
  if (blocks.empty()) return strip_text(reply);
  std::string out;
  for (std::size_t i = 0; i < blocks.size(); ++i) out += (i ? "\n\n" : "") + blocks[i];
  return out;
}

ParsedAnalysisReply _parse_rendered_analysis_items(const std::string& text, const std::filesystem::path& folder) {
  ParsedAnalysisReply parsed;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = strip_text(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    // After the last line, size + 1 gets past the `<=` test and ends the loop; a closing "\n" only
    // adds an empty line, which is skipped.
    start = end == std::string::npos ? text.size() + 1 : end + 1;
    if (line.empty()) continue;
    // A heading that names the analysed directory is skipped only with an ASCII or full-width
    // colon after it; otherwise the line is read like the rest.
    if (line.starts_with("分析目录路径")) {
      std::string rest = line.substr(std::string("分析目录路径").size());
      if (rest.starts_with(":") || rest.starts_with("：")) continue;
    }
    // Free text between scan lines is recorded, not ignored, and so makes validate_analysis()
    // refuse the reply.
    if (line.find('|') == std::string::npos) {
      parsed.invalid_lines.push_back(line);
      continue;
    }
    std::vector<std::string> parts = split_scan_line(line);
    // A path, a purpose and a summary are the least a line must have, so two bars are needed.
    std::optional<std::string> top =
        parts.size() < 3 || parts[0].empty() ? std::nullopt : normalize_entry_name(parts[0], folder);
    if (!top || top->empty()) {
      parsed.invalid_lines.push_back(line);
      continue;
    }
    AnalysisItem item;
    item.entry_name = *top;
    // "a.txt | file | p | s" carries its type; "a.txt | p | s" has none, so fields one and two
    // become purpose and summary and the type comes from the disk.
    if (parts.size() == 4) {
      item.entry_type = to_lower_ascii(parts[1]);
      item.suggested_purpose = parts[2];
      item.summary = parts[3];
    } else {
      item.entry_type = _infer_entry_type(folder, *top);
      item.suggested_purpose = parts[1];
      item.summary = parts[2];
    }
    if (item.suggested_purpose.empty()) item.suggested_purpose = UNDETERMINED_PURPOSE;
    parsed.items.push_back(std::move(item));
  }
  return parsed;
}

ValidationVerdict validate_analysis(const std::string& reply, const std::filesystem::path& folder,
                                    const std::optional<std::vector<std::string>>& expected_names) {
  std::string output = extract_output_content(reply);
  // Reached for a blank reply; the lists stay empty, and only the reason tells why the verdict is
  // invalid.
  if (output.empty()) {
    ValidationVerdict verdict;
    verdict.is_valid = false;
    verdict.reason = "missing_output";
    return verdict;
  }
  ParsedAnalysisReply parsed = _parse_rendered_analysis_items(output, folder);
  ValidationVerdict verdict = validate_analysis_items(parsed.items, folder, expected_names);
  // The comparison above ran without the lines the parser refused, so they are added now and
  // is_valid has to be corrected after it.
  verdict.invalid_lines.insert(verdict.invalid_lines.end(), parsed.invalid_lines.begin(), parsed.invalid_lines.end());
  if (!verdict.invalid_lines.empty()) verdict.is_valid = false;
  return verdict;
}

std::vector<std::string> _validate_failed_image_probe_items(const std::vector<AnalysisItem>& items,
                                                            const ImageProbeStatuses& statuses) {
  static const char* const hedges[] = {"待判断",     "待确认",     "未识别",  "未成功识别",
                                       "仅凭文件名", "内容待确认", "图片文件"};
  std::vector<std::string> failures;
  for (const AnalysisItem& item : items) {
    auto it = statuses.find(item.entry_id);
    // Images never probed, or reported with "ok" or an empty status, are passed over. The id is
    // looked up as it stands, so items should be normalised first.
    if (it == statuses.end() || !it->second.failed()) continue;
    // The blank keeps a hedge word from arising across the border of the two fields; one such word
    // in either field is enough.
    std::string said = item.suggested_purpose + " " + item.summary;
    bool hedged = false;
    for (const char* word : hedges) hedged = hedged || said.find(word) != std::string::npos;
    if (!hedged) failures.push_back(item.entry_id.empty() ? item.entry_name : item.entry_id);
  }
  return failures;
}

std::string _build_retry_message(const ValidationVerdict& verdict, const std::string& scope_text) {
  // A missing F002 is shown as ['F002'], and an empty list as [].
  std::string out = "刚才的结果未通过校验。\n缺失：" + quoted_list(verdict.missing) + "\n多余：" +
                    quoted_list(verdict.extra) + "\n重复：" + quoted_list(verdict.duplicates) + "\n请重新完整提交" +
                    scope_text + "分析结果。";
  // An unset list and an empty one are treated alike: neither adds the image line.
  if (verdict.image_probe_failures && !verdict.image_probe_failures->empty())
    out += "\n图片识别未成功，禁止编造具体画面内容；这些图片只能写待判断或仅按文件名做低置信度判断。";
  return out;
}

}  // namespace quorvane::analysis
