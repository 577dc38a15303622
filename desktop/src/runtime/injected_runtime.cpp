/*
 * Turns an accepted runtime record and the API token into a script for the page. The record and
 * token are paired, laid out as a JSON object, dumped compactly and spliced into the script's
 * text.
 */
#include "desktop/src/runtime/injected_runtime.h"

#include <nlohmann/json.hpp>

#include "backend/shared/core/json_dump.h"

namespace quorvane::desktop {

InjectedRuntimeConfig build_injected_runtime(const DesktopRuntimeConfig& r, const std::string& api_token) {
  return {r, api_token};
}

Json runtime_to_json(const InjectedRuntimeConfig& runtime) {
  const DesktopRuntimeConfig& r = runtime.record;
  Json j = Json::object();
  j["base_url"] = r.base_url;
  j["host"] = r.host;
  j["port"] = r.port;
  j["pid"] = r.pid;
  j["started_at"] = r.started_at;
  // An absent id still gets its key, with null as the value.
  j["instance_id"] = r.instance_id ? Json(*r.instance_id) : Json(nullptr);
  j["api_token"] = runtime.api_token;
  return j;
}

std::string runtime_json_text(const InjectedRuntimeConfig& r) { return compact_json(runtime_to_json(r)); }

std::string build_runtime_init_script(const DesktopRuntimeConfig& record, const std::string& api_token) {
  // The JSON text stands directly as a JavaScript expression. Its values are all scalars, so the
  // shallow Object.freeze covers the whole object. The global is set before the event fires, so a
  // listener can already read it.
  return "(() => { const runtime = Object.freeze(" + runtime_json_text(build_injected_runtime(record, api_token)) +
         "); window.__QUORVANE_RUNTIME__ = runtime; window.dispatchEvent(new CustomEvent('quorvane-runtime-ready', "
         "{ detail: runtime })); })()";
}

}  // namespace quorvane::desktop
