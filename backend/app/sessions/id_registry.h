#pragma once
// Short identifiers of a session's items ("F001") and target slots ("D001"),
// kept stable for the whole life of a session: IdRegistryState is the part
// stored in the session record; IdRegistry is built from it for one task
// assembly, registers sources and slots, and hands the state back.
// Numbers parsed from stored files or model output never throw: anything
// that is not a letter followed by at most 12 digits reads as 0.
// Thread-safe: no. A registry lives within one operation on one thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/domain/task_records.h"
#include "backend/shared/core/json.h"

namespace quorvane {

// Largest number an identifier may carry; bigger ones read as 0.
inline constexpr std::int64_t kMaxIdNumber = 999'999'999'999;

// The number of "<letter><digits>" (either case of the letter, trimmed), or 0.
std::int64_t id_number(std::string_view id, char letter);
std::int64_t source_id_number(std::string_view id);    // F-numbers
std::int64_t target_slot_number(std::string_view id);  // D-numbers
// "F" + number zero-padded to at least three digits.
std::string format_id(char letter, std::int64_t number);
// Backslashes to "/", trimmed, trailing "/" removed; case kept.
std::string normalize_registry_path(std::string_view path);

struct IdRegistryState {
  // Ordered maps would reorder stored keys; keep insertion order.
  std::vector<std::pair<std::string, std::string>> source_ids_by_relpath;
  std::vector<std::pair<std::string, std::string>> target_ids_by_real_path;
  std::int64_t next_source_number = 1;
  std::int64_t next_target_number = 1;

  Json to_dict() const;
  // Null or a non-object gives nullopt; keys normalised, values trimmed,
  // empty entries dropped, counters at least 1.
  static std::optional<IdRegistryState> from_dict(const Json& data);
  bool operator==(const IdRegistryState&) const = default;
};

class IdRegistry {
 public:
  IdRegistry() = default;
  explicit IdRegistry(IdRegistryState state);
  static IdRegistry from_state(const Json& data);

  SourceRef register_source(const SourceRef& source);
  TargetSlot register_target(const TargetSlot& slot);
  TargetSlot ensure_target(const std::string& display_name, const std::string& real_path, std::int64_t depth = 0,
                           bool is_new = true);

  std::optional<SourceRef> source_for_relpath(std::string_view relpath) const;
  std::optional<TargetSlot> target_for_real_path(std::string_view real_path) const;
  std::vector<SourceRef> list_sources() const;
  std::vector<TargetSlot> list_targets() const;

  // Absolute path of a registered source. Unknown id: lookup failure
  // ID_NOT_REGISTERED; a path leaving the origin: invalid input
  // SOURCE_PATH_OUTSIDE_ORIGIN.
  std::filesystem::path resolve_source(const std::string& ref_id) const;
  // Slot path joined with a single file name. Unknown id: lookup failure
  // ID_NOT_REGISTERED; a name that is not one plain component: invalid input
  // TARGET_PATH_OUTSIDE_SLOT.
  std::filesystem::path resolve_target(const std::string& slot_id, const std::string& file_name) const;

  IdRegistryState to_state() const;

 private:
  // One kind of identifier (sources or slots): the persisted path -> id
  // entries in insertion order, with indexes by path and by id.
  struct Side {
    std::vector<std::pair<std::string, std::string>> entries;
    std::unordered_map<std::string, std::size_t> by_path;
    std::unordered_map<std::string, std::size_t> id_uses;
    std::int64_t next_number = 1;

    const std::string* id_for(const std::string& path) const;
    void set(const std::string& path, const std::string& id);
    void erase(const std::string& path);
    bool carries(const std::string& id) const;
    // Another path than `path` carries `id`.
    bool carried_elsewhere(const std::string& id, const std::string& path) const;
  };
  template <typename Record>
  struct Registered {
    std::vector<Record> items;
    std::unordered_map<std::string, std::size_t> by_id;
    const Record* find(const std::string& id) const;
    void put(const std::string& id, Record record);
  };

  static Side side_from(const std::vector<std::pair<std::string, std::string>>& entries, std::int64_t next);
  template <typename Record>
  static std::string hand_out(Side& side, const Registered<Record>& registered, char letter);

  Side sources_side_;
  Side targets_side_;
  Registered<SourceRef> sources_;
  Registered<TargetSlot> targets_;
};

}  // namespace quorvane
