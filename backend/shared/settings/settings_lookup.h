#pragma once
// Read access to the settings as the configuration getters need it: the
// settings service implements this (its `get` with a key and a default), so
// the tunables and the debug switch read settings first without the
// shared layer depending on the settings package.
// Thread-safe: implementations must allow calls from any thread.
#include <string>

#include "backend/shared/core/json.h"

namespace quorvane {

class SettingsLookup {
 public:
  virtual ~SettingsLookup() = default;
  // The setting's current value, or `fallback` when the settings lack the key.
  virtual Json get(const std::string& key, const Json& fallback) const = 0;
};

}  // namespace quorvane
