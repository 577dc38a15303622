#pragma once
// Random identifiers: the 32 lower-case hex digits of a fresh version-4 UUID
// (no hyphens), from the operating system's secure random source.
// Thread-safe: yes.
#include <string>

namespace quorvane {

// Throws std::runtime_error when the random source fails.
std::string random_uuid_hex();

}  // namespace quorvane
