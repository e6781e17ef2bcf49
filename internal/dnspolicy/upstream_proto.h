// The transports of an upstream DNS server and their configured spellings.
//
// Stateless; any thread may call any function.
#pragma once

#include <string_view>

#include "internal/runtime/result.h"

namespace velora::dnspolicy {

enum class UpstreamProto { UDP = 0, TCP = 1, DoT = 2, DoH = 3 };

// "udp", "tcp", "dot", "doh"; "unknown" for any other value.
std::string_view ProtoName(UpstreamProto proto);

// Ignores letter case and surrounding blanks: "" and "udp" are UDP, "tcp" TCP, "dot" and
// "tls" DoT, "doh" and "https" DoH. Any other text is kErrUnsupportedDnsTransport, the
// same refusal as the configuration check gives.
Result<UpstreamProto> ParseProto(std::string_view text);

}  // namespace velora::dnspolicy
