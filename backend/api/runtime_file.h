#pragma once
// The runtime file output/runtime/backend.json through which the desktop host
// finds the running service: one JSON object with exactly the keys
// base_url, host, port, pid, started_at, instance_id (in that order),
// indented by 2, no line break after the closing brace. It is written once
// the listener is bound and removed on a clean stop only while it is still
// this process's (same pid, and no differing non-empty instance id).
// Thread-safe: called only by the starting thread.
#include <filesystem>
#include <optional>
#include <string>

#include "backend/shared/clock.h"
#include "backend/shared/file_system.h"

namespace quorvane::api {

struct RuntimeOwner {
  long long pid;
  std::optional<std::string> instance_id;  // QUORVANE_INSTANCE_ID as given; null when unset
};

// Writes through "backend.<random>.tmp" and one replacing rename; returns the path.
std::filesystem::path write_backend_runtime(FileSystem& fs, const std::filesystem::path& path,
                                            const std::string& base_url, const std::string& host, int port,
                                            const RuntimeOwner& owner, const Clock& clock);
// When the file names a service that answers its health probe with status
// "ok" (and the file's instance id, when it has one): "pid P at URL";
// otherwise nullopt (no file, unreadable, or nobody answering: stale).
// Probes with a short time-out.
std::optional<std::string> live_backend_instance(FileSystem& fs, const std::filesystem::path& path);
// Removes the file unless another process owns it; true when it was removed.
// Unreadable or non-object content is removed as stale.
bool clear_backend_runtime(FileSystem& fs, const std::filesystem::path& path, const RuntimeOwner& owner);

}  // namespace quorvane::api
