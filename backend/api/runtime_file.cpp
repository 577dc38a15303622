#include "backend/api/runtime_file.h"

#include <nlohmann/json.hpp>

#include "backend/shared/atomic_write.h"

namespace quorvane::api {

namespace fs = std::filesystem;

fs::path write_backend_runtime(FileSystem& fs, const fs::path& path, const std::string& base_url,
                               const std::string& host, int port, const RuntimeOwner& owner,
                               const Clock& clock) {
  fs.create_directories(path.parent_path());
  Json record = Json::object();
  record["base_url"] = base_url;
  record["host"] = host;
  record["port"] = port;
  record["pid"] = owner.pid;
  record["started_at"] = utc_timestamp(clock.now());
  record["instance_id"] = owner.instance_id ? Json(*owner.instance_id) : Json(nullptr);
  fs::path temp = path;
  temp.replace_extension(".tmp");
  atomic_write_text_with_temp(fs, path, temp, dump_json_pretty(record));
  return path;
}

bool clear_backend_runtime(FileSystem& fs, const fs::path& path, const RuntimeOwner& owner) {
  if (!fs.lstatus(path).exists) return false;
  Json record = Json::parse(fs.read_file(path), nullptr, false);
  if (record.is_object()) {
    if (record.contains("pid") && !record["pid"].is_null()) {
      const Json& pid = record["pid"];
      if (!pid.is_number_integer() || pid.get<long long>() != owner.pid) return false;
    }
    std::string own = owner.instance_id.value_or("");
    const Json& theirs = record.contains("instance_id") ? record["instance_id"] : Json(nullptr);
    std::string file_id = theirs.is_string() ? theirs.get<std::string>() : "";
    if (!own.empty() && !file_id.empty() && own != file_id) return false;
  }
  fs.remove_file(path);
  return true;
}

}  // namespace quorvane::api
