/*
 * Reads, sets and removes a folder's custom icon through GIO's metadata attributes and nudges file
 * managers to look again. Failures of the metadata calls are logged and returned as an unavailable
 * icon or false, not thrown, so a desktop without the store does not stop the caller. GIO objects
 * are held in owning pointers, and each error is consumed by the helper that takes its message.
 */
#include "desktop/src/icon_apply/gio_folder_shell.h"

#include <gio/gio.h>
#include <sys/stat.h>

#include <memory>

namespace quorvane::desktop {

namespace fs = std::filesystem;

namespace {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using File = std::unique_ptr<GFile, ObjectUnref>;
using Info = std::unique_ptr<GFileInfo, ObjectUnref>;

// Takes ownership of the error and frees it. The caller's own pointer is stale afterwards and must
// not be passed to another GIO call.
std::string take_message(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

}  // namespace

ProgramRun GioFolderShell::run_attrib_program(const std::vector<std::string>&) { return {}; }

void GioFolderShell::refresh_icon_cache(const fs::path& folder) {
  struct stat st;
  // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits
  // as they are.
  if (::stat(folder.c_str(), &st) == 0) ::chmod(folder.c_str(), st.st_mode & 07777);
}

CustomIcon GioFolderShell::read_custom_icon(const fs::path& folder) {
  File file(g_file_new_for_path(folder.c_str()));
  CustomIcon icon;
  GError* error = nullptr;
  if (GFileAttributeInfoList* spaces = g_file_query_writable_namespaces(file.get(), nullptr, &error)) {
    icon.available = g_file_attribute_info_list_lookup(spaces, "metadata") != nullptr;
    g_file_attribute_info_list_unref(spaces);
  } else {
    log("metadata store not reachable for " + folder.string() + ": " + take_message(error));
  }
  // Also ensures that `error` is still null for the next call: a failed first query leaves the
  // icon unavailable and ends here.
  if (!icon.available) return icon;
  Info info(g_file_query_info(file.get(), kCustomIconAttribute, G_FILE_QUERY_INFO_NONE, nullptr, &error));
  if (!info) {
    log("metadata of " + folder.string() + " not readable: " + take_message(error));
    // An unreadable value must not look like "no custom icon", which a backup would record as the
    // earlier state.
    icon.available = false;
    return icon;
  }
  // An unset attribute has another type. The icon then stays available with no uri, meaning that
  // the folder has no custom icon.
  if (g_file_info_get_attribute_type(info.get(), kCustomIconAttribute) == G_FILE_ATTRIBUTE_TYPE_STRING) {
    const char* value = g_file_info_get_attribute_string(info.get(), kCustomIconAttribute);
    if (value && *value) icon.uri = value;
  }
  return icon;
}

bool GioFolderShell::write_custom_icon(const fs::path& folder, const std::optional<std::string>& uri) {
  File file(g_file_new_for_path(folder.c_str()));
  GError* error = nullptr;
  // Setting the attribute with the invalid type and a null value is GIO's way of removing it.
  const gboolean ok = uri ? g_file_set_attribute_string(file.get(), kCustomIconAttribute, uri->c_str(),
                                                        G_FILE_QUERY_INFO_NONE, nullptr, &error)
                          : g_file_set_attribute(file.get(), kCustomIconAttribute, G_FILE_ATTRIBUTE_TYPE_INVALID,
                                                 nullptr, G_FILE_QUERY_INFO_NONE, nullptr, &error);
  if (!ok) {
    log(std::string(kCustomIconAttribute) + " of " + folder.string() + " not written: " + take_message(error));
    return false;
  }
  log(std::string(kCustomIconAttribute) + " of " + folder.string() + (uri ? " = " + *uri : " removed"));
  return true;
}

}  // namespace quorvane::desktop
