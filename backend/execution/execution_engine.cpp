#include "backend/execution/execution_engine.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_set>
#include <system_error>

#include "backend/execution/execution_paths.h"
#include "backend/execution/report_text.h"
#include "backend/execution/step_log.h"
#include "backend/shared/core/random_id.h"
#include "backend/shared/core/text.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSourceGone = "来源已不存在，跳过";
constexpr const char* kTargetTaken = "目标已有同名文件，跳过并留在原地";
constexpr const char* kInsideSource = "不能移动到自身子路径，跳过";
constexpr const char* kParentMissing = "目标父目录不存在，跳过";
constexpr const char* kProtected = "系统保护位置，跳过并留在原地";
constexpr const char* kProtectedMkdir = "系统保护位置，不能创建目录";
constexpr const char* kMoved = "移动成功";
constexpr const char* kDirExists = "目录已存在";
// Moves refused because an earlier move of this same run took the folder
// away: the plan defeated itself, which the report must not call a success.
constexpr const char* kParentMovedByRun = "目标父目录已被本次执行中更早的移动移走，跳过";
constexpr const char* kSourceMovedByRun = "来源已随本次执行中更早的移动移走，跳过";
// A folder on the way that is a link: the step never passes through it
// (the moves open their folders without following links).
constexpr const char* kLinkOnTheWay = "路径中的文件夹已被换成链接，跳过并留在原地";
constexpr const char* kLinkOnTheWayMkdir = "路径中的文件夹已被换成链接，未创建目录";

constexpr fs::perms kDirMode = fs::perms::all;  // narrowed by the umask
constexpr std::errc kLinkErrc = std::errc::too_many_symbolic_link_levels;

bool same_entry(const FileStatus& now, const FileStatus& then) {
  return now.exists && then.exists && now.device == then.device && now.inode == then.inode;
}

std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

bool link_on_the_way(const std::exception& e) {
  const auto* f = dynamic_cast<const fs::filesystem_error*>(&e);
  return f && f->code() == kLinkErrc;
}

// Thrown out of the move when writing the log failed, so it is not taken
// for the move's own failure.
struct JournalWriteFailed {
  std::exception_ptr error;
};

class Run {
 public:
  Run(FileSystem& fs, ExecutionJournals& journals, const PathSafety& safety, ItemMover& mover, Logger& log,
      ExecutionJournal journal, const ExecutionPlan& plan, const ExecutionRunOptions& options,
      std::size_t min_fold_bytes)
      : fs_(fs),
        journals_(journals),
        safety_(safety),
        mover_(mover),
        log_(log),
        journal_(std::move(journal)),
        plan_(plan),
        options_(options),
        min_fold_bytes_(min_fold_bytes) {}

  ExecutionReport run() {
    HistoryStore& store = journals_.store();
    journals_.save_execution_journal(journal_);
    journals_.update_latest_execution_pointer(journal_.target_dir, journal_.execution_id);
    const fs::path log_path = *store.step_log_path(journal_.execution_id);
    step_log_ = std::make_unique<StepLogWriter>(fs_, log_path);
    fs_.fsync_path(store.journal_dir());

    total_ = plan_.mkdir_actions.size() + plan_.move_actions.size();
    for (const auto& action : plan_.mkdir_actions) {
      if (stop_requested()) break;
      make_directory(action);
      maybe_fold();
    }
    // Each move is made ready while the one before it waits for its folder
    // syncs, so the disk's flushes are what an execution waits for.
    const std::vector<ExecutionAction>& moves = plan_.move_actions;
    std::optional<PreparedMove> next;
    for (std::size_t i = 0; i < moves.size(); ++i) {
      if (stop_requested()) break;
      const std::size_t index = journal_.items.size();
      PreparedMove current = next && next->index == index ? std::move(*next) : prepare_move(moves[i], index);
      next.reset();
      move_item(current, [&] {
        if (i + 1 == moves.size()) return;
        try {
          next = prepare_move(moves[i + 1], journal_.items.size());
        } catch (...) {
          next.reset();  // made ready again in its turn, where its error counts
        }
      });
      maybe_fold();
    }
    finish();
    step_log_.reset();
    fs_.remove_file(log_path);
    return std::move(report_);
  }

 private:
  bool stop_requested() {
    if (options_.cancel_requested && options_.cancel_requested()) report_.cancelled = true;
    return report_.cancelled;
  }

