// Entry of the desktop host: one instance per user, the host context built
// on its own thread, the main window, set-up (the service and its
// handshake), the event loop, and the service stopped on the way out.
#include <gtk/gtk.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "backend/shared/core/environment.h"
#include "desktop/src/bg_removal/bg_removal_commands.h"
#include "desktop/src/bg_removal/host_context.h"
#include "desktop/src/bg_removal/http_client.h"
#include "desktop/src/icon_apply/gio_folder_shell.h"
#include "desktop/src/icon_apply/formats/ico_builder.h"
#include "desktop/src/icon_apply/icon_commands.h"
#include "desktop/src/assets/asset_catalog.h"
#include "desktop/src/bridge/command_bridge.h"
#include "desktop/src/assets/embedded_assets.h"
#include "desktop/src/common/env_text.h"
#include "desktop/src/common/host_error.h"
#include "desktop/src/bridge/page_scripts.h"
#include "desktop/src/commands/shell_commands.h"
#include "desktop/src/startup/host_start.h"
#include "desktop/src/startup/single_instance.h"
#include "desktop/src/startup/startup.h"
#include "desktop/src/platform/gtk_platform.h"

#ifdef QUORVANE_DESKTOP_TEST_MODE
#include "desktop/testing/test_mode.h"
#endif

namespace qd = quorvane::desktop;
namespace fs = std::filesystem;

namespace {

fs::path program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

struct ContextJob {
  std::unique_ptr<qd::AssetCatalog> catalog;
  bool failed = false;
};

// Builds the host context on a thread with an 8 MiB stack.
std::unique_ptr<qd::AssetCatalog> build_context() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8388608);
  pthread_t thread;
  auto body = [](void* data) -> void* {
    auto* j = static_cast<ContextJob*>(data);
    try {
      j->catalog = std::make_unique<qd::AssetCatalog>(
          std::span<const qd::AssetEntry>(qd::kEmbeddedAssets, qd::kEmbeddedAssetCount));
      if (!j->catalog->find("/index.html")) j->failed = true;
    } catch (...) {
      j->failed = true;
    }
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, &job) != 0) {
    std::cerr << "unable to create thread with 8MiB stack" << std::endl;
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (job.failed) {
    std::cerr << "the generated host context failed while it was being created" << std::endl;
    std::exit(101);
  }
  return std::move(job.catalog);
}

}  // namespace

int main(int argc, char** argv) {
  quorvane::ProcessEnvironment env;
  fs::path resource_dir = program_dir();
#ifdef QUORVANE_DESKTOP_TEST_MODE
  qd::test_mode::configure(env);
  if (auto dir = qd::test_mode::resource_dir()) resource_dir = *dir;
#endif

  // A second start only brings the running window forward.
  std::unique_ptr<qd::SingleInstance> instance;
  try {
    fs::path data_dir = qd::resolve_app_data_dir(env);
    instance = std::make_unique<qd::SingleInstance>(qd::instance_dir(env.get_or("XDG_RUNTIME_DIR", ""), data_dir));
    if (instance->role() == qd::SingleInstance::Role::Secondary) {
      instance->ask_primary_to_show();
      return 0;
    }
  } catch (const qd::HostError& e) {
    std::cerr << "single-instance check unavailable: " << e.what() << std::endl;
  }

  // The service starts first, so that it comes up while the host builds
  // its context and window; the handshake then runs from the main loop.
  std::unique_ptr<qd::DesktopState> state;
  std::optional<qd::LaunchedBackend> launched;
  try {
    state = qd::prepare_state(env, resource_dir);
    launched = qd::launch_backend(*state, env);
  } catch (const qd::HostError& e) {
    std::cerr << "Failed to setup app: " << e.what() << std::endl;
    return 1;
  }

  auto catalog = build_context();
  gtk_init(&argc, &argv);

  qd::IcoBuilder ico_builder;
  // Folder icons as this desktop's file managers read them (GIO metadata).
  qd::GioFolderShell folder_shell([](const std::string& line) { std::cerr << "folder shell: " << line << std::endl; });
  qd::FolderIconCommands icons(env, folder_shell, ico_builder);

  // One HTTP client for every background removal, built once here (its
  // library loads with the first request).
  qd::HttpClientOptions removal_options;
#ifdef QUORVANE_DESKTOP_TEST_MODE
  qd::test_mode::adjust_removal_http(removal_options);
#endif
  qd::HttpClient removal_http(removal_options);
  qd::DesktopStateContext removal_context;
  qd::BackgroundRemovalCommands removal(removal_http, removal_context, qd::kDefaultAppDomain);

  // The state is declared before the pool, so the pool's workers are
  // joined while the state they may read is still there.
  qd::TaskPool pool;
  qd::GtkPlatform platform(*catalog, pool);
  qd::CommandBridge bridge(env, platform, pool, icons, removal);

#ifdef QUORVANE_DESKTOP_TEST_MODE
  bridge.add_command(
      qd::test_mode::finish_command([&platform] { platform.post_to_main([&platform] { platform.quit(); }); }));
  for (auto& command : qd::test_mode::window_commands(
           {.resize = [&platform](int width, int height) { platform.resize_main_window(width, height); },
          .snapshot = [&platform](const std::string&path) { return platform.snapshot_main_window(path); },
          .pointer = [&platform](int x, int y, bool click) { return platform.pointer_on_main_window(x, y, click); }}))
    bridge.add_command(std::move(command));
#endif

  qd::HostStart start{.state = *state,
                      .launched = std::move(*launched),
                      .bridge = bridge,
                      .removal_context = removal_context,
                      .instance = instance.get()};
#ifdef QUORVANE_DESKTOP_TEST_MODE
  if (auto script = qd::test_mode::page_script()) start.document_end_scripts.push_back(qd::own_origin_only(*script));
#endif
  start.timing.poll_period = std::chrono::milliseconds(20);
  launched.reset();
  const int status = qd::run_host(platform, std::move(start));
  removal_http.stop();
  state->stop_backend();
  return status;
}
