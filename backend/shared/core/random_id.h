#pragma once
// Random bytes and the identifiers made from them (session, profile and
// preset ids, tokens, the host's instance id and API token), all from the
// kernel's random source (getrandom), so no id depends on a seeded
// generator and nothing is set up for it at start (OpenSSL's generator
// took a few milliseconds of every start for the runtime file's temporary
// name).
// Thread-safe: yes.
#include <cstddef>
#include <string>

namespace quorvane {

// `n` random bytes; throws std::runtime_error when the random source fails.
std::string random_bytes(std::size_t n);
// `n` random bytes as 2n lower-case hex digits.
std::string random_hex(std::size_t n);
// A random version-4 UUID: 8-4-4-4-12 lower-case hex digits, or the 32 digits
// alone when `dashes` is false.
std::string random_uuid_v4(bool dashes = true);

}  // namespace quorvane