  void write(std::size_t index, const Json* ctx = nullptr) {
    step_log_->append_item(index, journal_.items[index], ctx);
    step_log_->sync();
  }

  std::size_t begin_item(ExecutionJournalItem item, const Json* ctx) {
    journal_.items.push_back(std::move(item));
    const std::size_t index = journal_.items.size() - 1;
    write(index, ctx);
    return index;
  }

  void record(const ExecutionAction& action, const std::string& status, const std::string& message) {
    report_.results.push_back({action, status, message});
    if (status == "success")
      ++report_.success_count;
    else if (status == "failed")
      ++report_.failure_count;
    else
      ++report_.skipped_count;
  }

  void step_done() {
    ++done_;
    if (options_.on_step) options_.on_step(report_.results.back(), done_, total_);
  }

  // A fold rewrites the journal once the log holds as much as everything
  // before it, so the bytes written stay linear in the number of steps.
  void maybe_fold() {
    const std::size_t pending = step_log_->bytes_since_reset();
    if (pending < std::max(min_fold_bytes_, folded_bytes_)) return;
    journals_.save_execution_journal(journal_);
    step_log_->reset();
    folded_bytes_ += pending;
  }

  void make_directory(const ExecutionAction& action) {
    // The missing parents first, each its own item, so that rollback can
    // remove every folder this step made.
    std::vector<fs::path> chain;
    for (fs::path p = action.target; !p.empty() && !fs_.lstatus(p).exists; p = p.parent_path()) {
      chain.push_back(p);
      if (p == p.parent_path()) break;
    }
    std::reverse(chain.begin(), chain.end());
    if (chain.empty()) chain.push_back(action.target);
    for (const fs::path& dir : chain) {
      const bool is_target = dir == action.target;
      ExecutionAction step = action;
      if (!is_target) {
        step = ExecutionAction{};
        step.type = ACTION_MKDIR;
        step.target = dir;
        step.raw = "MKDIR \"" + display_path(dir, plan_.base_dir) + "\"";
      }
      ExecutionJournalItem item;
      item.action_type = ACTION_MKDIR;
      item.status = "pending";
      item.raw = step.raw;
      item.item_id = non_empty(step.item_id);
      item.source_ref_id = non_empty(step.source_ref_id);
      item.target_slot_id = non_empty(step.target_slot_id);
      item.display_name = non_empty(step.display_name);
      Json ctx = {{"existed", fs_.lstatus(dir).exists}, {"path", dir.string()}};
      const std::size_t index = begin_item(std::move(item), &ctx);
      ExecutionJournalItem& settled = journal_.items[index];
      try {
        if (safety_.protected_entry(dir)) throw std::runtime_error(kProtectedMkdir);
        const bool created = fs_.make_directory(dir, kDirMode);
        if (!created) {
          const FileStatus there = fs_.lstatus(dir);
          if (there.is_symlink) throw fs::filesystem_error("make_directory", dir, std::make_error_code(kLinkErrc));
          if (!there.is_directory)
            throw fs::filesystem_error("make_directory", dir, std::make_error_code(std::errc::file_exists));
        }
        settled.status = "success";
        settled.message = created ? TEXT_DIRECTORY_CREATED : kDirExists;
        if (created) settled.created_path = dir.string();
      } catch (const std::exception& e) {
        if (link_on_the_way(e)) {
          settled.status = "skipped";
          settled.message = kLinkOnTheWayMkdir;
          ++report_.link_skipped_count;
        } else {
          log_.warning("execution.mkdir_failed execution_id={} target={} error={}", journal_.execution_id, dir.string(),
                       e.what());
          settled.status = "failed";
          settled.message = step_failure_text(e);
        }
      }
      write(index);
      record(step, settled.status, settled.message);
    }
    step_done();
  }

  // `at_source`: the source's lstatus, which every test of the step shares.
  std::optional<std::string> refusal(const fs::path& source, const FileStatus& at_source,
                                     const fs::path& target) const {
    if (!at_source.exists) return kSourceGone;
    const bool same = path_key(source) == path_key(target);
    if (!same && fs_.lstatus(target).exists) return kTargetTaken;
    if (is_strictly_below(source, target)) return kInsideSource;
    if (!same) {
      const FileStatus parent = fs_.lstatus(target.parent_path());
      if (parent.is_symlink) return kLinkOnTheWay;
      if (!parent.is_directory) return kParentMissing;
    }
    if (auto reason = safety_.movability_skip_reason(source, at_source)) return reason;
    if (safety_.protected_entry(source) || safety_.protected_entry(target)) return kProtected;
    return std::nullopt;
  }

