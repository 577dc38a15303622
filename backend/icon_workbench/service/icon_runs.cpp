/*
 * Runs folder analysis and preview generation for the folders of one session. Each run first
 * checks the model settings and the folder ids, then marks the folders in one session change and
 * copies what the jobs need. The jobs call the models, possibly on several threads, and return
 * plain results; the calling thread alone stores them, one change per folder, and reports
 * progress. Folders and versions may disappear during a run, so they are looked up by id again for
 * each result. A last change ends the run and supplies the answer.
 */
#include "backend/icon_workbench/service/icon_runs.h"

#include <nlohmann/json.hpp>

#include <optional>

#include "backend/icon_workbench/prompts/icon_prompts.h"
#include "backend/icon_workbench/service/folder_jobs.h"
#include "backend/shared/core/random_id.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"

namespace quorvane::icon {
namespace {

// What a job needs of its folder, copied before the workers start.
struct FolderJob {
  std::string folder_id;
  std::string folder_name;
  std::string folder_path;
  // Names the version added before the run started. The result is stored through this id and not
  // through a pointer, since the session may have changed by then.
  std::string version_id;  // generation
  std::string image_path;  // generation
  std::string prompt;      // generation
};

// Carries a result from a job to its handler. Failures travel as text because a job must not
// throw.
struct JobResult {
  std::optional<IconAnalysisResult> analysis;
  std::string error;  // empty on success
};

constexpr const char* ANALYSIS_STOPPED = "分析因本地服务停止而中断，请重新分析。";
constexpr const char* GENERATION_STOPPED = "生成因本地服务停止而中断，请重新生成。";

std::string failure_text(const std::exception& e) {
  std::string text = trim(e.what());
  // Must never return an empty text, because an empty error in JobResult means success.
  return text.empty() ? std::string("未知错误") : text;
}

// Stands in for a folder that was removed during the run, so its progress report can still give
// the id and name.
FolderIconCandidate named(const FolderJob& job) {
  FolderIconCandidate f;
  f.folder_id = job.folder_id;
  f.folder_name = job.folder_name;
  return f;
}

// An analysis or generation run as its log lines and events name it; the log
// counts every folder asked for, the progress only the ones that run.
struct RunPhase {
  std::string name;   // "analysis", "generation"
  std::string stage;  // "analyzing", "generating"
  // With 5 folders found, 2 of them without a prompt, a generation has logged_total 5 and total 3.
  // An analysis uses one number for both.
  long long logged_total = 0;
  long long total = 0;
};

void report_folder_done(IconSessionAccess& access, const RunPhase& phase, const IconWorkbenchSession& session,
                        const FolderJob& job, long long completed, const std::string& status) {
  const FolderIconCandidate* folder = session.folder(job.folder_id);
  // Declared outside the test below because `folder` may point to it until the end of the
  // function.
  const FolderIconCandidate gone = named(job);
  if (!folder) folder = &gone;
  access.log_event(phase.name + ".progress", session,
                   {{"completed", std::to_string(completed)},
                    {"total", std::to_string(phase.logged_total)},
                    {"folder_name", folder->folder_name},
                    {"status", status}});
  access.record_event("icon." + phase.name + ".progress", session,
                      Json{{"progress", progress_payload(phase.stage, phase.total, completed, folder)},
                           {"folder_id", job.folder_id},
                           {"status", status}});
}

IconWorkbenchSession finish_run(IconSessionAccess& access, const RunPhase& phase, const std::string& session_id) {
  // Takes the session from a fresh change and not from the last handler, so a run without any jobs
  // also ends with a current one.
  IconWorkbenchSession session =
      access.change(session_id, [&](IconWorkbenchSession& s) { s.updated_at = access.now(); });
  access.log_event(phase.name + ".completed", session, {{"total", std::to_string(phase.logged_total)}});
  access.record_event("icon." + phase.name + ".completed", session,
                      Json{{"progress", progress_payload(phase.stage, phase.total, phase.total)}});
  return session;
}

// Frees the session for the next generation run however this one ends.
class GenerationSlot {
 public:
  GenerationSlot(std::mutex& mutex, std::set<std::string>& running, const std::string& session_id)
      : mutex_(mutex), running_(running), id_(session_id) {
    std::lock_guard lock(mutex_);
    // The test and the claim are one step under the lock, so two requests cannot both get in. On a
    // conflict the constructor throws, the destructor does not run, and the claim of the earlier
    // run stays.
    if (!running_.insert(id_).second)
      throw conflict("ICON_GENERATION_RUNNING", "该会话正在生成图标，请等待本次生成完成后再试。");
  }
  ~GenerationSlot() {
    std::lock_guard lock(mutex_);
    running_.erase(id_);
  }
  // A copy would erase the id when it is destroyed and so open the session while the first run
  // still goes on.
  GenerationSlot(const GenerationSlot&) = delete;
  GenerationSlot& operator=(const GenerationSlot&) = delete;

