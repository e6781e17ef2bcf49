// ValidateResponse: checks that a DNS response answers a given query — same identifier,
// response flag set, same opcode, exactly one question equal to the query's (name
// compared without letter case, type, class), and a record walk over every announced
// record that ends exactly at the end of the message.
//
// Total on any input; stateless, any thread may call it.
#pragma once

#include "internal/dnspolicy/dns_message.h"
#include "internal/runtime/error.h"

namespace velora::dnspolicy {

inline const Error kErrInvalidDnsResponse = Error::New("invalid_dns_response");
inline const Error kErrInvalidDnsQuery = Error::New("invalid_dns_query");

// Success, kErrInvalidDnsResponse or kErrInvalidDnsQuery.
Error ValidateResponse(DnsBytes query, DnsBytes response);

// The checks of the header and the question only (identifier, QR, opcode, one question
// equal to the query's), for a truncated answer whose records may be cut.
Error ValidateResponseHeader(DnsBytes query, DnsBytes response);

}  // namespace velora::dnspolicy
