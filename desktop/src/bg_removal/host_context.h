#pragma once
// What the removal commands need of the running host: the project root
// (whose output/icon_workbench holds the images that may be uploaded) and
// the local API service, whose settings hold the stored access token.
// DesktopStateContext answers from the host state once set-up has stored
// it, and nothing before. read_stored_token() asks the service's runtime
// settings route for the token (the page never has to carry it).
// Thread-safe: yes (the state pointer is atomic; the state guards itself).
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "desktop/src/bg_removal/http_client.h"
#include "desktop/src/startup/desktop_state.h"

namespace quorvane::desktop {

struct LocalServiceLink {
  std::string base_url;
  std::string api_token;
};

class RemovalHostContext {
 public:
  virtual ~RemovalHostContext() = default;
  virtual std::optional<std::filesystem::path> project_root() const = 0;
  virtual std::optional<LocalServiceLink> local_service() const = 0;
};

class DesktopStateContext : public RemovalHostContext {
 public:
  void set_state(const DesktopState* state) { state_.store(state); }
  std::optional<std::filesystem::path> project_root() const override;
  std::optional<LocalServiceLink> local_service() const override;

 private:
  std::atomic<const DesktopState*> state_{nullptr};
};

// The stored token of the background-removal settings ("" when none).
// Throws CommandFailure "读取抠图设置失败: ..." when the service cannot say.
std::string read_stored_token(const HttpClient& http, const LocalServiceLink& service);

}  // namespace quorvane::desktop
