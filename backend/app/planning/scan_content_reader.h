#pragma once
// The organiser's inspections read items through the scan's file reader:
// the same framed previews, only inside each item's allowed folder (an item
// without one reads nothing).
// Thread-safe: as the file reader (const, stateless).
#include <string>

#include "backend/analysis/readers/file_reader.h"
#include "backend/organize/conversation/organizer_cycle.h"

namespace quorvane {

class ScanContentReader final : public organize::ItemContentReader {
 public:
  explicit ScanContentReader(const analysis::FileReader& reader) : reader_(reader) {}
  std::string read(const std::string& absolute_path, std::size_t max_chars,
                   const std::string& allowed_base_dir) override {
    // An item without a known folder is read nowhere.
    if (allowed_base_dir.empty()) return analysis::OUTSIDE_BASE_TEXT;
    return reader_.read_local_file(absolute_path, static_cast<long long>(max_chars), allowed_base_dir);
  }

 private:
  const analysis::FileReader& reader_;
};

}  // namespace quorvane
