#pragma once
// The step log: an append-only file beside a running journal that makes each
// step durable at constant cost. One JSON object per line:
//   {"op":"item","index":N,"item":{journal item},"ctx":{...}}  item N is now this
//   {"op":"staged","index":N,"device":D,"inode":I}          item N's cross-volume copy exists
// Records only ever set state, so replaying a log onto a journal that already
// holds some of them changes nothing: the journal may be folded (rewritten
// whole) at any point between steps and the log emptied afterwards. `ctx`
// carries what only recovery needs (the source's identity, whether a
// directory existed, the copy's temporary name); it never reaches the journal.
// A last line cut short by a crash is ignored, as is any line that does not
// parse. Zero bytes after the last line are room the writer keeps ahead
// (FileSystem::open_log); reading stops at the first.
// Thread-safe: a writer belongs to one execution; replay is a pure function.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/execution/execution_models.h"
#include "backend/shared/core/json.h"
#include "backend/shared/file_system.h"

namespace quorvane {

class StepLogWriter {
 public:
  StepLogWriter(FileSystem& fs, const std::filesystem::path& path);

  void append_item(std::size_t index, const ExecutionJournalItem& item, const Json* ctx = nullptr);
  // An item record as append_item writes it, so it can be rendered ahead
  // of the moment it is written; append_line writes such a line.
  static std::string item_line(std::size_t index, const ExecutionJournalItem& item, const Json* ctx = nullptr);
  // The same with `ctx` already in its compact form (empty: none).
  static std::string item_line(std::size_t index, const ExecutionJournalItem& item, std::string_view ctx);
  static std::string record_line(const Json& record);  // any record, as append writes it
  void append_line(std::string_view line);
  void append_staged(std::size_t index, std::uint64_t device, std::uint64_t inode);
  void append(const Json& record);  // any other record, one line
  void sync();                      // fdatasync
  void reset();                     // empties the log once the journal holds everything in it
  std::size_t bytes_since_reset() const { return bytes_; }

 private:
  std::unique_ptr<AppendFile> file_;
  std::size_t bytes_ = 0;
};

struct StagedCopy {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct StepReplay {
  std::map<std::size_t, Json> contexts;      // ctx of each item's latest record
  std::map<std::size_t, StagedCopy> staged;  // cross-volume copies that were staged
  std::size_t records = 0;
  std::size_t ignored_lines = 0;
};

// The records of a log in order; a line cut short or not parsing is counted
// in `ignored` and left out.
std::vector<Json> read_log_records(std::string_view text, std::size_t* ignored = nullptr);

// Applies the log's records to `journal` in order.
StepReplay replay_step_log(std::string_view text, ExecutionJournal& journal);

}  // namespace quorvane