  ExecutionJournalItem move_item_record(const ExecutionAction& action, const fs::path& source,
                                        const FileStatus& st) const {
    ExecutionJournalItem item;
    item.action_type = ACTION_MOVE;
    item.raw = action.raw;
    item.target_after = action.target.string();
    item.item_id = non_empty(action.item_id);
    item.source_ref_id = non_empty(action.source_ref_id);
    item.target_slot_id = non_empty(action.target_slot_id);
    item.display_name = non_empty(action.display_name);
    item.decision_basis = non_empty(action.decision_basis);
    if (st.exists) item.source_before = source.string();
    if (st.is_regular_file) {
      item.size_bytes = static_cast<std::int64_t>(st.size);
      item.mtime = static_cast<double>(st.mtime_ns) / 1e9;
    }
    return item;
  }

  // `p` lies at or below a folder an earlier move of this run took away.
  bool moved_away_by_run(const fs::path& p) const {
    if (moved_away_.empty()) return false;
    for (fs::path a = p; !a.empty(); a = a.parent_path()) {
      if (moved_away_.count(path_key(a))) return true;
      if (a == a.parent_path()) break;
    }
    return false;
  }

  // The refusal's text, naming the plan's own order where that caused it
  // (`by_order`).
  std::string refusal_text(const std::string& refused, const fs::path& source, const fs::path& target,
                           bool& by_order) const {
    by_order = false;
    if (refused == kParentMissing && moved_away_by_run(target.parent_path())) {
      by_order = true;
      return kParentMovedByRun;
    }
    if (refused == kSourceGone && !source.empty() && moved_away_by_run(source)) {
      by_order = true;
      return kSourceMovedByRun;
    }
    return refused;
  }

  // A move made ready to take as journal item `index`: the tests it is
  // refused by, its item and the log line that announces it. Making it
  // ready changes nothing on disk or in the run.
  struct PreparedMove {
    const ExecutionAction* action = nullptr;
    std::size_t index = 0;
    fs::path source;
    bool refused = false;
    bool by_order = false;  // refused because of the plan's own order
    bool by_link = false;   // refused because a folder on the way is a link
    bool moves_a_folder = false;
    FileStatus at_source;  // what the tests found at the source
    fs::path temp;
    ExecutionJournalItem item;  // "pending", or "skipped" when refused
    std::string line;
  };

  PreparedMove prepare_move(const ExecutionAction& action, std::size_t index) const {
    PreparedMove p;
    p.action = &action;
    p.index = index;
    p.source = action.source.value_or(fs::path());
    const fs::path& target = action.target;
    const FileStatus at_source = p.source.empty() ? FileStatus{} : fs_.lstatus(p.source);
    std::optional<std::string> refused =
        p.source.empty() ? std::optional<std::string>(kSourceGone) : refusal(p.source, at_source, target);
    p.item = move_item_record(action, p.source, at_source);
    p.at_source = at_source;
    if (refused) {
      p.refused = true;
      p.item.status = "skipped";
      p.item.message = refusal_text(*refused, p.source, target, p.by_order);
      p.by_link = *refused == kLinkOnTheWay;
      p.line = StepLogWriter::item_line(index, p.item);
      return p;
    }
    p.moves_a_folder = at_source.is_directory && !at_source.is_symlink;
    p.item.status = "pending";
    p.temp = ItemMover::temp_sibling(target, journal_.execution_id + "-" + std::to_string(index));
    std::string ctx;
    ItemMover::append_move_context(ctx, at_source, p.temp);
    p.line = StepLogWriter::item_line(index, p.item, std::string_view(ctx));
    return p;
  }

