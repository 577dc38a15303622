#include "backend/rollback/rollback_engine.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <system_error>

#include "backend/execution/execution_paths.h"
#include "backend/execution/report_text.h"
#include "backend/shared/core/json_dump.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/path_utils.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAlreadyBack = "已在原位，无需回退";
constexpr const char* kDirGone = "目录已不存在，无需删除";
constexpr const char* kSourceGone = "回退源已不存在，跳过";
constexpr const char* kPlaceTaken = "原位置已有同名文件，跳过并保持现状";
constexpr const char* kInvalidDir = "待删除目录无效，跳过";
constexpr const char* kDirNotEmpty = "目录非空，跳过删除";
constexpr const char* kMovedBack = "回退移动成功";
constexpr const char* kDirRemoved = "空目录已删除";
// A folder on the way that is a link now (a folder of the run swapped for
// one): the step never passes through it.
constexpr const char* kLinkOnTheWay = "路径中的文件夹已被换成链接，跳过并保持现状";
constexpr std::errc kLinkErrc = std::errc::too_many_symbolic_link_levels;

bool same_entry(const FileStatus& now, const FileStatus& then) {
  return now.exists && then.exists && now.device == then.device && now.inode == then.inode;
}

// The journal's paths as it recorded them (resolved then), joined as
// written: a folder among them that is a link now stays a link, which the
// steps refuse, instead of leading them elsewhere.
fs::path as_recorded(const std::string& p) {
  if (is_plain_absolute(p)) return fs::path(p);
  return fs::path(path_key(fs::absolute(fs::path(p)).lexically_normal()));
}

std::optional<std::string> trimmed(const std::string& s) {
  std::string t = trim(s);
  if (t.empty()) return std::nullopt;
  return t;
}

Json text_or_null(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

std::string label_of(const RollbackAction& a) {
  std::string label = trim(a.display_name);
  return label.empty() ? trim(a.item_id) : label;
}

// What stands at `p` is the file the journal recorded.
bool matches_identity(const FileStatus& st, const RollbackAction& a) {
  if (!a.size_bytes || !a.mtime) return true;  // directories and links carry no identity
  if (!st.is_regular_file) return false;
  const double mtime = static_cast<double>(st.mtime_ns) / 1e9;
  return static_cast<std::int64_t>(st.size) == *a.size_bytes && std::fabs(mtime - *a.mtime) < 1e-6;
}

// {"op":"undo","index":i,"source":...,"target":...,"ctx":...} written out
// directly, as the record's compact form; ctx is the move's context.
std::string undo_line(std::size_t index, const fs::path& source, const fs::path& target, const FileStatus& at_source,
                      const fs::path& temp) {
  std::string line;
  line.reserve(96 + 2 * source.native().size() + 2 * target.native().size());
  line += "{\"op\":\"undo\",\"index\":";
  line += std::to_string(index);
  line += ",\"source\":";
  append_compact_string(line, source.native());
  line += ",\"target\":";
  append_compact_string(line, target.native());
  line += ",\"ctx\":";
  ItemMover::append_move_context(line, at_source, temp);
  line += "}\n";
  return line;
}

std::string undo_done_line(std::size_t index) {
  return "{\"op\":\"undo_done\",\"index\":" + std::to_string(index) + "}\n";
}

}  // namespace

Json RollbackItemSkip::to_dict() const {
  Json out = Json::object();
  out["reason"] = reason;
  out["message"] = message;
  out["action_type"] = action_type;
  out["source"] = source ? Json(*source) : Json(nullptr);
  out["target"] = target ? Json(*target) : Json(nullptr);
  out["item_id"] = item_id ? Json(*item_id) : Json(nullptr);
  out["display_name"] = display_name ? Json(*display_name) : Json(nullptr);
  return out;
}

RollbackEngine::RollbackEngine(FileSystem& fs, ExecutionJournals& journals)
    : fs_(fs), journals_(journals), mover_(fs) {}

std::optional<ExecutionJournal> RollbackEngine::load_latest_execution_for_directory(const std::string& folder) {
  return journals_.load_latest_execution_for_directory(folder);
}

