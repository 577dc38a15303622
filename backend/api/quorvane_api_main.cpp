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
// in once more (over half of a warm 10,000-item reply's time). Two heaps
// serve all threads (the service has few requests at once); up to 256 MB
// freed at the top of a heap stays, heaps grow in 64 MB steps, and blocks
// up to 32 MB (the most glibc allows) come from the heap instead of fresh
// mappings.
// Kept for good, that memory stayed on top of what later work needed: a
// 10,000-item session held over 400 MB after its GETs. So once a second has
// passed without a large reply, the free pages of both heaps go back to the
// system (idle_release.h); a burst of replies keeps them.
void keep_freed_memory() {
  mallopt(M_ARENA_MAX, 2);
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
    options.after_large_reply = [&idle] { idle.note(); };
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "quorvane_api: %s\n", e.what());
    return 2;
  }
  quorvane::ProcessEnvironment env;
  return quorvane::api::run_service(env, options);
}
