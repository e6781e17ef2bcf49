/*
 * Turns configured transport spellings into enum values and back; aliases such as "tls" are folded
 * on the way in, so printing a parsed value gives "dot".
 */
#include "internal/dnspolicy/upstream_proto.h"

#include "internal/dnspolicy/endpoint.h"
#include "internal/dnspolicy/text_util.h"

namespace velora::dnspolicy {

std::string_view ProtoName(UpstreamProto proto) {
  switch (proto) {
    case UpstreamProto::UDP: return "udp";
    case UpstreamProto::TCP: return "tcp";
    case UpstreamProto::DoT: return "dot";
    case UpstreamProto::DoH: return "doh";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown";
}

Result<UpstreamProto> ParseProto(std::string_view text) {
  const std::string p = AsciiLower(TrimSpace(text));
  if (p.empty() || p == "udp") return UpstreamProto::UDP;
  if (p == "tcp") return UpstreamProto::TCP;
  if (p == "dot" || p == "tls") return UpstreamProto::DoT;
  if (p == "doh" || p == "https") return UpstreamProto::DoH;
  return kErrUnsupportedDnsTransport;
}

}  // namespace velora::dnspolicy
