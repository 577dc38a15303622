/*
 * Loads libcurl with dlopen, resolves the functions the client calls into one table, and runs
 * curl's global set-up. curl_library drives open_curl through a once flag and keeps the outcome,
 * good or bad, for the life of the process. Callers therefore see either a complete table or
 * nullptr with the stored reason, never a table with gaps.
 */
#include "backend/ai/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace quorvane::ai {
namespace {

constexpr const char* kCurlSoname = "libcurl.so.4";

struct Opened {
  CurlLibrary library{};
  bool ready = false;
  std::string problem;
};

// Writes problem only while it is still empty, so when several names are missing the first one is
// reported.
template <class Fn>
bool find(void* handle, const char* name, Fn& out, std::string& problem) {
  out = reinterpret_cast<Fn>(::dlsym(handle, name));
  if (!out && problem.empty()) problem = std::string(kCurlSoname) + " has no " + name;
  return out != nullptr;
}

Opened open_curl() {
  Opened o;
  void* handle = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    o.problem = std::string("cannot load ") + kCurlSoname + ": " + (why ? why : "unknown error");
    return o;
  }
  CurlLibrary& c = o.library;
  decltype(&curl_global_init) global_init = nullptr;
  // The single & runs every lookup; && would stop at the first miss and leave the later pointers
  // unset.
  bool all = find(handle, "curl_global_init", global_init, o.problem) &
             find(handle, "curl_easy_init", c.easy_init, o.problem) &
             find(handle, "curl_easy_setopt", c.easy_setopt, o.problem) &
             find(handle, "curl_easy_getinfo", c.easy_getinfo, o.problem) &
             find(handle, "curl_easy_strerror", c.easy_strerror, o.problem) &
             find(handle, "curl_easy_cleanup", c.easy_cleanup, o.problem) &
             find(handle, "curl_multi_init", c.multi_init, o.problem) &
             find(handle, "curl_multi_add_handle", c.multi_add_handle, o.problem) &
             find(handle, "curl_multi_remove_handle", c.multi_remove_handle, o.problem) &
             find(handle, "curl_multi_perform", c.multi_perform, o.problem) &
             find(handle, "curl_multi_poll", c.multi_poll, o.problem) &
             find(handle, "curl_multi_info_read", c.multi_info_read, o.problem) &
             find(handle, "curl_multi_cleanup", c.multi_cleanup, o.problem) &
             find(handle, "curl_slist_append", c.slist_append, o.problem) &
             find(handle, "curl_slist_free_all", c.slist_free_all, o.problem);
  if (!all) return o;
  if (CURLcode rc = global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    o.problem = std::string("curl_global_init failed: ") + c.easy_strerror(rc);
    return o;
  }
  // Set last, after global_init has succeeded, since curl_library hands out the table on this flag
  // alone.
  o.ready = true;
  return o;
}

}  // namespace

const CurlLibrary* curl_library(std::string& problem) {
  static std::once_flag once;
  static Opened opened;
  // A failed load is not tried again: later callers get the same stored problem.
  std::call_once(once, [] { opened = open_curl(); });
  if (!opened.ready) {
    problem = opened.problem;
    return nullptr;
  }
  return &opened.library;
}

}  // namespace quorvane::ai
