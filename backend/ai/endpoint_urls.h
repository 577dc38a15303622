#pragma once
// How a configured base URL becomes the URL of one operation of an
// OpenAI-compatible endpoint. Suffixes and "/v1" are compared without regard
// to letter case ("http://h/V1" is a versioned base like "http://h/v1").
//   join_operation_url      base + operation, without doubling an operation
//                           the base already ends with (the chat client);
//   versioned_endpoint_url  the rule of the icon workbench's clients and the
//                           image endpoint's connection test: a base ending
//                           in the operation is used as is; one ending in
//                           "/v1" gets the operation; one holding "/v1/" or
//                           ending in "/chat/completions" or
//                           "/images/generations" is a full endpoint, used as
//                           is; any other gets "/v1" and the operation after
//                           its trailing slashes are removed;
//   normalize_models_base_url  the base the model listing asks "/models" of:
//                           trimmed, trailing slashes removed, and one
//                           operation suffix ("/chat/completions",
//                           "/images/generations", "/responses", "/models",
//                           the first that fits) cut unless nothing is left.
// Thread-safe: pure functions.
#include <string>

namespace quorvane::ai {

inline constexpr const char* CHAT_COMPLETIONS_PATH = "/chat/completions";
inline constexpr const char* IMAGE_GENERATIONS_PATH = "/images/generations";

std::string join_operation_url(const std::string& base_url, const std::string& operation);
std::string versioned_endpoint_url(const std::string& base_url, const std::string& operation);
std::string normalize_models_base_url(const std::string& base_url);

}  // namespace quorvane::ai
