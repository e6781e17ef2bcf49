// A minimal stub resolver that asks one chosen name server for a host's A and AAAA
// records, through the tunnel's dialer (UDP, TCP when the answer is truncated).
//
// Used only when the system cannot resolve the SSTP server's name. Thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/netio/dialer.h"
#include "internal/runtime/result.h"

namespace velora {

// The query for `host` (type 1 = A, 28 = AAAA) with the given id.
Result<std::vector<uint8_t>> BuildDnsQuery(const std::string& host, uint16_t qtype, uint16_t id);

struct DnsAnswer {
  bool truncated = false;
  std::vector<std::string> addresses;  // A and AAAA data in answer order, as text
};

// Parses a reply to the query with `id`; fails on a malformed or mismatched message or
// an error rcode.
Result<DnsAnswer> ParseDnsAnswer(std::span<const uint8_t> message, uint16_t id);

// Asks `server` ("ip:port") for the A and AAAA records of `host`; each connection is
// limited to 5 s and the whole lookup ends at `deadline`. Addresses: A first, then AAAA.
Result<std::vector<std::string>> ResolveWithServer(const Ctx& ctx, TunnelDialer& dialer, const std::string& server,
                                                   const std::string& host, Clock::time_point deadline);

}  // namespace velora
