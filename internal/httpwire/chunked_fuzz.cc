// Any bytes as a chunked body, decoded in one piece and in two (split where the first
// byte says): both must end alike, and the body never passes the limit.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/httpwire/chunked.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using velora::httpwire::ChunkedDecoder;
  if (size == 0) return 0;
  constexpr size_t kLimit = 64;
  const std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string whole;
  const ChunkedDecoder::Status once = velora::httpwire::DecodeChunked(wire, kLimit, &whole);
  if (whole.size() > kLimit) std::abort();

  const size_t split = data[0] % (wire.size() + 1);
  ChunkedDecoder decoder(kLimit);
  std::string pieces;
  size_t used = 0;
  ChunkedDecoder::Status twice = decoder.Feed(wire.substr(0, split), &used, &pieces);
  if (twice == ChunkedDecoder::Status::kMore) twice = decoder.Feed(wire.substr(used), &used, &pieces);
  if (twice != once) std::abort();
  if (once == ChunkedDecoder::Status::kDone && pieces != whole) std::abort();
  return 0;
}
