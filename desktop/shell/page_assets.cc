/*
 * Finds built-in page files by exact name and picks each MIME type from the name's ending,
 * case-sensitively.
 */
#include "desktop/shell/page_assets.h"

namespace velora {

const PageAsset* FindPageAsset(std::string_view path) {
  if (path.empty() || path == "/") path = "index.html";
  // The default above keeps front() off an empty view. One slash goes, so "//js/main.js" becomes
  // "/js/main.js" and matches nothing.
  if (path.front() == '/') path.remove_prefix(1);
  for (const PageAsset& asset : PageAssets()) {
    if (path == asset.name) return &asset;
  }
  return nullptr;
}

std::string_view PageAssetContentType(std::string_view name) {
  auto ends = [&](std::string_view ext) { return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext; };
  if (ends(".html")) return "text/html";
  if (ends(".js")) return "text/javascript";
  if (ends(".css")) return "text/css";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  return "application/octet-stream";
}

}  // namespace velora