 private:
  std::mutex& mutex_;
  std::set<std::string>& running_;
  std::string id_;
};

}  // namespace

Json IconRuns::analyze_folders(const std::string& session_id, const std::vector<std::string>& folder_ids) {
  const IconWorkbenchSession loaded = access_.load(session_id);
  const IconWorkbenchConfig config = config_.load();
  // Checked before any change, so missing settings leave the session as it was.
  if (!config.text_model.is_configured())
    throw invalid_input("ICON_TEXT_MODEL_NOT_CONFIGURED",
                        "请先在全局设置中填写文本模型接口地址、模型 ID 和 API 密钥。");
  const std::vector<std::string> ids = resolve_folder_ids(loaded, folder_ids);

  std::vector<FolderJob> jobs;
  IconWorkbenchSession session = access_.change(session_id, [&](IconWorkbenchSession& s) {
    const std::string now = access_.now();
    for (const std::string& id : ids) {
      FolderIconCandidate* f = s.folder(id);
      // The ids were resolved from an earlier load; a folder removed since then is skipped and not
      // counted.
      if (!f) continue;
      f->analysis_status = "analyzing";
      f->last_error = Json();
      f->updated_at = now;
      jobs.push_back({f->folder_id, f->folder_name, f->folder_path, {}, {}, {}});
    }
    s.updated_at = now;
  });
  const long long total = static_cast<long long>(jobs.size());
  access_.log_event("analysis.started", session, {{"total", std::to_string(total)}});
  access_.record_event("icon.analysis.started", session, Json{{"progress", progress_payload("analyzing", total, 0)}});
  const RunPhase phase{"analysis", "analyzing", total, total};

  // Needs no lock, as does `session`: both are touched only by the handler, which runs on the
  // calling thread.
  long long completed = 0;
  run_folder_jobs<JobResult>(
      jobs.size(), config.analysis_concurrency_limit,
      [&](std::size_t i) {
        const FolderJob& job = jobs[i];
        JobResult result;
        // Everything that can fail is inside the try: an exception leaving a worker thread would
        // end the process. A folder that cannot be listed thus fails alone and the others go on.
        try {
          const std::vector<std::string> tree = scan_folder_tree(fs_, job.folder_path, TREE_MAX_DEPTH);
          const std::string parent = meaningful_parent_name(fs_, job.folder_path, job.folder_name);
          result.analysis =
              clients_.text.analyze_folder(config.text_model, parent, job.folder_name, tree, access_.now());
        } catch (const RequestStopped&) {
          result.error = ANALYSIS_STOPPED;
        } catch (const std::exception& e) {
          result.error = failure_text(e);
        }
        return result;
      },
      [&](std::size_t i, JobResult& result) {
        const FolderJob& job = jobs[i];
        // This value is reported only if the folder is gone; otherwise the status just stored
        // replaces it.
        std::string status = result.error.empty() ? "ready" : "error";
        session = access_.change(session_id, [&](IconWorkbenchSession& s) {
          const std::string now = access_.now();
          if (FolderIconCandidate* f = s.folder(job.folder_id)) {
            if (result.analysis) {
              // Read before the new analysis overwrites the old one, as the test below needs the
              // former suggestion.
              const std::string previous = f->analysis ? f->analysis->suggested_prompt : std::string();
              f->analysis = result.analysis;
              f->analysis_status = "ready";
              f->last_error = Json();
              // A prompt edited by hand is kept. It is replaced if it is empty or still equals the
              // former suggestion: with "a cat" suggested before, "a cat" gives way to the new
              // text, while "a red cat" stays even if the flag is set on both.
              if (!f->prompt_customized || f->current_prompt.empty() || f->current_prompt == previous) {
                f->current_prompt = result.analysis->suggested_prompt;
                f->prompt_customized = false;
              }
            } else {
              f->analysis_status = "error";
              f->last_error = Json(result.error);
            }
            f->updated_at = now;
            status = f->analysis_status;
          }
          s.updated_at = now;
        });
        // Comes after the change, so the report shows the folder with its new state.
        report_folder_done(access_, phase, session, job, ++completed, status);
      });
  return access_.answer(finish_run(access_, phase, session_id));
}

Json IconRuns::generate_previews(const std::string& session_id, const std::vector<std::string>& folder_ids) {
  const IconWorkbenchSession loaded = access_.load(session_id);
  const IconWorkbenchConfig config = config_.load();
  if (!config.image_model.is_configured())
    throw invalid_input("ICON_IMAGE_MODEL_NOT_CONFIGURED",
                        "请先在全局设置中填写图标工坊的图像生成接口地址、模型 ID 和 API 密钥。");
  const std::vector<std::string> ids = resolve_folder_ids(loaded, folder_ids);
  // Taken before the first change, so a refused request adds no versions. It is held until the
  // answer is built and is released on exceptions too.
  GenerationSlot slot(running_mutex_, generating_, session_id);

  std::vector<FolderJob> jobs;
  long long resolved = 0;
  IconWorkbenchSession session = access_.change(session_id, [&](IconWorkbenchSession& s) {
    const std::string now = access_.now();
    for (const std::string& id : ids) {
      FolderIconCandidate* f = s.folder(id);
      if (!f) continue;
      ++resolved;
      // Trimmed only for this run; the folder's own prompt stays as typed. A prompt of only spaces
      // falls back to the analysis suggestion.
      std::string prompt = trim(f->current_prompt);
      if (prompt.empty() && f->analysis) prompt = f->analysis->suggested_prompt;
      if (prompt.empty()) {
        // The folder gets a message but no version and no job, so the rest of the run goes ahead
        // without it.
        f->last_error = Json("请先分析文件夹或手动填写提示词。");
        f->updated_at = now;
        continue;
      }
      IconPreviewVersion v;
      v.version_id = random_uuid_v4(false);
      // Read before the new version is added to the list. The number also names the file: with
      // versions 1 and 2 held, the next image is v3.png.
      v.version_number = f->next_version_number();
      v.prompt = prompt;
      const fs::path dir = access_.store().preview_directory(s.session_id, f->folder_id);
      v.image_path = (dir / ("v" + std::to_string(v.version_number) + ".png")).string();
      v.status = "generating";
      v.created_at = now;
      // The unfinished version becomes the current one at once, and it remains current if the
      // generation fails.
      f->current_version_id = Json(v.version_id);
      f->last_error = Json();
      f->updated_at = now;
      // The job is filled before the next line moves the version away.
      jobs.push_back({f->folder_id, f->folder_name, f->folder_path, v.version_id, v.image_path, prompt});
      f->versions.push_back(std::move(v));
    }
    s.updated_at = now;
  });
  const long long runnable = static_cast<long long>(jobs.size());
  access_.log_event("generation.started", session,
                    {{"total", std::to_string(resolved)}, {"runnable", std::to_string(runnable)}});
  access_.record_event("icon.generation.started", session,
                       Json{{"progress", progress_payload("generating", runnable, 0)}});
  const RunPhase phase{"generation", "generating", resolved, runnable};

  long long completed = 0;
  run_folder_jobs<JobResult>(
      jobs.size(), config.image_concurrency_limit,
      [&](std::size_t i) {
        const FolderJob& job = jobs[i];
        JobResult result;
        try {
          // Uses the prompt copied at the start, so edits made during the run do not affect this
          // image.
          const std::string bytes = clients_.image.generate_png(config.image_model, job.prompt, config.image_size);
          // Checked before writing, so bytes that do not decode are never stored as a preview.
          if (std::string problem = clients_.images.problem(bytes); !problem.empty())
            throw ModelCallError("图像模型返回的数据不是可用的图像: " + problem);
          // Written before the handler sets the status, so a version is marked ready only once its
          // file has been written.
          access_.store().write_image(job.image_path, bytes);
        } catch (const RequestStopped&) {
          result.error = GENERATION_STOPPED;
        } catch (const std::exception& e) {
          result.error = failure_text(e);
        }
        return result;
      },
      [&](std::size_t i, JobResult& result) {
        const FolderJob& job = jobs[i];
        std::string status = result.error.empty() ? "ready" : "error";
        // Stays false if the folder or this version was removed meanwhile. The image then belongs
        // to no record and is deleted below, provided the store confirms that the path is one of
        // this session's images.
        bool kept = false;
        session = access_.change(session_id, [&](IconWorkbenchSession& s) {
          const std::string now = access_.now();
          FolderIconCandidate* f = s.folder(job.folder_id);
          IconPreviewVersion* v = f ? f->version(job.version_id) : nullptr;
          if (v) {
            kept = true;
            v->status = status;
            v->error_message = result.error.empty() ? Json() : Json(Json(result.error));
            // On success this is null, so an older error of the folder is cleared along with the
            // version's.
            f->last_error = v->error_message;
            f->updated_at = now;
          }
          s.updated_at = now;
        });
        // A version deleted while its image was being made leaves no file behind.
        if (!kept && result.error.empty() && access_.store().is_session_image(session_id, job.image_path)) {
          // A failed delete is only logged. An exception leaving the handler would keep the
          // results of the remaining folders from being stored.
          try {
            access_.store().remove_image(job.image_path);
          } catch (const std::exception& e) {
            log_.warning("icon_workbench.version.delete_file_failed path={} error={}", job.image_path, e.what());
          }
        }
        report_folder_done(access_, phase, session, job, ++completed, status);
      });
  return access_.answer(finish_run(access_, phase, session_id));
}

}  // namespace quorvane::icon
