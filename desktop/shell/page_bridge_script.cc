#include "desktop/shell/page_bridge_script.h"

#include <nlohmann/json.hpp>

#include "internal/jsontext/json_dump.h"

namespace velora {

namespace {

// Installed before the page's own scripts run, in the page's world. A call travels as
// {id, method, args: JSON text}; its answer comes back as {id, ok, payload}: JSON text
// (resolved, parsed) or the program's error text (rejected). LISTEN hooks `settle` to the
// answers and POST sends one call.
constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  const pending = new Map();
  let next = 0;
  const settle = (reply) => {
    if (!reply || typeof reply !== "object" || !pending.has(reply.id)) return;
    const { resolve, reject } = pending.get(reply.id);
    pending.delete(reply.id);
    if (reply.ok) resolve(reply.payload); else reject(new Error(reply.payload));
  };
  LISTEN;
  const post = POST;
  const send = (message) => new Promise((resolve, reject) => {
    const id = ++next;
    pending.set(id, { resolve, reject });
    post({ id, method: message.method, args: message.args });
  });
  const listeners = new Map();
  const events = Object.freeze({
    on(name, callback) {
      if (typeof callback !== "function") throw new TypeError("callback must be a function");
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(callback);
      return () => events.off(name, callback);
    },
    off(name, callback) {
      const set = listeners.get(name);
      if (set) set.delete(callback);
    },
  });
  const deliver = (name, payload) => {
    for (const callback of Array.from(listeners.get(name) || [])) {
      try { callback(payload); } catch (err) { console.error(err); }
    }
  };
  const call = (method, args) =>
    send({ method, args: JSON.stringify(args) }).then((text) =>
      text === undefined || text === null || text === "null" ? undefined : JSON.parse(text));
  const app = {};
  for (const method of METHODS) app[method] = (...args) => call(method, args);
  Object.defineProperty(window, "GUIApp", { value: Object.freeze(app) });
  Object.defineProperty(window, "corvelEvents", { value: events });
  Object.defineProperty(window, "__corvelDeliver", { value: deliver });
})();
)JS";

// WebKit: calls go to the script message handler; the shell runs PageReplyScript for
// each answer. (The handler's own reply would need a script value made in the engine's
// shared context of the moment, which the engine drops and remakes after some idle
// seconds; an answer that waited longer would carry a value of a discarded one.)
constexpr std::string_view kWebKitListen = R"JS(Object.defineProperty(window, "__corvelReply", { value: settle }))JS";
constexpr std::string_view kWebKitPost =
    "(message) => window.webkit.messageHandlers[HANDLER].postMessage(Object.assign(message, { token: TOKEN }))";

// WebView2 carries plain messages both ways.
constexpr std::string_view kWebMessageListen =
    R"JS(window.chrome.webview.addEventListener("message", (event) => settle(event.data)))JS";
constexpr std::string_view kWebMessagePost = "(message) => window.chrome.webview.postMessage(message)";

void replaceAll(std::string& text, std::string_view from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// JSON text as a JavaScript literal: ASCII only, so that no line separator or other
// character can end it early.
std::string jsLiteral(const nlohmann::json& value) { return jsontext::Dump(value, -1, true); }

}  // namespace

std::string PageBridgeScript(const std::vector<std::string>& methods, std::string_view handler,
                             std::string_view frame_token) {
  std::string script(kBridgeScript);
  replaceAll(script, "LISTEN", std::string(handler.empty() ? kWebMessageListen : kWebKitListen));
  replaceAll(script, "POST", std::string(handler.empty() ? kWebMessagePost : kWebKitPost));
  replaceAll(script, "HANDLER", jsLiteral(std::string(handler)));
  replaceAll(script, "TOKEN", jsLiteral(std::string(frame_token)));
  replaceAll(script, "METHODS", jsLiteral(methods));
  return script;
}

bool PageCallFromOwnPage(std::string_view page_uri, std::string_view origin, std::string_view call_token,
                         std::string_view frame_token) {
  if (origin.empty() || page_uri.substr(0, origin.size()) != origin) return false;
  if (frame_token.empty() || call_token.size() != frame_token.size()) return false;
  unsigned char diff = 0;  // compared in full: the time says nothing about the token
  for (size_t i = 0; i < frame_token.size(); ++i) diff |= static_cast<unsigned char>(call_token[i] ^ frame_token[i]);
  return diff == 0;
}

std::string PageEventScript(std::string_view name, const nlohmann::ordered_json& payload) {
  // The payload's JSON text is re-encoded as ASCII text and parsed in the page, so a
  // string inside it can never become code.
  return "window.__corvelDeliver(" + jsLiteral(std::string(name)) + ", JSON.parse(" +
         jsLiteral(jsontext::Dump(payload)) + "));";
}

std::string PageReplyJson(uint64_t id, bool ok, std::string_view payload) {
  const nlohmann::json reply{{"id", id}, {"ok", ok}, {"payload", std::string(payload)}};
  return jsontext::Dump(reply, -1, true);
}

std::string PageReplyScript(uint64_t id, bool ok, std::string_view payload) {
  return "window.__corvelReply(JSON.parse(" + jsLiteral(PageReplyJson(id, ok, payload)) + "));";
}

}  // namespace velora
