/*
 * Builds JavaScript source text for the host's pages and the JSON text that answers their calls.
 * The bridge script and bridge_answer_text are two ends of one protocol: post sends a stringified
 * message to the handler, then parses the reply and either returns or throws its value. A change
 * to the ok and value fields must therefore be made on both sides.
 */
#include "desktop/src/bridge/page_scripts.h"

#include <nlohmann/json.hpp>

#include "backend/shared/core/json_dump.h"
#include "quorvane_version.h"

namespace quorvane::desktop {

// Dumping the origin as JSON gives a quoted, escaped string literal for the comparison.
std::string own_origin_only(const std::string& script, const std::string& origin) {
  return "if (window.location.origin === " + Json(origin).dump() + ") { " + script + " }";
}

// The script returns early when the host object exists, because the property is non-configurable
// and defining it again with a new object would throw. The event name and identity constants are
// pasted into single-quoted literals, so they must hold no quote or backslash.
std::string host_bridge_script(const std::string& origin) {
  std::string script = std::string(R"JS((() => {
  if (window.__QUORVANE_HOST__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.)JS") +
                       kBridgeHandlerName + R"JS(;
  if (!handler) return;
  const post = (message) => handler.postMessage(JSON.stringify(message)).then((text) => {
    const answer = JSON.parse(text);
    if (answer.ok) return answer.value;
    throw answer.value;
  });
  const windowOp = (op) => () => post({ kind: 'window', op });
  const host = Object.freeze({
    invoke: (cmd, args) => post({ kind: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args }),
    window: Object.freeze({
      minimize: windowOp('minimize'),
      maximize: windowOp('maximize'),
      unmaximize: windowOp('unmaximize'),
      toggleMaximize: windowOp('toggle_maximize'),
      isMaximized: windowOp('is_maximized'),
      close: windowOp('close'),
      startDragging: windowOp('start_dragging'),
    }),
    onFileDrop: (listener) => {
      const wrapped = (event) => listener(event.detail);
      window.addEventListener(')JS" +
                       kFileDropEvent + R"JS(', wrapped);
      return Promise.resolve(() => window.removeEventListener(')JS" +
                       kFileDropEvent + R"JS(', wrapped));
    },
    app: Object.freeze({ name: ')JS" +
                       kProductName + "', identifier: '" + kAppIdentifier + "', version: '" + kAppVersion + R"JS(' }),
  });
  Object.defineProperty(window, '__QUORVANE_HOST__', { value: host, enumerable: false, configurable: false, writable: false });
})();)JS";
  return own_origin_only(script, origin);
}

std::string file_drop_event_script(const Json& payload) {
  return std::string("window.dispatchEvent(new CustomEvent('") + kFileDropEvent +
         "', { detail: " + compact_json(payload) + " }));";
}

// With ok false the page's promise rejects with value itself.
std::string bridge_answer_text(bool ok, const Json& value) {
  Json answer = Json::object();
  answer["ok"] = ok;
  answer["value"] = value;
  return compact_json(answer);
}

}  // namespace quorvane::desktop
