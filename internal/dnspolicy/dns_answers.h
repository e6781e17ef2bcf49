// Answers the engine writes itself: NXDOMAIN for blocked names and SERVFAIL for failed
// lookups, both made from the query.
//
// Stateless; any thread may call any function.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/dnspolicy/dns_message.h"

namespace velora::dnspolicy {

// The query's header and question as the query wrote them, nothing after the question
// (such as an EDNS record), so the counts match the bytes: `id` in bytes 0 and 1, byte 2
// 0x81, byte 3 0x83 (NXDOMAIN) or 0x82 (SERVFAIL), ANCOUNT, NSCOUNT and ARCOUNT 0.
// A query whose question does not parse keeps only its header.
std::vector<uint8_t> buildNXDomain(DnsBytes query, uint16_t id);
std::vector<uint8_t> buildServFail(DnsBytes query, uint16_t id);

}  // namespace velora::dnspolicy
