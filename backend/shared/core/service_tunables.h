#pragma once
// What every launcher of the service adds to its environment: the service
// runs on one malloc heap (quorvane_api_main.cpp), so each allocation that
// misses a thread's own small cache takes the heap's lock; with glibc's
// default cache of 7 blocks per size, 16 connections reading a small
// session (about 1,300 allocations per reply) waited on that lock most of
// the time (p50 2.5-4 ms against 0.9 ms with a heap per thread). A cache
// of 256 blocks per size keeps a reply's small blocks in its thread; blocks
// over 1 KB never go there, so a large reply's memory is shared and handed
// back as before (the peak of a 10,000-item session stayed; the request
// threads keep about 10 MB of small blocks after it, 64 per size halved
// that but left 16 connections at 1.9 ms). glibc reads the setting only
// when a program starts.
// Thread-safe: pure functions.
#include <string>
#include <string_view>

namespace quorvane {

inline constexpr const char* SERVICE_MALLOC_TUNABLE_NAME = "glibc.malloc.tcache_count";
inline constexpr const char* SERVICE_MALLOC_TUNABLE = "glibc.malloc.tcache_count=256";

// GLIBC_TUNABLES for the service: `existing` with the cache setting added,
// or unchanged when it already sets the cache size.
std::string with_service_malloc_tunable(std::string_view existing);

}  // namespace quorvane
