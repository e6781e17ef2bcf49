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
// With WebKit, whose message handler does not name the sending frame, every call also
// carries `frame_token`: a secret only the script of the main frame holds.
std::string PageBridgeScript(const std::vector<std::string>& methods, std::string_view handler,
                             std::string_view frame_token = {});
// Whether a WebKit call came from the main frame of the program's own page: the view
// shows that page (`page_uri` starts with `origin`) and the call carries the token.
bool PageCallFromOwnPage(std::string_view page_uri, std::string_view origin, std::string_view call_token,
                         std::string_view frame_token);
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
