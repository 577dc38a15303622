#pragma once
// The two pieces a removal job needs before it talks to the segmentation
// application: its base address, made from the configured application id,
// and the body of the queue-join request, made from the payload template.
//
// space_base_url: "owner/name" -> "https://owner-name.<app domain>", every
// "." of the pieces turned into "-". Each piece must be [A-Za-z0-9._-]+, so
// no id can put another host, a port or a path into the address.
// build_queue_payload: the template (trimmed, parsed, must be an object)
// with its placeholders filled, "session_hash" and a fresh "trigger_id"
// always set, "fn_index": 0 added only when missing. Objects are kept sorted
// by member name, the order in which the payload is written.
// fill_payload_placeholders: "{{uploaded_path}}", then "{{model_id}}", in
// every string at any depth; member names are left alone.
// Failures throw CommandFailure with the text the page shows.
// Randomness (trigger id, session hash) comes from the shared random-id helper.
// Thread-safe: yes.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "desktop/src/bg_removal/removal_config.h"

namespace quorvane::desktop {

// Sorted members, compact when dumped: the queue payload's own JSON type.
using PayloadJson = nlohmann::json;

std::string space_base_url(const std::string& model_id, std::string_view app_domain);

PayloadJson fill_payload_placeholders(PayloadJson value, const std::string& uploaded_path, const std::string& model_id);

PayloadJson build_queue_payload(const BackgroundRemovalConfig& config, const std::string& uploaded_path,
                                const std::string& session_hash);

// A random 64-bit value in lower-case hex, no prefix or leading zeros.
std::string make_session_hash();

}  // namespace quorvane::desktop
