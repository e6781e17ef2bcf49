// Feeds arbitrary bytes, cut into chunks at the first byte's value, to the feed body reader.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "desktop/network/routefeed/route_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = static_cast<size_t>(data[0]) + 1;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  velora::RouteFeedReader reader;
  while (!body.empty()) {
    const size_t n = std::min(chunk, body.size());
    if (reader.Write(body.substr(0, n))) return 0;
    body.remove_prefix(n);
  }
  (void)reader.Finish();
  return 0;
}
