#pragma once
// The service's start-up and run, called by the program entry:
//   roots and paths -> .env -> data folders -> host -> runtime log ->
//   the instance lock (instance_lock.h) and the runtime file's health
//   check -> port and host checks -> settings (config.json; failures reach the log)
//   -> listener (a fixed QUORVANE_API_PORT is bound as is; otherwise the
//   first free port from 8765, 20 tries) -> base URL -> backend.json ->
//   serve until SIGINT/SIGTERM -> "backend.stopping" -> backend.json cleared
//   when still ours.
// A non-loopback QUORVANE_API_HOST without a token, a port that is not a
// whole number in 1..65535, or any start-up failure ends the start with a
// message on standard error and exit status 1.
// Development mode (QUORVANE_API_RELOAD, default "true") has no source
// watcher here: it is logged as unsupported and the service serves normally.
// Thread-safe: run_service is called once, from the main thread, before any
// other thread exists.
#include <functional>
#include <optional>
#include <string>

#include "backend/shared/core/environment.h"

namespace quorvane::api {

// QUORVANE_API_PORT trimmed: nullopt when empty; throws std::invalid_argument
// for text that is not a port number (address.h) or is 0.
std::optional<int> parse_port_setting(const std::string& text);
// On exactly when the value, lower-cased, is "true".
bool reload_enabled(const Environment& env);

struct ServiceOptions {
  // Build the service over a scratch root in the temp folder (removed
  // afterwards; QUORVANE_PROJECT_ROOT is not touched), print the mounted
  // routes as one JSON array of {"method", "path"} on standard output and
  // exit without listening. The page's contract test reads it.
  bool print_routes = false;
  // Called around every request served; `large_reply`: its reply was of a
  // few MB (a large session's snapshot). Main hands the memory such replies
  // freed back to the system once the service is idle.
  std::function<void()> before_request;
  std::function<void(bool large_reply)> after_request;
};

// The options of the program's arguments; throws std::invalid_argument for
// an argument it does not know.
ServiceOptions parse_service_arguments(int argc, const char* const* argv);

// Runs the service to its end; returns the process exit status.
int run_service(Environment& env, const ServiceOptions& options = {});

}  // namespace quorvane::api
