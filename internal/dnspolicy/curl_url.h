// A URL parsed by libcurl's URL API, and the parts read from it.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace velora::dnspolicy {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlFree>;

// One part of a parsed URL (`flags` as curl_url_get takes them), or nullopt when the URL
// has none.
inline std::optional<std::string> UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace velora::dnspolicy
