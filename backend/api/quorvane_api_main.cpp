// Entry of the local API service.
#include "backend/api/idle_release.h"
#include "backend/api/service.h"
#include "backend/shared/core/environment.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace {

// A large session's reply allocates a few hundred MB and frees them again.
// By default every request thread gets a heap of its own (up to 8 per core),
// so each reply touches fresh pages and takes every page fault again, and
// glibc hands freed memory back to the kernel, so the next reply faults it
// in once more (over half of a warm 10,000-item reply's time). One heap
// serves all threads: with two, a reply built in one heap could not reuse
// what a planner turn had freed in the other, and a 10,000-item session
// peaked at about 415 MB instead of about 310 MB (the service has few
// requests at once, so they seldom wait for each other; the desktop host
// starts it with a larger per-thread cache of small blocks, so concurrent
// small requests do not queue on the heap's lock: shared/core/
// service_tunables.h). Up to 256 MB freed
// at the top of the heap stays, it grows in 64 MB steps, and blocks up to
// 32 MB (the most glibc allows) come from the heap instead of fresh
// mappings. Once no request has been served for a second after a large
// reply, the free pages go back to the system (idle_release.h): a burst of
// requests keeps them.
void keep_freed_memory() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_TOP_PAD, 64 << 20);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
}

}  // namespace

int main(int argc, char** argv) {
  keep_freed_memory();
  quorvane::api::IdleRelease idle(std::chrono::seconds(1), [] { malloc_trim(0); });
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
