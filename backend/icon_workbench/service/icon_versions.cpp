/*
 * Edits a folder's prompt and icon versions inside a stored session, and prepares and records the
 * applying of icons by the page. Edits run as a callback given to access_.change, which hands back
 * the session from which access_.answer builds the reply; the two read operations work on a loaded
 * copy. Callbacks look up and validate before they touch a field, so a refusal leaves the folder
 * as it was. Image files live beside the session record: they are written before a version is
 * recorded and removed after the record has changed.
 */
#include "backend/icon_workbench/service/icon_versions.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "backend/icon_workbench/client/model_http.h"
#include "backend/shared/core/text.h"
#include "backend/shared/errors.h"
#include "backend/shared/core/random_id.h"
#include "backend/shared/record_id.h"

namespace quorvane::icon {
namespace {

// Turns a failed lookup into a NotFound refusal, so callers can use the result without a null
// check. The reference points into the given session and must not outlive it.
FolderIconCandidate& folder_of(IconWorkbenchSession& s, const std::string& folder_id) {
  FolderIconCandidate* f = s.folder(folder_id);
  if (!f) throw not_found("ICON_FOLDER_NOT_FOUND", folder_id);
  return *f;
}

// Same contract one level down. Adding to or erasing from f.versions can invalidate the reference,
// so callers copy what they need first.
IconPreviewVersion& version_of(FolderIconCandidate& f, const std::string& version_id) {
  IconPreviewVersion* v = f.version(version_id);
  if (!v) throw not_found("ICON_VERSION_NOT_FOUND", version_id);
  return *v;
}

// A file-name suffix: none, or an id of the record alphabet.
bool valid_suffix(const std::string& suffix) { return suffix.empty() || is_record_id(suffix, UNCAPPED_ID_LENGTH); }

// Reads a field of a report leniently: a missing key, a null or a non-object gives an empty
// string, and a value that is not a string gives its JSON text, so the number 7 reads as "7". It
// does not throw for a wrong type.
std::string text_field(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || object[key].is_null()) return {};
  const Json& v = object[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Anything but an array counts as an empty list, so the loops over the result need no type check
// of their own.
Json list_field(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_array()) return Json::array();
  return object[key];
}

}  // namespace

Json IconVersions::update_folder_prompt(const std::string& session_id, const std::string& folder_id,
                                        const std::string& prompt) {
  // Trimmed before the check, so a prompt of blanks alone is refused as empty.
  const std::string text = trim(prompt);
  return access_.answer(access_.change(session_id, [&](IconWorkbenchSession& s) {
    FolderIconCandidate& f = folder_of(s, folder_id);
    // Comes after the folder lookup: an unknown folder is reported first, even when the prompt is
    // empty too.
    if (text.empty()) throw invalid_input("ICON_PROMPT_EMPTY", "提示词不能为空。");
    const std::string now = access_.now();
    f.current_prompt = text;
    f.prompt_customized = true;
    // A new prompt makes the error of the previous attempt obsolete, so it goes back to null.
    f.last_error = Json();
    f.updated_at = now;
    s.updated_at = now;
  }));
}

Json IconVersions::add_processed_version(const std::string& session_id, const std::string& folder_id,
                                         const std::string& source_version_id, const std::string& image_bytes,
                                         const std::string& suffix) {
  return access_.answer(access_.change(session_id, [&](IconWorkbenchSession& s) {
    FolderIconCandidate& f = folder_of(s, folder_id);
    // Only the prompt is taken from the source version. This reference dies at the push_back
    // below, which may move the vector's elements, so it must not be read after that.
    const IconPreviewVersion& source = version_of(f, source_version_id);
    // The suffix becomes part of a file name. Restricting it to the id alphabet keeps separators
    // and dots out of the path.
    if (!valid_suffix(suffix)) throw invalid_input("ICON_SUFFIX_INVALID", "文件名后缀只能包含字母、数字、“-”和“_”。");
    // The cheap size test runs before the decode check, so an oversized upload is never decoded.
    // The shift turns bytes into whole MB for the message: 20971520 >> 20 is 20.
    if (image_bytes.size() > MAX_IMAGE_BYTES)
      throw invalid_input("ICON_IMAGE_TOO_LARGE",
                          "图像过大：上限为 " + std::to_string(MAX_IMAGE_BYTES >> 20) + " MB。");
    // An empty string from the image check means that the image is usable; otherwise the text
    // becomes part of the refusal.
    if (std::string problem = images_.problem(image_bytes); !problem.empty())
      throw invalid_input("ICON_IMAGE_INVALID", "上传的数据不是可用的图像：" + problem + "。");
    IconPreviewVersion v;
    v.version_id = random_uuid_v4(false);
    v.version_number = f.next_version_number();
    v.prompt = source.prompt;
    // Version 3 with suffix "cut" is stored as v3_cut.png, without a suffix as v3.png.
    const std::string name =
        "v" + std::to_string(v.version_number) + (suffix.empty() ? std::string() : "_" + suffix) + ".png";
    v.image_path = (access_.store().preview_directory(s.session_id, f.folder_id) / name).string();
    // Written before the version joins the folder: if the write throws, no version is left
    // pointing at a file that does not exist.
    access_.store().write_image(v.image_path, image_bytes);
    const std::string now = access_.now();
    v.status = "ready";
    v.created_at = now;
    // Must stay ahead of the push_back, which moves v and leaves its version_id unspecified.
    f.current_version_id = Json(v.version_id);
    f.versions.push_back(std::move(v));
    f.updated_at = now;
    s.updated_at = now;
  }));
}

Json IconVersions::select_version(const std::string& session_id, const std::string& folder_id,
                                  const std::string& version_id) {
  return access_.answer(access_.change(session_id, [&](IconWorkbenchSession& s) {
    FolderIconCandidate& f = folder_of(s, folder_id);
    // Called only for its refusal of an unknown id. The status is not looked at here;
    // prepare_apply_ready later skips a current version that is not ready.
    version_of(f, version_id);
    const std::string now = access_.now();
    f.current_version_id = Json(version_id);
    f.updated_at = now;
    s.updated_at = now;
  }));
}

std::string IconVersions::get_version_image_path(const std::string& session_id, const std::string& folder_id,
                                                 const std::string& version_id) {
  // The session is a local copy, so the path is returned by value.
  IconWorkbenchSession s = access_.load(session_id);
  IconPreviewVersion& v = version_of(folder_of(s, folder_id), version_id);
  // The stored path is checked again at each request. A file that has vanished fails this test as
  // well and is reported as not found.
  if (!access_.store().is_session_image(session_id, v.image_path)) throw not_found("ICON_IMAGE_NOT_FOUND", version_id);
  return v.image_path;
}

Json IconVersions::delete_version(const std::string& session_id, const std::string& folder_id,
                                  const std::string& version_id) {
  // Filled inside the callback and used after it, because the version no longer exists by then.
  // The file is removed last, so a refused or failed change leaves it in place.
  std::string image_path, folder_name;
  IconWorkbenchSession saved = access_.change(session_id, [&](IconWorkbenchSession& s) {
    FolderIconCandidate& f = folder_of(s, folder_id);
    image_path = version_of(f, version_id).image_path;
    folder_name = f.folder_name;
    std::erase_if(f.versions, [&](const IconPreviewVersion& v) { return v.version_id == version_id; });
    // Deleting the current version moves the choice to the ready version with the highest number,
    // or to null when none is ready. With 1 and 2 ready and 4 not ready, deleting the current 3
    // selects 2.
    if (stored_text(f.current_version_id) == version_id) {
      const IconPreviewVersion* best = nullptr;
      for (const auto& v : f.versions)
        if (v.status == "ready" && (!best || v.version_number > best->version_number)) best = &v;
      f.current_version_id = best ? Json(Json(best->version_id)) : Json();
    }
    // The applied mark is cleared and not moved to another version, since no other version has
    // been applied in its place.
    if (stored_text(f.applied_version_id) == version_id) {
      f.applied_version_id = Json();
      f.applied_at = Json();
    }
    const std::string now = access_.now();
    f.updated_at = now;
    s.updated_at = now;
  });
  // Only a file of this session's own previews is ever deleted.
  if (access_.store().is_session_image(session_id, image_path)) {
    // The session change is already made, so a failed file removal is logged and the deletion
    // still answers as done. At worst an unused image stays on disk.
    try {
      access_.store().remove_image(image_path);
    } catch (const std::exception& e) {
      log_.warning("icon_workbench.version.delete_file_failed path={} error={}", image_path, e.what());
    }
  }
  access_.log_event("version.deleted", saved, {{"folder_name", folder_name}, {"version_id", version_id}});
  access_.record_event("icon.version.deleted", saved, Json{{"folder_id", folder_id}, {"version_id", version_id}});
  return access_.answer(saved);
}

Json IconVersions::prepare_apply_ready(const std::string& session_id, const std::vector<std::string>& folder_ids) {
  const IconWorkbenchSession s = access_.load(session_id);
  const IconWorkbenchConfig config = config_.load();
  // The loop dereferences s.folder(id) without a check, so it depends on this list holding only
  // ids of folders in s.
  const std::vector<std::string> ids = resolve_folder_ids(s, folder_ids);
  Json tasks = Json::array(), skipped = Json::array();
  for (const std::string& id : ids) {
    const FolderIconCandidate& f = *s.folder(id);
    const IconPreviewVersion* current = f.current_version();
    // A folder is skipped when no version is chosen, when the chosen id matches none of its
    // versions, or when that version is not ready. The message tells the first case from the other
    // two.
    if (!json_truthy(f.current_version_id) || !current || current->status != "ready") {
      skipped.push_back({{"folder_id", f.folder_id},
                         {"folder_name", f.folder_name},
                         {"status", "skipped"},
                         {"message", json_truthy(f.current_version_id) ? "当前版本未就绪" : "未选择当前版本"}});
      continue;
    }
    tasks.push_back({{"folder_id", f.folder_id},
                     {"folder_name", f.folder_name},
                     {"folder_path", f.folder_path},
                     {"version_id", current->version_id},
                     {"image_path", current->image_path},
                     {"save_mode", config.save_mode}});
  }
  // Each id lands in exactly one list, so total is ready_count plus skipped_count: 5 folders with
  // 2 skipped give 3 tasks. The counts stand before the moved lists because the entries are
  // evaluated left to right, and a moved list would count 0.
  return Json{{"session_id", session_id},        {"total", ids.size()},       {"ready_count", tasks.size()},
              {"skipped_count", skipped.size()}, {"tasks", std::move(tasks)}, {"skipped_items", std::move(skipped)}};
}

// Applies the host's per-folder outcomes to the session and stores a summary that replaces the
// previous last_client_action.
Json IconVersions::report_client_action(const std::string& session_id, const Json& report) {
  const std::string action_type = trim(text_field(report, "action_type"));
  const Json results = list_field(report, "results");
  const Json skipped = list_field(report, "skipped_items");
  return access_.answer(access_.change(session_id, [&](IconWorkbenchSession& s) {
    const std::string now = access_.now();
    long long success = 0, failed = 0;
    for (const Json& r : results) {
      // An entry that is not an object reads as an empty status and so counts as failed.
      const std::string status = text_field(r, "status");
      if (status == "applied" || status == "restored")
        ++success;
      else
        ++failed;
      FolderIconCandidate* f = s.folder(trim(text_field(r, "folder_id")));
      // The outcome is already counted, so a result for a folder no longer in the session shows in
      // the totals but changes no folder.
      if (!f) continue;
      const std::string folder_status = to_lower_ascii(trim(status));
      const std::string version_id = trim(text_field(r, "version_id"));
      // Action and status must agree before a folder is marked. An unknown or empty version id
      // leaves the earlier applied mark untouched.
      if (action_type == "apply_icons" && folder_status == "applied" && !version_id.empty() && f->version(version_id)) {
        f->applied_version_id = Json(version_id);
        f->applied_at = Json(now);
        f->updated_at = now;
      } else if (action_type == "restore_icons" && folder_status == "restored") {
        // A restore clears the mark whichever version was applied; the reported version id is not
        // consulted.
        f->applied_version_id = Json();
        f->applied_at = Json();
        f->updated_at = now;
      }
    }
    IconWorkbenchClientActionSummary summary;
    summary.action_type = action_type.empty() ? "client_action" : action_type;
    summary.success_count = success;
    summary.failed_count = failed;
    summary.skipped_count = static_cast<long long>(skipped.size());
    summary.message = std::string(action_type == "apply_icons" ? "应用图标" : "恢复图标") + "已完成：成功 " +
                      std::to_string(success) + "，失败 " + std::to_string(failed) + "，跳过 " +
                      std::to_string(skipped.size()) + "。";
    // Only objects are kept: anything else would make the session file unreadable.
    Json all = Json::array();
    for (const Json& item : results)
      if (item.is_object()) all.push_back(item);
    for (const Json& item : skipped)
      if (item.is_object()) all.push_back(item);
    // Results come first, then skipped items. The counts above are taken from the unfiltered lists
    // and can exceed the number of entries kept here.
    summary.results = all;
    summary.updated_at = now;
    s.last_client_action = std::move(summary);
    s.updated_at = now;
  }));
}

}  // namespace quorvane::icon
