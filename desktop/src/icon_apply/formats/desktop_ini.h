#pragma once
// A folder's desktop.ini as the folder-icon operations use it: reading with
// strict decoding (UTF-16 by its byte-order mark, else UTF-8), finding the
// IconResource value, turning it into a path text, and the text and bytes
// this host writes (FF FE, then UTF-16LE). Attributes are the caller's
// business.
// Thread-safe: pure functions and plain file calls; no state.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorvane::desktop {

inline constexpr const char* kDesktopIniName = "desktop.ini";

// The whole text without its byte-order mark, or nullopt when the bytes are
// not valid text (an unpaired surrogate, invalid UTF-8).
std::optional<std::string> decode_desktop_ini(std::string_view bytes);

struct DesktopIniRead {
  enum class State { Missing, Text, Unusable } state = State::Missing;
  std::string text;   // State::Text
  std::string bytes;  // State::Text: the file as it is on disk
};
// Missing: no such entry. Unusable: it exists but cannot be read or decoded
// (a directory of that name included); overwriting it would lose it.
DesktopIniRead inspect_desktop_ini(const std::filesystem::path& folder);
// The decoded text, or nullopt for a missing or unusable file.
std::optional<std::string> read_desktop_ini(const std::filesystem::path& folder);

// The first non-empty value of a line "IconResource=" (ASCII case ignored,
// anywhere in the file), cut before its first comma and trimmed.
std::optional<std::string> parse_icon_resource(std::string_view text);

// An absolute value unchanged, anything else joined to the folder text.
std::string resolve_icon_resource_path(std::string_view folder_text, std::string_view value);

// The six lines this host writes for `icon_value`, or nullopt when the
// value cannot be written as one INI value: a line break or another control
// character would start a line of its own. A value with a comma or white
// space at an end is written in double quotes (so refused when it holds one).
std::optional<std::string> desktop_ini_text(std::string_view icon_value);

// FF FE and the text as UTF-16LE code units (valid UTF-8 in).
std::string encode_desktop_ini(std::string_view text);

// Writes the encoded text as the folder's desktop.ini (replaced whole).
std::error_code write_desktop_ini_text(const std::filesystem::path& folder, std::string_view text);

// Deletes the folder's desktop.ini when there is one.
std::error_code remove_desktop_ini(const std::filesystem::path& folder);

}  // namespace quorvane::desktop
