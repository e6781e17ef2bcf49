// The scripts the window shell runs in the page: the user script that installs the
// binding object `window.GUIApp` (one asynchronous function per bound method) and the
// event API `window.corvelEvents` (docs/desktop-page-bridge.md), and the script that
// delivers one pushed event.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace velora {

// A call posts {id, method, args} and its answer comes back as {id, ok, payload}.
// `handler` is the name of the web view's script message handler that carries calls
// (WebKit; answers are run as PageReplyScript); empty, calls and answers travel as web
// messages (WebView2).
std::string PageBridgeScript(const std::vector<std::string>& methods, std::string_view handler);
// Delivers event `name` with `payload` to the page's listeners. Its text (a server's
// status line, a log line) may hold bytes that are no UTF-8: they reach the page as U+FFFD.
std::string PageEventScript(std::string_view name, const nlohmann::ordered_json& payload);
// The answer to call `id` as the page reads it: {id, ok, payload} as ASCII JSON text (the
// web message WebView2 carries).
std::string PageReplyJson(uint64_t id, bool ok, std::string_view payload);
// Settles call `id` of the page (WebKit): resolved with `payload` (JSON text) when `ok`,
// else rejected with `payload` as the error's message.
std::string PageReplyScript(uint64_t id, bool ok, std::string_view payload);

}  // namespace velora
