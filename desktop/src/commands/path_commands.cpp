/*
 * Turns stat and readdir results into JSON records that share one envelope built by batch. System
 * errors become codes and texts in the record, with ok false only when the directory cannot be
 * opened. A listing is gathered into Entry values first, since it must be sorted as a whole before
 * it is written out.
 */
#include "desktop/src/commands/path_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "backend/shared/core/utf8.h"
#include "desktop/src/common/host_error.h"
#include "desktop/src/common/unicode_case.h"

namespace quorvane::desktop {

namespace {

// An absent code or message is written as an explicit null, so the five keys are present in every
// record.
Json batch(bool ok, Json items, unsigned ignored, const std::optional<std::string>& code,
           const std::optional<std::string>& message) {
  Json r = Json::object();
  r["ok"] = ok;
  r["items"] = std::move(items);
  r["ignored_count"] = ignored;
  r["error_code"] = code ? Json(*code) : Json(nullptr);
  r["message"] = message ? Json(*message) : Json(nullptr);
  return r;
}

struct Entry {
  std::string path;
  bool is_dir;
  bool is_file;
  std::string sort_key;
};

}  // namespace

std::string io_error_code(int e) {
  switch (e) {
    case ENOENT: return "NOT_FOUND";
    case EACCES:
    case EPERM: return "PERMISSION_DENIED";
    case EEXIST: return "ALREADY_EXISTS";
    case EINVAL: return "INVALID_INPUT";
    case ETIMEDOUT: return "TIMED_OUT";
    case EINTR: return "INTERRUPTED";
    default: return "IO_ERROR";
  }
}

Json inspect_paths(const std::vector<std::string>& paths) {
  Json items = Json::array();
  unsigned ignored = 0;
  for (const auto& p : paths) {
    Json item = Json::object();
    item["path"] = p;
    struct stat st {};
    // stat follows links, so a dangling link ends up in the error branch; whatever exists and is
    // no directory, such as a socket, is reported as a file.
    if (::stat(p.c_str(), &st) == 0) {
      bool dir = S_ISDIR(st.st_mode);
      item["is_dir"] = dir;
      item["is_file"] = !dir;
      item["error_code"] = nullptr;
      item["message"] = nullptr;
    } else {
      int err = errno;
      item["is_dir"] = false;
      item["is_file"] = false;
      item["error_code"] = io_error_code(err);
      item["message"] = os_error_text(err);
      ++ignored;
    }
    items.push_back(std::move(item));
  }
  return batch(true, std::move(items), ignored, std::nullopt, std::nullopt);
}

Json list_directory_entries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) {
    int err = errno;
    return batch(false, Json::array(), 0, io_error_code(err),
                 "failed to read directory " + path + ": " + os_error_text(err));
  }
  std::string prefix = to_valid_utf8(path);
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  std::vector<Entry> entries;
  unsigned ignored = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only a cleared errno tells them apart.
    // After a failure the entries read so far are still returned, with ignored at 1.
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) {
      if (errno != 0) ignored = 1;
      break;
    }
    std::string name = d->d_name;
    if (name == "." || name == ".." || name.front() == '.') continue;
    unsigned char type = d->d_type;
    // Some file systems leave the type unset, so it is looked up without following links, which
    // keeps links distinct from their targets.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
    }
    Entry e;
    e.path = prefix + to_valid_utf8(name);
    e.is_dir = type == DT_DIR;
    e.is_file = type != DT_DIR && type != DT_LNK;
    e.sort_key = unicode_lower(e.path);
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  // A directory "/x/b" comes before "/x/a.md", and "/x/a.md" before "/x/A.txt" since the keys are
  // lower-cased. Paths with equal keys keep the order readdir gave.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.is_dir != b.is_dir) return a.is_dir;
    return a.sort_key < b.sort_key;
  });
  Json items = Json::array();
  for (const auto& e : entries) {
    Json item = Json::object();
    item["path"] = e.path;
    item["is_dir"] = e.is_dir;
    item["is_file"] = e.is_file;
    items.push_back(std::move(item));
  }
  return batch(true, std::move(items), ignored, std::nullopt, std::nullopt);
}

}  // namespace quorvane::desktop
