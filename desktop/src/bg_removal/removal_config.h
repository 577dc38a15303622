#pragma once
// The background-removal settings the page sends with every removal
// command: an object keyed `modelId`, `apiType`, `payloadTemplate` and the
// optional `apiToken` (other keys ignored), or an array of exactly those
// four values in that order. Only shape and types are checked here; empty
// texts fail later where they are used. A null or empty token means "no
// token"; an object without the `apiToken` key leaves the token to the host
// (the one stored in the service's settings), so the page need not carry it.
// Thread-safe: plain values and pure functions.
#include <optional>
#include <stdexcept>
#include <string>

#include "backend/shared/core/json.h"

namespace quorvane::desktop {

// The hosting service's application domain that ends every base address.
inline constexpr const char* kDefaultAppDomain = "hf.space";

struct BackgroundRemovalConfig {
  std::string model_id;
  std::string api_type;
  std::string payload_template;
  std::optional<std::string> api_token;
  // False when the page left `apiToken` out: the stored token is used.
  bool token_given = true;

  // The token to send: set and not empty, exactly as stored.
  const std::string* token() const { return api_token && !api_token->empty() ? &*api_token : nullptr; }
};

// Why a config value was refused; the bridge puts it after its argument prefix.
class ConfigRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws ConfigRejected.
BackgroundRemovalConfig read_removal_config(const Json& value);

}  // namespace quorvane::desktop
