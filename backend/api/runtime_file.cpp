/*
 * Writes, probes and removes the small JSON record that tells other processes where this service
 * listens. The file is the only shared state: one function replaces it in a single step, another
 * reads it and asks the named address whether it is alive, and the last deletes it after comparing
 * its owner with the caller. Process id and instance id together decide ownership.
 */
#include "backend/api/runtime_file.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "backend/shared/atomic_write.h"
#include "backend/shared/core/json_parse.h"

namespace quorvane::api {

namespace fs = std::filesystem;

namespace {

// Mode 0644: the owner may write, everyone else may only read.
constexpr fs::perms kRuntimeFileMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

}  // namespace

fs::path write_backend_runtime(FileSystem& fs, const fs::path& path, const std::string& base_url,
                               const std::string& host, int port, const RuntimeOwner& owner, const Clock& clock) {
  // Comes first because the temporary file is created beside the target and needs the directory.
  fs.create_directories(path.parent_path());
  Json record = Json::object();
  record["base_url"] = base_url;
  record["host"] = host;
  record["port"] = port;
  record["pid"] = owner.pid;
  record["started_at"] = utc_timestamp(clock.now());
  // The key is written even without an id, as null, so readers find the same set of keys each
  // time.
  record["instance_id"] = owner.instance_id ? Json(*owner.instance_id) : Json(nullptr);
  fs::path stem = path;
  // Drops the extension so that the temporary name starts from "backend" and not "backend.json".
  stem.replace_extension();
  // Replaced atomically but not synced: the file only tells a host where
  // this run listens, and a run that outlives no restart needs no
  // durability (a stale file is recognised by its health probe).
  atomic_write_text_with_temp(fs, path, stem, dump_json_pretty(record), kRuntimeFileMode, RefusalWait::BetweenAttempts,
                              WriteSync::ReplaceOnly);
  return path;
}

std::optional<std::string> live_backend_instance(FileSystem& fs, const fs::path& path) {
  if (!fs.lstatus(path).exists) return std::nullopt;
  Json record;
  // Covers a file that vanishes or cannot be read after the existence test. Malformed text does
  // not throw here; it gives a discarded value, which the object test below rejects.
  try {
    record = parse_json_or_discarded(fs.read_file(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!record.is_object() || !record.contains("host") || !record["host"].is_string() || !record.contains("port") ||
      !record["port"].is_number_integer())
    return std::nullopt;
  const std::string host = record["host"];
  const int port = record["port"];
  if (port < 1 || port > 65535) return std::nullopt;
  httplib::Client client(host, port);
  // At most one second to connect and two for each read, so a stale file delays the caller only
  // briefly.
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(2, 0);
  auto reply = client.Get("/api/health");
  if (!reply || reply->status != 200) return std::nullopt;
  Json health = parse_json_or_discarded(reply->body);
  if (!health.is_object() || health.value("status", Json()) != "ok") return std::nullopt;
  const Json& theirs = record.contains("instance_id") ? record["instance_id"] : Json(nullptr);
  // The id counts only when the file holds a non-empty one; otherwise any healthy reply is
  // accepted. With "a1" in the file, a reply with "b2" or with no id is another service, and the
  // file is stale.
  if (theirs.is_string() && !theirs.get<std::string>().empty() && health.value("instance_id", Json()) != theirs)
    return std::nullopt;
  const Json pid = record.contains("pid") ? record["pid"] : Json(nullptr);
  const std::string url = record.contains("base_url") && record["base_url"].is_string()
                              ? record["base_url"].get<std::string>()
                              : "http://" + host + ":" + std::to_string(port);
  // Missing details do not hide a live service: a pid that is absent or not an integer prints as
  // "?", and a missing base_url is rebuilt from host and port.
  return "pid " + (pid.is_number_integer() ? std::to_string(pid.get<long long>()) : std::string("?")) + " at " + url;
}

bool clear_backend_runtime(FileSystem& fs, const fs::path& path, const RuntimeOwner& owner) {
  if (!fs.lstatus(path).exists) return false;
  Json record = parse_json_or_discarded(fs.read_file(path));
  if (record.is_object()) {
    // A missing or null pid does not block removal, but one of another type does, since it cannot
    // be shown to be ours.
    if (record.contains("pid") && !record["pid"].is_null()) {
      const Json& pid = record["pid"];
      if (!pid.is_number_integer() || pid.get<long long>() != owner.pid) return false;
    }
    std::string own = owner.instance_id.value_or("");
    const Json& theirs = record.contains("instance_id") ? record["instance_id"] : Json(nullptr);
    std::string file_id = theirs.is_string() ? theirs.get<std::string>() : "";
    // The ids can only veto. With equal pids, "a1" against "b2" keeps the file, which guards
    // against a reused pid; if either id is empty, the pid test alone decides.
    if (!own.empty() && !file_id.empty() && own != file_id) return false;
  }
  fs.remove_file(path);
  return true;
}

}  // namespace quorvane::api
