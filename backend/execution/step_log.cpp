/*
 * Writes journal steps as single lines of compact JSON and replays such lines onto a journal. The
 * writer's records go through append_line, which keeps the byte count, while sync is a separate
 * call left to the owner. For replay, read_log_records splits and parses the text, and
 * replay_step_log then applies the records by item position, gathering contexts and staged copies
 * for the caller.
 */
#include "backend/execution/step_log.h"

#include <nlohmann/json.hpp>

#include "backend/shared/core/json_dump.h"
#include "backend/shared/core/json_parse.h"

namespace quorvane {

namespace {

constexpr std::filesystem::perms kLogMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

}  // namespace

StepLogWriter::StepLogWriter(FileSystem& fs, const std::filesystem::path& path) : file_(fs.open_log(path, kLogMode)) {}

std::string StepLogWriter::record_line(const Json& record) {
  std::string line = compact_json(record);
  line += '\n';
  return line;
}

void StepLogWriter::append(const Json& record) { append_line(record_line(record)); }

void StepLogWriter::append_line(std::string_view line) {
  file_->append(line);
  // Counted after the append, so a write that throws is not included.
  bytes_ += line.size();
}

// Written out directly: two lines per move, each a Json tree of some
// twenty nodes otherwise.
std::string StepLogWriter::item_line(std::size_t index, const ExecutionJournalItem& item, std::string_view ctx) {
  std::string line;
  line.reserve(512);
  line += "{\"op\":\"item\",\"index\":";
  line += std::to_string(index);
  line += ",\"item\":";
  item.append_dict(line);
  if (!ctx.empty()) {
    line += ",\"ctx\":";
    // Inserted as it stands, so the caller must pass one complete JSON value without line feeds; a
    // line feed would split the record in two.
    line += ctx;
  }
  line += "}\n";
  return line;
}

std::string StepLogWriter::item_line(std::size_t index, const ExecutionJournalItem& item, const Json* ctx) {
  // No context means no "ctx" key at all, which replay reads as dropping any context held for this
  // item.
  if (!ctx) return item_line(index, item, std::string_view());
  const std::string compact = compact_json(*ctx);
  return item_line(index, item, std::string_view(compact));
}

void StepLogWriter::append_item(std::size_t index, const ExecutionJournalItem& item, const Json* ctx) {
  append_line(item_line(index, item, ctx));
}

void StepLogWriter::append_staged(std::size_t index, std::uint64_t device, std::uint64_t inode) {
  Json record = Json::object();
  record["op"] = "staged";
  record["index"] = index;
  record["device"] = device;
  record["inode"] = inode;
  append(record);
}

void StepLogWriter::sync() { file_->sync_data(); }

void StepLogWriter::reset() {
  file_->truncate();
  file_->sync_data();
  // Reached only when truncating and syncing have both succeeded; otherwise the old count stays.
  bytes_ = 0;
}

std::vector<Json> read_log_records(std::string_view text, std::size_t* ignored) {
  text = text.substr(0, text.find('\0'));  // the room a writer keeps ahead
  std::vector<Json> records;
  std::size_t bad = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    // Even complete JSON is rejected if its final line feed is missing.
    if (end == std::string_view::npos) {  // cut short by a crash
      ++bad;
      break;
    }
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    try {
      Json record = parse_json(line);
      if (record.is_object())
        records.push_back(std::move(record));
      else
        ++bad;
    } catch (const std::exception&) {
      ++bad;
    }
  }
  if (ignored) *ignored = bad;
  return records;
}

StepReplay replay_step_log(std::string_view text, ExecutionJournal& journal) {
  StepReplay replay;
  // The reader sets ignored_lines to its own count before the loop starts, and the loop adds the
  // records it cannot use.
  for (const Json& record : read_log_records(text, &replay.ignored_lines)) {
    try {
      const std::string op = record.value("op", "");
      const std::size_t index = record.at("index").get<std::size_t>();
      if (op == "item") {
        // Parsed before the journal is touched, so a malformed item leaves the journal as it was.
        ExecutionJournalItem item = ExecutionJournalItem::from_dict(record.at("item"));
        // With three items, index 2 replaces the last, 3 appends, and 5 is ignored because it
        // would leave a gap.
        if (index < journal.items.size()) {
          journal.items[index] = std::move(item);
        } else if (index == journal.items.size()) {
          journal.items.push_back(std::move(item));
        } else {
          ++replay.ignored_lines;
          continue;
        }
        auto ctx = record.find("ctx");
        if (ctx != record.end())
          replay.contexts[index] = *ctx;
        else
          replay.contexts.erase(index);
      } else if (op == "staged") {
        replay.staged[index] = {record.at("device").get<std::uint64_t>(), record.at("inode").get<std::uint64_t>()};
      } else {
        ++replay.ignored_lines;
        continue;
      }
      ++replay.records;
    } catch (const std::exception&) {
      ++replay.ignored_lines;
    }
  }
  return replay;
}

}  // namespace quorvane