void RollbackEngine::save_execution_journal(const ExecutionJournal& journal) {
  journals_.save_execution_journal(journal);
}

RollbackPlan RollbackEngine::build_rollback_plan(const ExecutionJournal& journal) const {
  RollbackPlan plan;
  plan.execution_id = journal.execution_id;
  plan.target_dir = fs::path(path_key(fs_.resolve(journal.target_dir)));
  for (auto it = journal.items.rbegin(); it != journal.items.rend(); ++it) {
    const ExecutionJournalItem& item = *it;
    if (item.status != "success") continue;
    RollbackAction a;
    a.raw = item.raw;
    a.item_id = item.item_id.value_or("");
    a.source_ref_id = item.source_ref_id.value_or("");
    a.target_slot_id = item.target_slot_id.value_or("");
    a.display_name = item.display_name.value_or("");
    if (item.action_type == ACTION_MOVE && item.source_before && item.target_after) {
      a.type = ACTION_MOVE;
      a.source = as_recorded(*item.target_after);
      a.target = as_recorded(*item.source_before);
      if (path_key(a.source) == path_key(a.target)) continue;  // it changed nothing
      a.size_bytes = item.size_bytes;
      a.mtime = item.mtime;
      plan.actions.push_back(std::move(a));
    } else if (item.action_type == ACTION_MKDIR && item.created_path) {
      a.type = ACTION_RMDIR;
      a.source = as_recorded(*item.created_path);
      a.target = a.source;
      plan.actions.push_back(std::move(a));
    }
  }
  return plan;
}

namespace {

// The tree as the accepted steps of a rollback preview leave it, replayed
// over the disk without touching it. Each step is an event on the paths it
// takes from and puts to; a path's state is decided by the latest event on
// it or on one of its ancestors: taken away or removed means nothing is
// there, put in place means whatever was at the same relative path below
// the step's source just before that step (so the items inside a folder
// that an earlier step brings back are found there).
class SimulatedTree {
 public:
  explicit SimulatedTree(const FileSystem& fs) : fs_(fs) {}

  bool exists(const fs::path& p) const {
    const auto disk = on_disk(p);
    return disk && fs_.lstatus(*disk).exists;
  }
  // The status of what stands at `p` in the simulation (exists false when nothing).
  FileStatus status(const fs::path& p) const {
    const auto disk = on_disk(p);
    return disk ? fs_.lstatus(*disk) : FileStatus{};
  }
  void move(const fs::path& from, const fs::path& to) {
    ++count_;
    events_[path_key(from)].push_back({count_, Event::Taken, {}});
    events_[path_key(to)].push_back({count_, Event::Put, from});
    put_into_[path_key(to.parent_path())].push_back(to);
  }
  void remove(const fs::path& dir) { events_[path_key(dir)].push_back({++count_, Event::Taken, {}}); }
  // Something exists in the folder: one of its entries on disk (where the
  // folder lies on disk now) or a path a step put into it.
  bool holds_something(const fs::path& dir) const {
    const auto disk = on_disk(dir);
    if (!disk) return false;
    if (const FileStatus st = fs_.lstatus(*disk); st.is_directory && !st.is_symlink) {
      for (const std::string& name : fs_.list_directory(*disk))
        if (exists(dir / name)) return true;
    }
    if (auto it = put_into_.find(path_key(dir)); it != put_into_.end()) {
      for (const fs::path& p : it->second)
        if (exists(p)) return true;
    }
    return false;
  }

 private:
  struct Event {
    std::size_t index;
    enum Kind { Taken, Put } kind;
    fs::path from;  // Put: where the entry was before the step
  };

  // Where the entry at `p` lies on disk, or nullopt when the simulated
  // steps left nothing there.
  std::optional<fs::path> on_disk(fs::path p) const {
    std::size_t limit = count_ + 1;  // events before this index count
    for (;;) {
      const Event* latest = nullptr;
      fs::path at;
      for (fs::path a = p;; a = a.parent_path()) {
        if (auto it = events_.find(path_key(a)); it != events_.end()) {
          for (auto e = it->second.rbegin(); e != it->second.rend(); ++e) {
            if (e->index >= limit) continue;
            if (!latest || e->index > latest->index) {
              latest = &*e;
              at = a;
            }
            break;
          }
        }
        if (a == a.parent_path() || a.empty()) break;
      }
      if (!latest) return p;
      if (latest->kind == Event::Taken) return std::nullopt;
      const fs::path rest = p.lexically_relative(at);
      p = rest.empty() || rest == "." ? latest->from : latest->from / rest;
      limit = latest->index;
    }
  }

