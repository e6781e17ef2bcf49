#include "desktop/shell/page_assets.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>

#include "desktop/shell/page_bridge_script.h"

namespace velora {
namespace {

TEST(PageAssetsTest, ThePageIsEmbeddedWhole) {
  struct Case {
    const char* path;
    const char* type;
    const char* contains;
  };
  const Case cases[] = {
      {"/", "text/html", "Content-Security-Policy"},
      {"/index.html", "text/html", "<script type=\"module\" src=\"js/main.js\">"},
      {"/js/main.js", "text/javascript", "createPage(window)"},
      {"/js/page.js", "text/javascript", "nativeAdapter(win.GUIApp, win.corvelEvents)"},
      {"/app.css", "text/css", "color-scheme: light"},
      {"/locales.js", "text/javascript", "export const LOCALE_TABLES"},
      {"/velora-icon.png", "image/png", "IHDR"},
  };
  for (const Case& c : cases) {
    const PageAsset* asset = FindPageAsset(c.path);
    ASSERT_NE(asset, nullptr) << c.path;
    const std::string text(reinterpret_cast<const char*>(asset->data), asset->size);
    EXPECT_EQ(PageAssetContentType(asset->name), c.type) << c.path;
    EXPECT_NE(text.find(c.contains), std::string::npos) << c.path;
    EXPECT_EQ(asset->data[asset->size], 0) << c.path;  // ends after the file's bytes
  }
  for (const char* missing : {"/../etc/passwd", "/missing.js", "//js/main.js", "/web/js/main.js", "/js/../index.html", "/main.js"}) {
    EXPECT_EQ(FindPageAsset(missing), nullptr) << missing;
  }
}

TEST(PageAssetsTest, PageTextNeverUsesMarkupForOutsideText) {
  int scripts = 0;
  for (const PageAsset& asset : PageAssets()) {
    if (PageAssetContentType(asset.name) != "text/javascript") continue;
    ++scripts;
    const std::string text(reinterpret_cast<const char*>(asset.data), asset.size);
    for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval(", "new Function"}) {
      EXPECT_EQ(text.find(sink), std::string::npos) << asset.name << ": " << sink;
    }
  }
  EXPECT_GT(scripts, 2);
}

// A path the asset `from` names, as a path of the page ("js/main.js" naming
// "../locales.js" is "locales.js").
std::string PagePathFrom(const std::string& from, std::string target) {
  std::string folder = from.substr(0, from.rfind('/') + 1);
  if (target.rfind("./", 0) == 0) target.erase(0, 2);
  while (target.rfind("../", 0) == 0 && !folder.empty()) {
    folder.pop_back();
    folder.erase(folder.rfind('/') + 1);  // npos + 1: the page's root
    target.erase(0, 3);
  }
  return folder + target;
}

// The page's scripts load each other by relative path; each one they name must be built
// in, or the window's page stops loading while every file on disk looks fine.
TEST(PageAssetsTest, EveryScriptThePageLoadsIsEmbedded) {
  const std::regex reference(R"re((?:\bfrom|\bimport|src=)\s*"(\.{0,2}/?[\w./-]+\.js)")re");
  int references = 0;
  for (const PageAsset& asset : PageAssets()) {
    const std::string_view type = PageAssetContentType(asset.name);
    if (type != "text/javascript" && type != "text/html") continue;
    const std::string text(reinterpret_cast<const char*>(asset.data), asset.size);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), reference); it != std::sregex_iterator(); ++it) {
      ++references;
      const std::string path = PagePathFrom(asset.name, (*it)[1]);
      EXPECT_NE(FindPageAsset("/" + path), nullptr) << asset.name << " loads " << (*it)[1] << ", not built in";
    }
  }
  EXPECT_GT(references, 30);  // the entry module alone names every panel
}

TEST(PageBridgeScriptTest, NamesAndPayloadsCannotBreakOutOfTheirLiterals) {
  const std::string bridge = PageBridgeScript({"GetState", "Quit"}, "corvel");
  EXPECT_NE(bridge.find(R"(["GetState","Quit"])"), std::string::npos);
  EXPECT_NE(bridge.find(R"(window.webkit.messageHandlers["corvel"])"), std::string::npos);
  // A payload with quotes, a script end and line separators stays one string literal.
  const std::string payload = R"({"message":"\"); alert(1); (\"</script>\u2028"})";
  const std::string event = PageEventScript("vpn:log", nlohmann::ordered_json::parse(payload));
  EXPECT_EQ(event.find('\n'), std::string::npos);
  EXPECT_EQ(event.find("\xe2\x80\xa8"), std::string::npos);
  EXPECT_EQ(event.rfind("window.__corvelDeliver(\"vpn:log\", JSON.parse(\"", 0), 0u);
  EXPECT_EQ(event.substr(event.size() - 4), "\"));");
}

