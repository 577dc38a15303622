/*
 * Polls for the service's record on the calling thread, which is blocked for the whole wait. One
 * function makes a single attempt and turns a refusal into text. The other repeats it with a sleep
 * between tries and throws the latest text once time runs out.
 */
#include "desktop/src/runtime/runtime_wait.h"

#include <thread>

#include "desktop/src/common/host_error.h"
#include "desktop/src/runtime/health_probe.h"

namespace quorvane::desktop {

std::optional<DesktopRuntimeConfig> try_runtime_file(const std::filesystem::path& path,
                                                     std::optional<std::uint32_t> expected_pid,
                                                     const std::string& expected_instance_id,
                                                     std::chrono::milliseconds connect_limit, std::string& error) {
  try {
    auto record = read_runtime_config(path);
    // Without an expected pid this check is skipped. The health probe comes last, so a record with
    // the wrong pid or instance id is refused without contacting its address.
    if (expected_pid && record.pid != *expected_pid) {
      error = "runtime file " + path.string() + " belongs to unexpected pid " + std::to_string(record.pid);
    } else if (!record.instance_id || *record.instance_id != expected_instance_id) {
      error = "runtime file " + path.string() + " belongs to unexpected instance";
    } else if (verify_backend_health(record, expected_instance_id, connect_limit)) {
      return record;
    } else {
      error = "backend " + record.base_url + " did not pass health verification";
    }
  } catch (const HostError& e) {
    error = e.what();
  }
  return std::nullopt;
}

DesktopRuntimeConfig wait_for_runtime_file(const std::filesystem::path& path, std::optional<std::uint32_t> expected_pid,
                                           const std::string& expected_instance_id, const WaitTiming& timing) {
  auto deadline = std::chrono::steady_clock::now() + timing.limit;
  std::string last_error = "runtime file " + path.string() + " was not created";
  for (;;) {
    if (auto record = try_runtime_file(path, expected_pid, expected_instance_id, timing.connect_limit, last_error))
      return *record;
    // The deadline is tested after an attempt, so a zero limit still gives one try. With the
    // defaults, a failure at 19,900 ms sleeps 200 ms and tries again near 20,100 ms.
    if (std::chrono::steady_clock::now() >= deadline) throw HostError(last_error);
    std::this_thread::sleep_for(timing.poll_period);
  }
}

}  // namespace quorvane::desktop
