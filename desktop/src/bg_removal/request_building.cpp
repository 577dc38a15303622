/*
 * Turns the removal settings into the strings and the JSON that a queue join needs. The payload
 * template is trimmed and parsed before its placeholders are filled, so a path or id holding
 * quotes or backslashes cannot break the JSON syntax. The per-request fields are written last and
 * override whatever the template carried. Both random values come through one helper, with four
 * bytes for the trigger and eight for the session.
 */
#include "desktop/src/bg_removal/request_building.h"

#include <cstdio>
#include <vector>

#include "backend/shared/core/random_id.h"
#include "backend/shared/core/text.h"
#include "desktop/src/common/host_error.h"

namespace quorvane::desktop {

namespace {

// Folds the bytes in big-endian order: 0x01 0x02 gives 0x0102. More than eight bytes would push
// the first ones out. The unsigned cast stops a byte of 0x80 or above from sign-extending over the
// higher bits.
std::uint64_t random_number(std::size_t bytes) {
  std::uint64_t v = 0;
  for (char c : random_bytes(bytes)) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

bool is_id_piece(std::string_view piece) {
  if (piece.empty()) return false;
  for (char c : piece) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  size_t at = 0;
  // The search resumes behind the hit in the source text, so inserted text is not scanned again.
  // `from` must not be empty, or the loop would never advance.
  for (size_t hit; (hit = text.find(from, at)) != std::string::npos; at = hit + from.size()) {
    out.append(text, at, hit - at);
    out.append(to);
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

std::string space_base_url(const std::string& model_id, std::string_view app_domain) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t slash = model_id.find('/', start);
    pieces.push_back(model_id.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (pieces.size() != 2 || !is_id_piece(pieces[0]) || !is_id_piece(pieces[1]))
    throw CommandFailure("无效的 Space ID: " + model_id);
  // A dot left in a piece would split the host into more labels: "me/cut.v1" becomes "me-cut-v1".
  for (auto& p : pieces)
    for (char& c : p)
      if (c == '.') c = '-';
  return "https://" + pieces[0] + "-" + pieces[1] + "." + std::string(app_domain);
}

PayloadJson fill_payload_placeholders(PayloadJson value, const std::string& uploaded_path,
                                      const std::string& model_id) {
  if (value.is_string()) {
    std::string text = replace_all(value.get<std::string>(), "{{uploaded_path}}", uploaded_path);
    return replace_all(std::move(text), "{{model_id}}", model_id);
  }
  if (value.is_array() || value.is_object()) {
    for (auto& element : value) element = fill_payload_placeholders(std::move(element), uploaded_path, model_id);
  }
  return value;
}

PayloadJson build_queue_payload(const BackgroundRemovalConfig& config, const std::string& uploaded_path,
                                const std::string& session_hash) {
  std::string text = trim_white_space(config.payload_template);
  if (text.empty()) throw CommandFailure("payload_template 不能为空");
  PayloadJson parsed;
  try {
    parsed = PayloadJson::parse(text);
  } catch (const PayloadJson::parse_error& e) {
    throw CommandFailure(std::string("payload_template 不是合法 JSON: ") + e.what());
  }
  PayloadJson payload = fill_payload_placeholders(std::move(parsed), uploaded_path, config.model_id);
  // Checked before the member writes below, because indexing by name would turn a null into an
  // object and throw a JSON type error on an array.
  if (!payload.is_object()) throw CommandFailure("payload_template 须为 JSON 对象");
  payload["session_hash"] = session_hash;
  payload["trigger_id"] = static_cast<std::uint32_t>(random_number(4));
  if (!payload.contains("fn_index")) payload["fn_index"] = 0;
  return payload;
}

std::string make_session_hash() {
  // Sixteen hex digits of a 64-bit value plus the terminating NUL.
  char text[17];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(random_number(8)));
  return text;
}

}  // namespace quorvane::desktop
