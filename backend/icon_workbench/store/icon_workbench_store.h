#pragma once
// IconWorkbenchStore: every file of the icon workbench under its root
// (output/icon_workbench): sessions/<session_id>.json, the preview images
// previews/<session_id>/<folder_id>/v<n>[_<suffix>].png, and templates.json
// with the user's style templates (the built-ins are never stored).
// Whole files only, no cache, no index. JSON files are written atomically
// through "<name>.<32 hex>.tmp" beside the target (UTF-8, indent 2,
// non-ASCII kept); a failed write leaves the target as it was.
// Ids go into paths only when made of ASCII letters, digits, "-" and "_";
// any other id is not found (ICON_SESSION_NOT_FOUND / ICON_FOLDER_NOT_FOUND)
// before the disk is touched. Session reads fail with IconRecordError or
// the file system's error; list_sessions skips what it cannot read.
// Thread-safe: no state of its own and no lock; callers serialise the
// changes of one session (one write replaces the file whole).
#include <filesystem>
#include <string>
#include <vector>

#include "backend/icon_workbench/records/icon_records.h"
#include "backend/shared/clock.h"
#include "backend/shared/file_system.h"

namespace quorvane::icon {

inline constexpr int TEMPLATES_SCHEMA_VERSION = 1;

class IconWorkbenchStore {
 public:
  // Creates the sessions and previews folders.
  IconWorkbenchStore(fs::path root, FileSystem& fs, const Clock& clock);

  static bool is_valid_id(const std::string& id);

  const fs::path& root() const { return root_; }
  fs::path session_path(const std::string& session_id) const;
  IconWorkbenchSession load_session(const std::string& session_id) const;
  // Every readable session with an id, the latest change first.
  std::vector<IconWorkbenchSession> list_sessions() const;
  void save_session(const IconWorkbenchSession& session);
  // Removes the file (when there) and the session's previews in every case.
  bool delete_session(const std::string& session_id);

  // previews/<session id>, not created.
  fs::path session_previews(const std::string& session_id) const;
  // previews/<session id>/<folder id>, created when missing.
  fs::path preview_directory(const std::string& session_id, const std::string& folder_id);
  void remove_session_assets(const std::string& session_id);
  void remove_folder_assets(const std::string& session_id, const std::string& folder_id);
  // A regular file inside the session's own previews folder, links resolved:
  // a session file edited by hand cannot point the service elsewhere.
  bool is_session_image(const std::string& session_id, const fs::path& path) const;
  void write_image(const fs::path& path, const std::string& bytes);
  void remove_image(const fs::path& path);

  // The built-ins, then the user templates; writes an empty file when there is none.
  std::vector<IconTemplate> load_templates();
  void save_user_templates(const std::vector<IconTemplate>& templates);

 private:
  void write_json(const fs::path& target, const Json& value);
  void remove_tree(const fs::path& path);
  std::string now() const;

  fs::path root_;
  fs::path sessions_dir_;
  fs::path previews_dir_;
  fs::path templates_path_;
  FileSystem& fs_;
  const Clock& clock_;
};

}  // namespace quorvane::icon
