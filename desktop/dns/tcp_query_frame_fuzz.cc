// Feeds arbitrary bytes to the TCP query reader in arbitrary chunk sizes (the first byte
// picks the chunk size) and checks that it never reads past one message.
#include <cstdint>
#include <cstring>
#include <cstdlib>

#include "desktop/dns/tcp_query_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = static_cast<size_t>(data[0] % 7) + 1;
  velora::TcpQueryFrame frame;
  size_t pos = 1;
  size_t taken = 0;
  velora::TcpQueryFrame::State state = velora::TcpQueryFrame::State::kNeedMore;
  while (pos < size && state == velora::TcpQueryFrame::State::kNeedMore) {
    std::span<uint8_t> space = frame.Space();
    size_t n = space.size() < chunk ? space.size() : chunk;
    if (n > size - pos) n = size - pos;
    std::memcpy(space.data(), data + pos, n);
    pos += n;
    taken += n;
    state = frame.Commit(n);
  }
  if (state == velora::TcpQueryFrame::State::kComplete) {
    const auto query = frame.Query();
    if (query.size() < velora::kMinDnsQuery || query.size() > velora::kMaxTcpDnsQuery) std::abort();
    if (taken != query.size() + 2) std::abort();
    if (std::memcmp(query.data(), data + 3, query.size()) != 0) std::abort();
  }
  return 0;
}
