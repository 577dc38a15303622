#pragma once
// libcurl, opened on the first model request: a service that calls no
// model never loads it and the two dozen libraries it brings (TLS, Kerberos,
// LDAP, SSH, ...), which would be a third of each start. The functions the
// client uses are looked up once by name in the library the build was made
// against (soname libcurl.so.4); curl's global set-up runs right after.
// Thread-safe: opened once per process; a caller arriving meanwhile waits.
#include <curl/curl.h>

#include <string>

namespace quorvane::ai {

struct CurlLibrary {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// The opened library; nullptr with `problem` set when it cannot be opened.
const CurlLibrary* curl_library(std::string& problem);

}  // namespace quorvane::ai
