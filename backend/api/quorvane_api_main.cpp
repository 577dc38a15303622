// Entry of the local API service.
#include <jemalloc/jemalloc.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "backend/api/idle_release.h"
#include "backend/api/service.h"
#include "backend/shared/core/environment.h"

// The service allocates with jemalloc (linked in place of glibc's malloc),
// which reads this at its start. A large session's reply allocates a few
// hundred MB and frees them again. One arena serves all threads: with
// several, a reply built in one could not reuse what a planner turn had
// freed in another, and the peak grew by a third; each thread's own cache
// of small blocks keeps concurrent small requests off the arena's lock.
// Size classes keep the heap from fragmenting, so one large session after
// another holds the same memory (glibc's heap grew by 10-25 MB a session).
// Freed pages stay for 10 s, so a burst of requests does not fault them in
// again; a thread of the allocator's own hands them back, and once no
// request has been served for a second after a large reply they go back at
// once (idle_release.h). Released pages are unmapped, so resident memory
// falls as soon as they go.
extern "C" {
const char* malloc_conf = "narenas:1,background_thread:true,dirty_decay_ms:10000,muzzy_decay_ms:0";
}

namespace {

#define QUORVANE_TEXT(x) #x
#define QUORVANE_ARENA_NAME(i) "arena." QUORVANE_TEXT(i) ".purge"

void release_freed_memory() { mallctl(QUORVANE_ARENA_NAME(MALLCTL_ARENAS_ALL), nullptr, nullptr, nullptr, 0); }

}  // namespace

int main(int argc, char** argv) {
  quorvane::pin_local_time_zone();
  quorvane::api::IdleRelease idle(std::chrono::seconds(1), release_freed_memory);
  quorvane::api::ServiceOptions options;
  try {
    options = quorvane::api::parse_service_arguments(argc, argv);
    options.before_request = [&idle] { idle.begin(); };
    options.after_request = [&idle](bool large) { idle.end(large); };
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "quorvane_api: %s\n", e.what());
    return 2;
  }
  quorvane::ProcessEnvironment env;
  return quorvane::api::run_service(env, options);
}
