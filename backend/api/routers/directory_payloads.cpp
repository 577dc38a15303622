#include "backend/api/routers/directory_payloads.h"

#include <nlohmann/json.hpp>

#include "backend/api/request_body.h"

namespace quorvane::api {
namespace {

Json entry_payload(const Json& entry, const Json& loc) {
  if (!entry.is_object())
    refuse_at(loc, "model_type", "Input should be a valid dictionary or object to extract fields from", entry);
  auto at = [&loc](const char* key) {
    Json l = loc;
    l.push_back(key);
    return l;
  };
  Json out = Json::object();
  const auto path = entry.find("path");
  if (path == entry.end()) refuse_at(at("path"), "missing", "Field required", entry);
  if (!path->is_string()) refuse_at(at("path"), "string_type", "Input should be a valid string", *path);
  check_path_field(at("path"), *path);
  out["path"] = *path;
  for (const char* key : {"label", "description"}) {
    const auto v = entry.find(key);
    if (v == entry.end() || v->is_null()) {
      out[key] = nullptr;
    } else if (!v->is_string()) {
      refuse_at(at(key), "string_type", "Input should be a valid string", *v);
    } else {
      out[key] = *v;
    }
  }
  for (const char* key : {"extensions", "name_patterns"}) {
    const auto v = entry.find(key);
    if (v == entry.end() || v->is_null()) {
      out[key] = nullptr;
      continue;
    }
    if (!v->is_array()) refuse_at(at(key), "list_type", "Input should be a valid list", *v);
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (!(*v)[i].is_string()) {
        Json l = at(key);
        l.push_back(i);
        refuse_at(l, "string_type", "Input should be a valid string", (*v)[i]);
      }
    }
    out[key] = *v;
  }
  return out;
}

}  // namespace

Json directory_payload_list(const Json& list, const std::string& field) {
  Json out = Json::array();
  for (std::size_t i = 0; i < list.size(); ++i) out.push_back(entry_payload(list[i], Json::array({"body", field, i})));
  return out;
}

Json given_fields(const Json& entry) {
  Json out = Json::object();
  for (const auto& [key, value] : entry.items())
    if (!value.is_null()) out[key] = value;
  return out;
}

}  // namespace quorvane::api
