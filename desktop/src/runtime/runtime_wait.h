#pragma once
// Waiting for the service's runtime file: an attempt reads the file, checks
// the process id (when one is expected) and the instance id, then probes the
// service's health; attempts repeat every `poll_period` until `limit` has
// passed on a monotonic clock. A failed wait reports the last attempt's
// reason.
// Thread-safe: yes (no shared state).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/src/runtime/runtime_config.h"

namespace quorvane::desktop {

struct WaitTiming {
  std::chrono::milliseconds limit{20000};
  std::chrono::milliseconds poll_period{200};
  std::chrono::milliseconds connect_limit{250};
};

// One attempt: the accepted record, or nullopt with `error` set to why not.
std::optional<DesktopRuntimeConfig> try_runtime_file(const std::filesystem::path& path,
                                                     std::optional<std::uint32_t> expected_pid,
                                                     const std::string& expected_instance_id,
                                                     std::chrono::milliseconds connect_limit, std::string& error);

// Attempts until one succeeds or `limit` has passed, `poll_period` apart.
// Throws HostError with the last attempt's text.
DesktopRuntimeConfig wait_for_runtime_file(const std::filesystem::path& path, std::optional<std::uint32_t> expected_pid,
                                           const std::string& expected_instance_id, const WaitTiming& timing = {});

}  // namespace quorvane::desktop
