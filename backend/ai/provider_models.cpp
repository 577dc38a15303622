/*
 * Turns loosely typed JSON settings into the provider layer's records and turns those records back
 * into JSON. Reading starts from the defaults in the header and overwrites only what the mapping
 * supplies, so a partial or empty mapping still gives a usable record. Writing goes two ways: a
 * description without endpoint or key, and the body of a chat request.
 */
#include "backend/ai/provider_models.h"

#include <nlohmann/json.hpp>

namespace quorvane::ai {
namespace {

void read_flag(const Json& flags, const char* key, bool& flag) {
  if (const Json* v = json_field(flags, key))
    flag = json_truthy(*v);
  else if (flags.is_object() && flags.contains(key))
    flag = false;  // an explicit null is false
}

// An empty text counts as missing, so "provider": "" keeps "openai_compatible" instead of blanking
// it.
void read_text(const Json& mapping, const char* key, std::string& out) {
  if (const Json* v = json_field(mapping, key)) {
    std::string text = json_text(*v);
    if (!text.empty()) out = text;
  }
}

}  // namespace

ProviderCapabilities ProviderCapabilities::from_dict(const Json& flags) {
  ProviderCapabilities c;
  read_flag(flags, "chat", c.chat);
  read_flag(flags, "streaming", c.streaming);
  read_flag(flags, "tools", c.tools);
  read_flag(flags, "vision", c.vision);
  read_flag(flags, "json_output", c.json_output);
  read_flag(flags, "image_generation", c.image_generation);
  return c;
}

Json ProviderCapabilities::as_dict() const {
  return Json{{"chat", chat},     {"streaming", streaming},     {"tools", tools},
              {"vision", vision}, {"json_output", json_output}, {"image_generation", image_generation}};
}

ModelRuntimeConfig ModelRuntimeConfig::from_mapping(const Json& mapping) {
  ModelRuntimeConfig c;
  read_text(mapping, "name", c.name);
  read_text(mapping, "base_url", c.base_url);
  read_text(mapping, "model", c.model);
  read_text(mapping, "api_key", c.api_key);
  read_text(mapping, "provider", c.provider);
  read_text(mapping, "api_format", c.api_format);
  read_text(mapping, "tool_mode", c.tool_mode);
  // Stays unset when the key is missing, so callers can tell "not given" from an explicit false.
  if (const Json* v = json_field(mapping, "enabled")) c.enabled = json_truthy(*v);
  if (const Json* v = json_field(mapping, "timeout")) c.timeout = json_number(*v);
  // Anything but an object is ignored and leaves the default capabilities in place.
  if (const Json* v = json_field(mapping, "capabilities"); v && v->is_object())
    c.capabilities = ProviderCapabilities::from_dict(*v);
  return c;
}

Json ModelRuntimeConfig::as_public_dict() const {
  return Json{{"provider", provider},
              {"api_format", api_format},
              {"tool_mode", tool_mode},
              {"capabilities", capabilities.as_dict()}};
}

Json ChatRequest::request_body() const {
  Json body = {{"model", model}, {"messages", messages}};
  // Runs before the typed fields, so the order decides who wins: `extra` can replace "model" and
  // "messages", but with max_tokens = 50 an `extra` value of 10 is overwritten and 50 is sent. If
  // max_tokens is unset, the 10 stays.
  if (extra.is_object())
    for (const auto& [key, value] : extra.items()) body[key] = value;
  if (!tools.is_null()) body["tools"] = tools;
  if (!tool_choice.is_null()) body["tool_choice"] = tool_choice;
  if (stream) body["stream"] = true;
  if (max_tokens) body["max_tokens"] = *max_tokens;
  return body;
}

}  // namespace quorvane::ai
