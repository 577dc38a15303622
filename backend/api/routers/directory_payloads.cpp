/*
 * Validates a list of directory entries from a request body and rebuilds each with a fixed set of
 * keys. Problems are recorded on the body's shared list rather than thrown, so the caller must run
 * `check()` before using the result. `given_fields` later strips the keys that were filled with
 * null.
 */
#include "backend/api/routers/directory_payloads.h"

#include <nlohmann/json.hpp>

#include "backend/shared/core/json_parse.h"

namespace quorvane::api {
namespace {

// One entry, or null when it has a problem (recorded in `entry`'s body).
Json entry_payload(const BodyFields& entry) {
  const Json& raw = entry.raw();
  if (!raw.is_object()) {
    // The null loc adds nothing, so the problem points at the entry itself.
    entry.problem(Json(), "model_type", "Input should be a valid dictionary or object to extract fields from", raw);
    return nullptr;
  }
  bool ok = true;
  Json out = Json::object();
  const auto path = raw.find("path");
  if (path == raw.end()) {
    entry.problem("path", "missing", "Field required", raw);
    ok = false;
  } else if (!path->is_string()) {
    entry.problem("path", "string_type", "Input should be a valid string", *path);
    ok = false;
  } else {
    // A bad path is recorded but stays in the entry, and only the caller's `check()` stops it from
    // being used.
    entry.check_path("path", *path);
    out["path"] = *path;
  }
  for (const char* key : {"label", "description"}) {
    const auto v = raw.find(key);
    if (v == raw.end() || v->is_null()) {
      // Absent and null both become null, so a returned entry has all five keys.
      out[key] = nullptr;
    } else if (!v->is_string()) {
      entry.problem(key, "string_type", "Input should be a valid string", *v);
      ok = false;
    } else {
      out[key] = *v;
    }
  }
  for (const char* key : {"extensions", "name_patterns"}) {
    const auto v = raw.find(key);
    if (v == raw.end() || v->is_null()) {
      out[key] = nullptr;
      continue;
    }
    if (!v->is_array()) {
      entry.problem(key, "list_type", "Input should be a valid list", *v);
      ok = false;
      continue;
    }
    entry.each_entry(v->size(), [&](std::size_t i) {
      if (!(*v)[i].is_string()) {
        entry.problem(Json::array({key, i}), "string_type", "Input should be a valid string", (*v)[i]);
        ok = false;
      }
    });
    // Copies the whole list, even past the point where checking stopped; `ok` is false in that
    // case and the entry is dropped.
    out[key] = *v;
  }
  return ok ? out : Json(nullptr);
}

}  // namespace

Json directory_payload_list(const BodyFields& body, const std::string& field) {
  const Json& list = body.list(field);
  const BodyFields entries = body.at(field, list);
  Json out = Json::array();
  // Nested problems count towards this limit as well: ten bad extensions in entry 0 end the walk
  // before entry 1.
  entries.each_entry(list.size(), [&](std::size_t i) {
    Json entry = entry_payload(entries.at(i, list[i]));
    // Dropped entries shift the later ones, so an index in the result need not match the body's.
    if (!entry.is_null()) out.push_back(std::move(entry));
  });
  return out;
}

// Keeps what the caller really set: {"path": "a", "label": null} becomes {"path": "a"}.
Json given_fields(const Json& entry) {
  Json out = Json::object();
  for (const auto& [key, value] : entry.items())
    if (!value.is_null()) append_member(out, key, value);
  return out;
}

}  // namespace quorvane::api