  const FileSystem& fs_;
  std::size_t count_ = 0;
  std::unordered_map<std::string, std::vector<Event>> events_;
  std::unordered_map<std::string, std::vector<fs::path>> put_into_;
};

}  // namespace

RollbackPrecheckResult RollbackEngine::validate_rollback_preconditions(const RollbackPlan& plan) const {
  SimulatedTree tree(fs_);
  // What the run will settle first of a rollback cut off in a move.
  for (const PendingUndo& step : pending_undo_steps(plan.execution_id)) {
    const ItemMover::InterruptedMove judged =
        mover_.judge_interrupted_move(step.source, step.target, &step.context, step.staged ? &*step.staged : nullptr);
    if (judged.remove_source) tree.remove(step.source);
    if (judged.remove_target) tree.remove(step.target);
  }
  RollbackPrecheckResult result;
  LinkFinder link_on_the_way(fs_);
  int accepted = 0;
  for (const auto& a : plan.actions) {
    auto skip = [&](const char* reason, std::string message) {
      RollbackItemSkip s;
      s.reason = reason;
      s.message = std::move(message);
      s.action_type = a.type;
      s.source = slash_path(a.source);
      s.target = slash_path(a.target);
      s.item_id = trimmed(a.item_id);
      s.display_name = trimmed(a.display_name);
      result.item_skips.push_back(std::move(s));
    };
    std::optional<fs::path> link = link_on_the_way(a.source);
    if (!link && a.type == ACTION_MOVE) link = link_on_the_way(a.target);
    if (link) {
      skip("link_in_path", "回退路径中的文件夹是链接: " + slash_path(*link));
      continue;
    }
    const bool source_there = tree.exists(a.source);
    if (a.type == ACTION_MOVE) {
      const FileStatus at_target = tree.status(a.target);
      if (!source_there && at_target.exists && matches_identity(at_target, a)) {
        ++accepted;  // back already, as the run will find it
        continue;
      }
      if (!source_there) {
        skip("source_missing", "回退源不存在: " + slash_path(a.source));
        continue;
      }
      if (at_target.exists) {
        skip("target_exists", "回退目标已存在: " + slash_path(a.target));
        continue;
      }
      tree.move(a.source, a.target);
      ++accepted;
      continue;
    }
    if (!source_there) {
      ++accepted;  // gone already: the run has nothing to remove
      continue;
    }
    const FileStatus st = tree.status(a.source);
    if (!st.is_directory || st.is_symlink) {
      skip("invalid_dir", "待删除目录无效: " + slash_path(a.source));
      continue;
    }
    if (tree.holds_something(a.source)) {
      skip("dir_not_empty", "回退目录非空: " + slash_path(a.source));
      continue;
    }
    tree.remove(a.source);
    ++accepted;
  }
  result.can_execute = accepted > 0 || plan.actions.empty();
  return result;
}

std::vector<RollbackEngine::PendingUndo> RollbackEngine::pending_undo_steps(const std::string& execution_id) const {
  std::vector<PendingUndo> out;
  const auto log_path = journals_.store().undo_log_path(execution_id);
  if (!log_path || !fs_.lstatus(*log_path).is_regular_file) return out;
  std::map<std::size_t, Json> pending;
  std::map<std::size_t, StagedCopy> staged;
  for (const Json& record : read_log_records(fs_.read_file(*log_path))) {
    const std::string op = record.value("op", "");
    const std::size_t index = record.value("index", std::size_t{0});
    if (op == "undo")
      pending[index] = record;
    else if (op == "undo_done")
      pending.erase(index);
    else if (op == "staged")
      staged[index] = {record.value("device", std::uint64_t{0}), record.value("inode", std::uint64_t{0})};
  }
  for (const auto& [index, record] : pending) {
    PendingUndo step{record.value("source", std::string()), record.value("target", std::string()),
                     record.value("ctx", Json::object()), std::nullopt};
    if (auto st = staged.find(index); st != staged.end()) step.staged = st->second;
    out.push_back(std::move(step));
  }
  return out;
}

