#pragma once
// The runtime record that the service writes to backend.json and the body of
// its health reply, with their strict reading rules: one JSON value (an
// object with the keys in any order, or an array of the values in field
// order), unknown keys skipped, a key given twice refused, only JSON white
// space after the value, `instance_id` missing or null meaning none.
// Thread-safe: pure functions.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quorvane::desktop {

struct DesktopRuntimeConfig {
  std::string base_url;
  std::string host;
  std::uint16_t port = 0;
  std::uint32_t pid = 0;
  std::string started_at;
  std::optional<std::string> instance_id;
  bool operator==(const DesktopRuntimeConfig&) const = default;
};

struct DesktopHealthPayload {
  std::string status;
  std::optional<std::string> instance_id;
};

// Both throw HostError with the reader's description of the problem.
DesktopRuntimeConfig parse_runtime_config(const std::string& text);
DesktopHealthPayload parse_health_payload(const std::string& text);

// {app_data_dir}/output/runtime/backend.json
std::filesystem::path runtime_file_path(const std::filesystem::path& app_data_dir);

// Throws HostError "failed to read runtime config {path}: {error}" or
// "failed to parse runtime config {path}: {error}".
DesktopRuntimeConfig read_runtime_config(const std::filesystem::path& path);

}  // namespace quorvane::desktop
