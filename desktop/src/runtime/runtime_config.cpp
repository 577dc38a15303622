/*
 * Reads the backend's runtime record from its file and the health reply from text, refusing
 * whatever does not fit. Both go through read_record, which parses the JSON, checks each value
 * against a field table and returns an object holding just those fields. The public parsers then
 * convert without checking again, so the table and the conversions must agree. Failures in content
 * or in reading the file leave as HostError.
 */
#include "desktop/src/runtime/runtime_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "backend/shared/core/utf8.h"
#include "desktop/src/common/host_error.h"
#include "desktop/src/common/unicode_case.h"

namespace quorvane::desktop {

namespace {

using nlohmann::json;

enum class FieldType { Text, OptionalText, Port, Pid };

struct Field {
  const char* key;
  FieldType type;
};

std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// Parses one JSON value strictly; a key given twice in any object is refused.
json parse_strict(const std::string& text) {
  // Not derived from json::exception, so it reaches its own handler below and the message can name
  // the key.
  struct DuplicateKey {
    std::string key;
  };
  // One set of seen keys per object still open, innermost last. {"a":{"a":1}} passes because the
  // two keys land in different sets, while {"a":1,"a":2} throws at the second insert.
  std::vector<std::set<std::string>> open_objects;
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) {
      open_objects.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      open_objects.pop_back();
    } else if (event == json::parse_event_t::key) {
      auto key = parsed.get<std::string>();
      if (!open_objects.back().insert(key).second) throw DuplicateKey{key};
    }
    return true;
  };
  try {
    return json::parse(text, callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const DuplicateKey& d) {
    throw HostError("duplicate field `" + d.key + "`");
  } catch (const json::exception& e) {
    throw HostError(e.what());
  }
}

// Reads the fields into `out` (a JSON object keyed by field name, values
// checked); unknown keys are skipped.
json read_record(const std::string& text, const std::vector<Field>& fields) {
  json value = parse_strict(text);
  json out = json::object();
  auto check = [&](const Field& f, const json& v) {
    switch (f.type) {
      case FieldType::Text:
        if (!v.is_string()) throw HostError("invalid type: " + describe(v) + ", expected a string for `" + f.key + "`");
        break;
      case FieldType::OptionalText:
        if (!v.is_string() && !v.is_null())
          throw HostError("invalid type: " + describe(v) + ", expected a string or null for `" + f.key + "`");
        break;
      case FieldType::Port:
      case FieldType::Pid: {
        // Port 65535 passes and 65536 is refused. A value such as 80.0 is parsed as floating
        // point, matches neither branch below and is refused too.
        std::uint64_t max = f.type == FieldType::Port ? 65535u : 4294967295u;
        bool ok = false;
        // The parser stores integers without a minus sign as unsigned, so the signed branch sees
        // input such as -1, which fails n >= 0.
        if (v.is_number_unsigned()) {
          ok = v.get<std::uint64_t>() <= max;
        } else if (v.is_number_integer()) {
          auto n = v.get<std::int64_t>();
          ok = n >= 0 && static_cast<std::uint64_t>(n) <= max;
        }
        if (!ok)
          throw HostError("invalid value: " + describe(v) + ", expected an integer from 0 to " + std::to_string(max) +
                          " for `" + f.key + "`");
        break;
      }
    }
    out[f.key] = v;
  };
  // A record may come as an object, looked up by key, or as an array, matched by position.
  if (value.is_object()) {
    for (const auto& f : fields) {
      auto it = value.find(f.key);
      if (it == value.end()) {
        // Only optional text may be missing; storing null lets the callers read the key without
        // testing for it.
        if (f.type == FieldType::OptionalText) {
          out[f.key] = nullptr;
          continue;
        }
        throw HostError(std::string("missing field `") + f.key + "`");
      }
      check(f, *it);
    }
  } else if (value.is_array()) {
    // An array has no names to tell what was left out, so its length must match exactly and an
    // absent optional value must be written as null. For the health reply, ["ok", null] is
    // accepted and ["ok"] is not.
    if (value.size() != fields.size())
      throw HostError("invalid length " + std::to_string(value.size()) + ", expected " + std::to_string(fields.size()) +
                      " elements");
    for (size_t i = 0; i < fields.size(); ++i) check(fields[i], value[i]);
  } else {
    throw HostError("invalid type: " + describe(value) + ", expected a record");
  }
  return out;
}

std::optional<std::string> optional_text(const json& v) {
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace

DesktopRuntimeConfig parse_runtime_config(const std::string& text) {
  // The order here is also the order of elements when the record is an array, so moving an entry
  // changes which arrays are accepted.
  static const std::vector<Field> fields = {{"base_url", FieldType::Text},   {"host", FieldType::Text},
                                            {"port", FieldType::Port},       {"pid", FieldType::Pid},
                                            {"started_at", FieldType::Text}, {"instance_id", FieldType::OptionalText}};
  json r = read_record(text, fields);
  DesktopRuntimeConfig c;
  c.base_url = r["base_url"].get<std::string>();
  c.host = r["host"].get<std::string>();
  // The narrowing casts lose nothing, because read_record has already limited port to 65535 and
  // pid to 4294967295.
  c.port = static_cast<std::uint16_t>(r["port"].get<std::uint64_t>());
  c.pid = static_cast<std::uint32_t>(r["pid"].get<std::uint64_t>());
  c.started_at = r["started_at"].get<std::string>();
  c.instance_id = optional_text(r["instance_id"]);
  return c;
}

DesktopHealthPayload parse_health_payload(const std::string& text) {
  static const std::vector<Field> fields = {{"status", FieldType::Text}, {"instance_id", FieldType::OptionalText}};
  json r = read_record(text, fields);
  return {r["status"].get<std::string>(), optional_text(r["instance_id"])};
}

std::filesystem::path runtime_file_path(const std::filesystem::path& app_data_dir) {
  return app_data_dir / "output" / "runtime" / "backend.json";
}

// Reads the whole file before looking at its content. An empty file is read without error and
// fails later, in the parser.
DesktopRuntimeConfig read_runtime_config(const std::filesystem::path& path) {
  std::string text;
  {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw HostError("failed to read runtime config " + path.string() + ": " + os_error_text(errno));
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        // A signal interrupted the read before any data arrived, so it is simply tried again.
        if (errno == EINTR) continue;
        // Saved first because close may overwrite errno, and the message must give the read's
        // error.
        int err = errno;
        ::close(fd);
        throw HostError("failed to read runtime config " + path.string() + ": " + os_error_text(err));
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
  }
  if (!is_valid_utf8(text))
    throw HostError("failed to read runtime config " + path.string() + ": stream did not contain valid UTF-8");
  try {
    return parse_runtime_config(text);
  } catch (const HostError& e) {
    // Rethrown with the path added, since the parser knows only the text; the wording also tells a
    // bad record from an unreadable file.
    throw HostError("failed to parse runtime config " + path.string() + ": " + e.what());
  }
}

}  // namespace quorvane::desktop