void RollbackEngine::settle_interrupted_rollback(const std::string& execution_id) {
  const auto log_path = journals_.store().undo_log_path(execution_id);
  if (!log_path || !fs_.lstatus(*log_path).is_regular_file) return;
  const std::vector<PendingUndo> pending = pending_undo_steps(execution_id);
  for (const PendingUndo& step : pending) {
    try {
      mover_.settle_interrupted_move(step.source, step.target, &step.context, step.staged ? &*step.staged : nullptr);
    } catch (const std::exception& e) {
      log_.write(LogLevel::Warning, "rollback.settle_failed execution_id=" + execution_id, e);
    }
  }
  fs_.remove_file(*log_path);
  log_.warning("rollback.interrupted_settled execution_id={} steps={}", execution_id, pending.size());
}

RollbackReport RollbackEngine::execute_rollback_plan(const RollbackPlan& plan) {
  settle_interrupted_rollback(plan.execution_id);
  const auto log_path = journals_.store().undo_log_path(plan.execution_id);
  std::unique_ptr<StepLogWriter> undo_log;
  // `synced` false: the record goes to disk with the next one (a step's end,
  // after its move was made durable; a crash before leaves the step
  // pending, which the next rollback settles from the disk).
  auto log_line = [&](std::string_view line, bool synced = true) {
    if (!log_path) return;
    if (!undo_log) {
      undo_log = std::make_unique<StepLogWriter>(fs_, *log_path);
      fs_.fsync_path(log_path->parent_path());
    }
    undo_log->append_line(line);
    if (synced) undo_log->sync();
  };
  auto log_record = [&](const Json& record, bool synced = true) {
    log_line(StepLogWriter::record_line(record), synced);
  };
  RollbackReport report;
  report.results.reserve(plan.actions.size());
  auto record = [&](const RollbackAction& a, const char* status, std::string message) {
    report.results.push_back({a, status, std::move(message)});
    if (std::string_view(status) == "success")
      ++report.success_count;
    else if (std::string_view(status) == "failed")
      ++report.failure_count;
    else
      ++report.skipped_count;
  };
  // What a move back finds on disk and the record that announces it, read
  // while the move before it waits for its folder syncs (reading changes
  // nothing, and that move's entry is in place by then).
  struct PreparedUndo {
    std::size_t index = 0;
    FileStatus at_source;
    FileStatus at_target;
    std::vector<fs::path> missing;  // the target's missing folders, deepest first
    bool link = false;              // a folder on the way is a link
    fs::path temp;
    std::string line;       // undo
    std::string done_line;  // undo_done
  };
  auto prepare = [&](std::size_t i) {
    const RollbackAction& a = plan.actions[i];
    PreparedUndo p;
    p.index = i;
    if (a.type != ACTION_MOVE) {
      // rmdir follows links on the way: every folder above is looked at.
      p.link = LinkFinder(fs_)(a.source).has_value();
      p.at_source = fs_.lstatus(a.source);
      return p;
    }
    p.link = fs_.lstatus(a.source.parent_path()).is_symlink;
    p.at_source = fs_.lstatus(a.source);
    p.at_target = fs_.lstatus(a.target);
    if (p.link || !p.at_source.exists || p.at_target.exists) return p;
    for (fs::path d = a.target.parent_path(); !d.empty(); d = d.parent_path()) {
      const FileStatus folder = fs_.lstatus(d);
      if (folder.exists) {
        p.link = folder.is_symlink;
        break;
      }
      p.missing.push_back(d);
      if (d == d.parent_path()) break;
    }
    if (p.link) return p;
    p.temp = ItemMover::temp_sibling(a.target, "undo-" + plan.execution_id + "-" + std::to_string(i));
    p.line = undo_line(i, a.source, a.target, p.at_source, p.temp);
    p.done_line = undo_done_line(i);
    return p;
  };
  std::optional<PreparedUndo> next;
  for (std::size_t i = 0; i < plan.actions.size(); ++i) {
    const RollbackAction& a = plan.actions[i];
    try {
      const PreparedUndo p = next && next->index == i ? std::move(*next) : prepare(i);
      next.reset();
      if (p.link) {
        record(a, "skipped", kLinkOnTheWay);
        continue;
      }
      const FileStatus& at_source = p.at_source;
      if (a.type == ACTION_MOVE) {
        const FileStatus& at_target = p.at_target;
        if (!at_source.exists && at_target.exists) {
          // Back already (an earlier partial rollback), if it is the same file.
          if (matches_identity(at_target, a))
            record(a, "success", kAlreadyBack);
          else
            record(a, "skipped", kSourceGone);
          continue;
        }
        if (!at_source.exists) {
          record(a, "skipped", kSourceGone);
          continue;
        }
        if (at_target.exists) {
          record(a, "skipped", kPlaceTaken);
          continue;
        }
        // A former folder removed since (by the cleanup, say) is made again,
        // one folder at a time and never through a link.
        for (auto dir = p.missing.rbegin(); dir != p.missing.rend(); ++dir) fs_.make_directory(*dir, fs::perms::all);
        log_line(p.line);
        // Written on every way out of the step but a move made and not
        // known to last, which stays pending for the next rollback to settle.
        struct Done {
          decltype(log_line)& write;
          std::string_view line;
          bool armed = true;
          ~Done() {
            try {
              if (armed) write(line, false);
            } catch (...) {}
          }
        } done{log_line, p.done_line};
        try {
          PendingMoveSync sync = mover_.start_move(a.source, a.target, p.temp, [&](const StagedCopy& copy) {
            log_record({{"op", "staged"}, {"index", i}, {"device", copy.device}, {"inode", copy.inode}});
          });
          if (i + 1 < plan.actions.size()) {
            try {
              next = prepare(i + 1);
            } catch (...) {
              next.reset();  // read again in its turn, where its error counts
            }
          }
          sync.wait();
        } catch (const MoveNotSynced&) {
          done.armed = false;
          throw;
        } catch (const fs::filesystem_error& e) {
          if (e.code() == std::errc::file_exists || e.code() == std::errc::directory_not_empty) {
            record(a, "skipped", kPlaceTaken);
            continue;
          }
          if (e.code() == std::errc::no_such_file_or_directory && !fs_.lstatus(a.source).exists) {
            record(a, "skipped", kSourceGone);
            continue;
          }
          if (e.code() == kLinkErrc && same_entry(fs_.lstatus(a.source), at_source)) {
            record(a, "skipped", kLinkOnTheWay);  // refused on the way, nothing moved
            continue;
          }
          throw;
        }
        record(a, "success", kMovedBack);
        continue;
      }
      if (!at_source.exists) {
        record(a, "success", kDirGone);
        continue;
      }
      if (!at_source.is_directory || at_source.is_symlink) {
        record(a, "skipped", kInvalidDir);
        continue;
      }
      if (!fs_.list_directory(a.source).empty() || !fs_.remove_empty_directory(a.source)) {
        record(a, "skipped", kDirNotEmpty);
        continue;
      }
      record(a, "success", kDirRemoved);
    } catch (const MoveNotSynced& failed) {
      // Moved back but not known to last: the rollback stops, its undo log left for the next one to settle.
      std::rethrow_exception(failed.error);
    } catch (const std::exception& e) {
      log_.write(LogLevel::Warning, "rollback.step_failed source=" + a.source.string(), e);
      record(a, "failed", step_failure_text(e));
    }
  }
  if (undo_log) {
    undo_log.reset();
    fs_.remove_file(*log_path);
  }
  return report;
}