// A server's status line with bytes that are no UTF-8 (a rogue SSTP server's "403
// Forbidden \xff\xfe") reaches the page with U+FFFD in their place; the rest stays.
TEST(PageBridgeScriptTest, EventTextThatIsNoUtf8ReachesThePageReplaced) {
  const nlohmann::ordered_json payload = {{"status", "error"}, {"message", "HTTP/1.1 403 Forbidden \xff\xfe"}};
  std::string event;
  ASSERT_NO_THROW(event = PageEventScript("vpn:state", payload));
  EXPECT_NE(event.find(R"(403 Forbidden \ufffd\ufffd)"), std::string::npos) << event;
  EXPECT_EQ(event.rfind("window.__corvelDeliver(\"vpn:state\", JSON.parse(\"", 0), 0u) << event;
}

// Answers go back as scripts: the payload stays inside one string literal, and each
// platform's script hooks the answers its own way.
TEST(PageBridgeScriptTest, RepliesAreOneLiteralAndEachPlatformHooksItsAnswers) {
  const std::string payload = "\"); alert(1); (\"</script>\u2028\xe2\x80\xa8";
  const std::string reply = PageReplyScript(42, false, payload);
  EXPECT_EQ(reply.find('\n'), std::string::npos);
  EXPECT_EQ(reply.find("\xe2\x80\xa8"), std::string::npos);
  EXPECT_EQ(reply.rfind("window.__corvelReply(JSON.parse(\"", 0), 0u);
  EXPECT_EQ(reply.substr(reply.size() - 4), "\"));");
  const std::string decoded =
      nlohmann::json::parse(reply.substr(std::string("window.__corvelReply(JSON.parse(").size(),
                                         reply.size() - std::string("window.__corvelReply(JSON.parse(").size() - 3))
          .get<std::string>();
  EXPECT_EQ(nlohmann::json::parse(decoded), (nlohmann::json{{"id", 42}, {"ok", false}, {"payload", payload}}));

  const std::string webkit = PageBridgeScript({"GetState"}, "corvel");
  EXPECT_NE(webkit.find(R"(Object.defineProperty(window, "__corvelReply", { value: settle }))"), std::string::npos);
  EXPECT_EQ(webkit.find("chrome.webview"), std::string::npos);
  const std::string webview2 = PageBridgeScript({"GetState"}, "");
  EXPECT_NE(webview2.find(R"(window.chrome.webview.addEventListener("message", (event) => settle(event.data)))"),
            std::string::npos);
  EXPECT_EQ(webview2.find("__corvelReply"), std::string::npos);
  for (const std::string& script : {webkit, webview2}) {
    EXPECT_EQ(script.find("LISTEN"), std::string::npos);
    EXPECT_EQ(script.find("POST"), std::string::npos);
  }
}

}  // namespace
// WebKit names no frame: the main frame's script adds the token to every call, and a call
// counts only while the view shows the program's own page and the token matches.
TEST(PageBridgeScriptTest, WebKitCallsCountOnlyFromTheMainFrameOfTheOwnPage) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  const std::string webkit = PageBridgeScript({"GetState"}, "corvel", token);
  EXPECT_NE(webkit.find(R"(postMessage(Object.assign(message, { token: "0123456789abcdef0123456789abcdef" })))"),
            std::string::npos);
  EXPECT_EQ(webkit.find("TOKEN"), std::string::npos);
  struct {
    const char* name;
    std::string uri, call_token, frame_token;
    bool accepted;
  } cases[] = {
      {"own page, main frame", "corvel://app/index.html", token, token, true},
      {"no token (another frame)", "corvel://app/index.html", "", token, false},
      {"wrong token", "corvel://app/index.html", "0123456789abcdef0123456789abcdee", token, false},
      {"shorter token", "corvel://app/index.html", token.substr(1), token, false},
      {"another page", "https://example.test/", token, token, false},
      {"no page", "", token, token, false},
      {"no token made", "corvel://app/index.html", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageCallFromOwnPage(c.uri, "corvel://app/", c.call_token, c.frame_token), c.accepted) << c.name;
  }
}

}  // namespace velora
