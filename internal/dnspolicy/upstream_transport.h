// The built-in exchanges of one DNS query with one upstream server over UDP, TCP and DNS
// over TLS (DoH lives in doh_client.h). Each returns the raw response; answers that do
// not match the query are dropped (UDP) or refused by the pool.
//
// Stateless; any thread may run exchanges at once. Each exchange opens and closes its
// own connection and ends at the context's deadline (3 s, or 5 s for DoT, without one).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/dnspolicy/dns_message.h"
#include "internal/dnspolicy/upstream_server.h"
#include "internal/dnspolicy/upstream_tls.h"
#include "internal/runtime/result.h"

namespace velora::dnspolicy {

// The largest response any transport accepts; a longer one is an error, never cut.
inline constexpr size_t kMaxUpstreamResponse = 4096;

using DnsResponse = std::vector<uint8_t>;

Result<DnsResponse> queryUDP(const Ctx& ctx, const UpstreamServerSettings& server, DnsBytes query);
Result<DnsResponse> queryTCP(const Ctx& ctx, const UpstreamServerSettings& server, DnsBytes query);
Result<DnsResponse> queryDoT(const Ctx& ctx, const UpstreamServerSettings& server, DnsBytes query,
                             const UpstreamTls& tls);

// A byte stream that carries length-prefixed DNS messages (TCP or TLS).
class ByteChannel {
 public:
  virtual ~ByteChannel() = default;
  virtual Error Write(std::span<const uint8_t> data) = 0;
  // At least one byte; 0 at the peer's close.
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
};

// Writes the 2-byte length and the query in one write, reads the 2-byte length (1 to
// 4096) and exactly that many bytes. Errors name the transport ("tcp", "dot").
Result<DnsResponse> exchangeFramed(ByteChannel& channel, DnsBytes query, std::string_view transport);

// The context's deadline, or now plus `fallback` when it has none.
Clock::time_point exchangeDeadline(const Ctx& ctx, Clock::duration fallback);

}  // namespace velora::dnspolicy