ExecutionJournal RollbackEngine::finalize_rollback_state(const ExecutionJournal& journal,
                                                         const RollbackReport& report) {
  return record_attempt(journals_.load_execution_journal(journal.execution_id).value_or(journal), report);
}

ExecutionJournal RollbackEngine::record_attempt(ExecutionJournal fresh, const RollbackReport& report) {
  Json attempt = Json::object();
  attempt["success_count"] = report.success_count;
  attempt["failure_count"] = report.failure_count;
  attempt["skipped_count"] = report.skipped_count;
  Json results = Json::array();
  for (const auto& r : report.results) {
    Json entry = Json::object();
    entry["action_type"] = r.action.type;
    entry["source"] = slash_path(r.action.source);
    entry["target"] = slash_path(r.action.target);
    entry["status"] = r.status;
    entry["message"] = r.message;
    entry["item_id"] = text_or_null(r.action.item_id);
    entry["source_ref_id"] = text_or_null(r.action.source_ref_id);
    entry["target_slot_id"] = text_or_null(r.action.target_slot_id);
    entry["display_name"] = text_or_null(r.action.display_name);
    results.push_back(std::move(entry));
  }
  attempt["results"] = std::move(results);
  if (fresh.rollback_attempts.is_null()) fresh.rollback_attempts = Json::array();
  fresh.rollback_attempts.push_back(std::move(attempt));
  if (report.failure_count == 0 && report.skipped_count == 0) {
    fresh.status = "rolled_back";
    journals_.remove_latest_execution_pointer(journals_.folder_key(fresh.target_dir), fresh.execution_id);
  } else {
    fresh.status = "rollback_partial_failure";
  }
  save_execution_journal(fresh);
  return fresh;
}

