#pragma once
// A host context for the removal commands' tests: the project root and the
// local service link are whatever the test sets.
// Thread-safe: set the fields before the commands run.
#include <filesystem>
#include <optional>

#include "desktop/src/bg_removal/host_context.h"

namespace quorvane::desktop::testing {

class FixedHostContext : public RemovalHostContext {
 public:
  std::optional<std::filesystem::path> root;
  std::optional<LocalServiceLink> service;

  std::optional<std::filesystem::path> project_root() const override { return root; }
  std::optional<LocalServiceLink> local_service() const override { return service; }
};

}  // namespace quorvane::desktop::testing
