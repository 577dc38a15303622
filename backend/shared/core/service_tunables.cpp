/*
 * Scans the caller's setting pair by pair and appends the cache size only when no pair names it.
 */
#include "backend/shared/core/service_tunables.h"

namespace quorvane {

std::string with_service_malloc_tunable(std::string_view existing) {
  // name=value pairs separated by ':'; one the caller chose is kept.
  std::size_t start = 0;
  while (start <= existing.size()) {
    // For the last pair find gives npos; capped to the size, it makes the next start pass the end
    // and stops the loop.
    const std::size_t end = std::min(existing.find(':', start), existing.size());
    const std::string_view pair = existing.substr(start, end - start);
    if (pair.substr(0, pair.find('=')) == SERVICE_MALLOC_TUNABLE_NAME) return std::string(existing);
    start = end + 1;
  }
  if (existing.empty()) return SERVICE_MALLOC_TUNABLE;
  return std::string(existing) + ":" + SERVICE_MALLOC_TUNABLE;
}

}  // namespace quorvane