RollbackReport RollbackEngine::rollback_journal(const ExecutionJournal& journal) {
  if (journal.status == "running" || journal.status == "rolled_back") {
    throw conflict("SESSION_STAGE_CONFLICT", "execution journal is " + journal.status);
  }
  const RollbackPlan plan = build_rollback_plan(journal);
  // The journal is read afresh while the moves wait for their syncs: only
  // the rollback writes it until it ends (the caller holds the folder lock,
  // and a journal being rolled back is not deleted).
  std::future<std::optional<ExecutionJournal>> fresh = std::async(
      std::launch::async, [this, &journal] { return journals_.load_execution_journal(journal.execution_id); });
  RollbackReport report = execute_rollback_plan(plan);
  record_attempt(fresh.get().value_or(journal), report);
  return report;
}

std::string render_rollback_preview(const RollbackPlan& plan, const RollbackPrecheckResult& result) {
  std::vector<std::string> lines = {"即将回退最近一次执行：",
                                    "",
                                    "- 执行 ID：" + plan.execution_id,
                                    "- 目录：" + slash_path(plan.target_dir),
                                    "- 回退动作：" + std::to_string(plan.actions.size()) + " 个",
                                    "",
                                    "动作列表："};
  int n = 0;
  for (const auto& a : plan.actions) {
    std::string line = std::to_string(++n) + ". ";
    if (std::string label = label_of(a); !label.empty()) line += "[" + label + "] ";
    if (a.type == ACTION_MOVE) {
      line += "MOVE \"" + slash_path(a.source) + "\" -> \"" + slash_path(a.target) + "\"";
    } else {
      line += "RMDIR \"" + slash_path(a.source) + "\"";
    }
    lines.push_back(std::move(line));
  }
  if (plan.actions.empty()) lines.push_back("- 无可回退动作");
  append_list_section(lines, "阻断问题：", result.blocking_errors);
  std::vector<std::string> skips;
  for (const auto& s : result.item_skips) skips.push_back(s.message);
  append_list_section(lines, "无法回退（将跳过）：", skips);
  return join_lines(lines);
}

std::string render_rollback_report(const RollbackReport& report) {
  std::vector<std::string> lines = {"回退结果：", "", "- 成功：" + std::to_string(report.success_count),
                                    "- 失败：" + std::to_string(report.failure_count), ""};
  for (const auto& r : report.results) {
    if (r.action.type == ACTION_MOVE) {
      lines.push_back("[" + r.status + "] MOVE " + slash_path(r.action.source) + " -> " + slash_path(r.action.target) +
                      " - " + r.message);
    } else {
      lines.push_back("[" + r.status + "] RMDIR " + slash_path(r.action.source) + " - " + r.message);
    }
  }
  return join_lines(lines);
}

}  // namespace quorvane