  // Takes a prepared move; `meanwhile` runs while a renamed entry's folders
  // are being synced (the entry is in place, the step not yet settled).
  void move_item(PreparedMove& p, const std::function<void()>& meanwhile) {
    const ExecutionAction& action = *p.action;
    const fs::path& source = p.source;
    const fs::path& target = action.target;
    const std::size_t index = p.index;
    journal_.items.push_back(std::move(p.item));
    step_log_->append_line(p.line);
    step_log_->sync();
    ExecutionJournalItem& settled = journal_.items[index];
    if (p.refused) {
      if (p.by_order) ++report_.order_skipped_count;
      if (p.by_link) ++report_.link_skipped_count;
      record(action, "skipped", settled.message);
      step_done();
      return;
    }
    std::string success_line;
    try {
      PendingMoveSync sync = mover_.start_move(source, target, p.temp, [&](const StagedCopy& copy) {
        try {
          step_log_->append_staged(index, copy.device, copy.inode);
          step_log_->sync();
        } catch (...) {
          throw JournalWriteFailed{std::current_exception()};
        }
      });
      // The next move's tests must find this entry gone from its place; a
      // sync failing below ends the run before that move is taken.
      if (p.moves_a_folder) moved_away_.insert(path_key(source));
      // Settled in place before its syncs end: one failing ends the run,
      // which drops the journal it holds (the log still has it pending).
      settled.status = "success";
      settled.message = kMoved;
      success_line = StepLogWriter::item_line(index, settled);
      meanwhile();
      sync.wait();
    } catch (const JournalWriteFailed& failed) {
      std::rethrow_exception(failed.error);
    } catch (const MoveNotSynced& failed) {
      std::rethrow_exception(failed.error);
    } catch (const fs::filesystem_error& e) {
      // The disk changed after the test: still a refusal, not a failure.
      if (e.code() == std::errc::file_exists || e.code() == std::errc::directory_not_empty) {
        settled.status = "skipped";
        settled.message = kTargetTaken;
      } else if (e.code() == kLinkErrc && same_entry(fs_.lstatus(source), p.at_source)) {
        // Refused on the way, before anything moved (the source is as tested).
        settled.status = "skipped";
        settled.message = kLinkOnTheWay;
        ++report_.link_skipped_count;
      } else if (e.code() == std::errc::no_such_file_or_directory && !fs_.lstatus(source).exists) {
        bool by_order = false;
        settled.status = "skipped";
        settled.message = refusal_text(kSourceGone, source, target, by_order);
        if (by_order) ++report_.order_skipped_count;
      } else {
        settled.status = "failed";
        settled.message = step_failure_text(e);
      }
    } catch (const std::exception& e) {
      settled.status = "failed";
      settled.message = step_failure_text(e);
    }
    if (settled.status == "failed") {
      log_.warning("execution.move_failed execution_id={} source={} target={} error={}", journal_.execution_id,
                   source.string(), target.string(), settled.message);
    }
    // A settled move goes to disk with the next record's sync (or the
    // fold or the end): the move itself is durable already, and a crash
    // before then leaves it pending, which the next load settles.
    if (settled.status == "success") {
      step_log_->append_line(success_line);
      ++moved_;
    } else {
      step_log_->append_item(index, settled, nullptr);
    }
    record(action, settled.status, settled.message);
    step_done();
  }

  void finish() {
    const bool no_move_landed = !plan_.move_actions.empty() && moved_ == 0;
    const bool partial = report_.failure_count > 0 || no_move_landed || report_.cancelled ||
                         report_.order_skipped_count > 0 || report_.link_skipped_count > 0;
    journal_.status = partial ? "partial_failure" : "completed";
    if (partial) {
      log_.error("execution.partial_failure execution_id={} target_dir={} success={} failed={}", journal_.execution_id,
                 journal_.target_dir, report_.success_count, report_.failure_count);
    }
    journals_.save_execution_journal(journal_);
    journals_.update_latest_execution_pointer(journal_.target_dir, journal_.execution_id);
    report_.execution_id = journal_.execution_id;
    report_.status = journal_.status;
    report_.items = std::move(journal_.items);  // saved: the run needs them no more
  }

  FileSystem& fs_;
  ExecutionJournals& journals_;
  const PathSafety& safety_;
  ItemMover& mover_;
  Logger& log_;
  ExecutionJournal journal_;
  const ExecutionPlan& plan_;
  const ExecutionRunOptions& options_;
  std::size_t min_fold_bytes_;
  std::unique_ptr<StepLogWriter> step_log_;
  ExecutionReport report_;
  std::size_t folded_bytes_ = 0;
  std::size_t total_ = 0;
  std::size_t done_ = 0;
  int moved_ = 0;
  std::unordered_set<std::string> moved_away_;  // keys of the folders this run moved
};

