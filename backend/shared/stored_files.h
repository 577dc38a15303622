#pragma once
// Reading the JSON files the stores own (sessions, profiles, the history
// index), and setting aside a file that cannot be read, so that it is never
// silently replaced: the file is renamed to "<name>.unreadable-<UTC time>"
// (with "-2", "-3", ... when that name is taken) and the caller rebuilds or
// starts afresh.
// Thread-safe: stateless; callers serialise writes to one file.
#include <filesystem>
#include <optional>
#include <string>

#include "backend/shared/clock.h"
#include "backend/shared/core/json.h"
#include "backend/shared/file_system.h"

namespace quorvane {

enum class StoredFileState { Missing, Readable, Unreadable };

// Reads and parses `path`. Missing file: Missing. Text that is not valid
// JSON, or any read error: Unreadable. Otherwise Readable and `out` is set.
// Empty text reads as `empty_as` when given, else counts as unreadable.
StoredFileState read_stored_json(const FileSystem& fs, const std::filesystem::path& path, Json& out,
                                 const Json* empty_as = nullptr);

// Renames an unreadable file aside; returns the new path.
std::filesystem::path set_aside_unreadable(FileSystem& fs, const std::filesystem::path& path, const Clock& clock);

}  // namespace quorvane
