// The page's files, built into the program (generated from desktop/shell/web).
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace velora {

struct PageAsset {
  const char* name;  // "index.html", "app.css", "js/main.js"
  const unsigned char* data;
  size_t size;
};

const std::vector<PageAsset>& PageAssets();
// The asset of a request path ("/" is "index.html"), or nullptr.
const PageAsset* FindPageAsset(std::string_view path);
// The MIME type of a file name, by its extension (bare: WebKit takes no parameters
// here, and the page files are UTF-8, which the page declares).
std::string_view PageAssetContentType(std::string_view name);

}  // namespace velora