// Keeps the id in the running set for exactly as long as the run lasts.
class RunningMark {
 public:
  RunningMark(ActiveExecutions& active, std::string id) : active_(active), id_(std::move(id)) { active_.add(id_); }
  ~RunningMark() { active_.remove(id_); }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  ActiveExecutions& active_;
  std::string id_;
};

}  // namespace

std::string new_execution_id() { return random_uuid_v4(false); }

std::string ExecutionEngine::next_execution_id() const { return new_id_(); }

ExecutionEngine::ExecutionEngine(FileSystem& fs, const Clock& clock, ExecutionJournals& journals,
                                 const PathSafety& safety, IdSource new_id, std::size_t min_fold_bytes)
    : fs_(fs),
      clock_(clock),
      journals_(journals),
      safety_(safety),
      new_id_(new_id ? std::move(new_id) : IdSource(new_execution_id)),
      min_fold_bytes_(min_fold_bytes),
      mover_(fs) {}

ExecutionReport ExecutionEngine::execute_plan(const ExecutionPlan& plan, const Json& rule_snapshot,
                                              const ExecutionRunOptions& options) {
  ExecutionJournal journal;
  journal.execution_id = options.execution_id.empty() ? new_id_() : options.execution_id;
  journal.target_dir = path_key(fs_.resolve(plan.base_dir));
  journal.created_at = utc_timestamp(clock_.now());
  journal.status = "running";
  journal.rule_snapshot = rule_snapshot;
  RunningMark mark(journals_.active(), journal.execution_id);
  Run run(fs_, journals_, safety_, mover_, log_, std::move(journal), plan, options, min_fold_bytes_);
  return run.run();
}

std::vector<fs::path> ExecutionEngine::get_empty_source_dirs(const ExecutionPlan& plan) const {
  const fs::path base = fs::path(path_key(fs_.resolve(plan.base_dir)));
  std::set<std::string> seen;
  std::vector<fs::path> candidates;
  for (const auto& action : plan.move_actions) {
    if (!action.source) continue;
    for (fs::path p = action.source->parent_path(); is_strictly_below(base, p); p = p.parent_path()) {
      if (seen.insert(path_key(p)).second) candidates.push_back(p);
      if (p == p.parent_path()) break;
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const fs::path& a, const fs::path& b) {
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  std::vector<fs::path> empty;
  for (const auto& dir : candidates) {
    const FileStatus st = fs_.lstatus(dir);
    if (!st.is_directory || st.is_symlink) continue;
    try {
      if (fs_.list_directory(dir).empty()) empty.push_back(dir);
    } catch (const std::exception& e) {
      log_.write(LogLevel::Warning, "execution.empty_dir_probe_failed path=" + dir.string(), e);
    }
  }
  return empty;
}

std::vector<fs::path> ExecutionEngine::cleanup_empty_dirs(const std::vector<fs::path>& paths) {
  std::vector<fs::path> removed;
  for (const auto& dir : paths) {
    try {
      const FileStatus st = fs_.lstatus(dir);
      if (!st.is_directory || st.is_symlink || !fs_.list_directory(dir).empty()) continue;
      if (fs_.remove_empty_directory(dir)) removed.push_back(dir);
    } catch (const std::exception& e) {
      log_.write(LogLevel::Warning, "execution.empty_dir_cleanup_failed path=" + dir.string(), e);
    }
  }
  return removed;
}

std::string render_execution_report(const ExecutionReport& report) {
  std::string out = "执行结果：\n\n- 成功：" + std::to_string(report.success_count) + "\n- 失败：" +
                    std::to_string(report.failure_count);
  if (report.skipped_count != 0) out += "\n- 跳过：" + std::to_string(report.skipped_count);
  out += "\n";
  for (const auto& r : report.results) {
    out += "\n[" + r.status + "] ";
    if (r.action.type == ACTION_MKDIR) {
      out += "MKDIR " + slash_path(r.action.target);
    } else {
      out += "MOVE " + (r.action.source ? slash_path(*r.action.source) : std::string()) + " -> " +
             slash_path(r.action.target);
    }
    out += " - " + r.message;
  }
  return out;
}

}  // namespace quorvane
