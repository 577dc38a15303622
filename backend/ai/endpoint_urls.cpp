/*
 * Turns a configured base address and an operation path into a request URL by comparing suffixes
 * of the trimmed text. The functions share no state and do not parse the URL, so a query string in
 * the base is treated as part of its path.
 */
#include "backend/ai/endpoint_urls.h"

#include "backend/shared/core/text.h"
#include "backend/shared/path_utils.h"

namespace quorvane::ai {
namespace {

std::string as_path(const std::string& operation) {
  return operation.empty() || operation.front() == '/' ? operation : "/" + operation;
}

}  // namespace

std::string join_operation_url(const std::string& base_url, const std::string& operation) {
  const std::string base = strip_trailing_slashes(trim(base_url));
  const std::string op = as_path(operation);
  return ends_with_icase(base, op) ? base : base + op;
}

std::string versioned_endpoint_url(const std::string& base_url, const std::string& operation) {
  const std::string base = trim(base_url);
  const std::string op = as_path(operation);
  // An empty base stays empty, so the caller does not get a bare "/v1/..." path.
  if (base.empty()) return base;
  if (ends_with_icase(base, op)) return base;
  if (ends_with_icase(base, "/v1")) return base + op;
  if (to_lower_ascii(base).find("/v1/") != std::string::npos || ends_with_icase(base, CHAT_COMPLETIONS_PATH) ||
      ends_with_icase(base, IMAGE_GENERATIONS_PATH))
    return base;
  return strip_trailing_slashes(base) + "/v1" + op;
}

std::string normalize_models_base_url(const std::string& base_url) {
  const std::string url = strip_trailing_slashes(trim(base_url));
  for (std::string_view suffix : {"/chat/completions", "/images/generations", "/responses", "/models"}) {
    if (!ends_with_icase(url, suffix)) continue;
    std::string cut = url.substr(0, url.size() - suffix.size());
    return cut.empty() ? url : cut;
  }
  return url;
}

}  // namespace quorvane::ai
