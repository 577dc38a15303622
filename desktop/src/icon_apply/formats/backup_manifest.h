#pragma once
// The manifest of a folder's icon backup (manifest.json in its backup
// directory): the folder's state before an apply. Written as indented JSON
// with the five keys in a fixed order, absent values as null, no BOM and no
// final line feed. Read strictly: one object (keys in any order, unknown
// keys skipped, none of the five twice) or an array of the five values,
// `folder_path` a string, the others strings or null.
// Thread-safe: pure functions.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorvane::desktop {

inline constexpr const char* kManifestName = "manifest.json";
inline constexpr const char* kManagedIconBackupName = "managed-icon.bin";
inline constexpr const char* kOriginalIconBackupName = "original-icon.bin";
// The exact bytes of the folder's desktop.ini, so a restore gives back the
// file as it was and not only its text in another encoding.
inline constexpr const char* kDesktopIniBackupName = "desktop-ini.bin";

struct IconBackupManifest {
  std::string folder_path;
  std::optional<std::string> desktop_ini_content;
  std::optional<std::string> managed_icon_backup_name;
  std::optional<std::string> original_icon_relative_path;
  std::optional<std::string> original_icon_backup_name;
};

std::string write_manifest(const IconBackupManifest& manifest);

// The record, or the description of the fault.
struct ManifestFault {
  std::string description;
};
std::variant<IconBackupManifest, ManifestFault> read_manifest(std::string_view bytes);

// Beside the manifest, which keeps its five fields: the folder's custom icon
// in the desktop's metadata store before the apply, {"custom_icon": "<uri>"}
// or {"custom_icon": null}. Written only where the store answered, so no
// record means the earlier value is not known.
inline constexpr const char* kCustomIconRecordName = "custom-icon.json";
std::string write_custom_icon_record(const std::optional<std::string>& uri);
// The recorded value, or nullopt when the bytes are no such record.
std::optional<std::optional<std::string>> read_custom_icon_record(std::string_view bytes);

}  // namespace quorvane::desktop
