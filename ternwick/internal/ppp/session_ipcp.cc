// IPCP of the exit's PPP session: assigns the client's address and IPv4 DNS servers and
// has the own address acknowledged.
#include <algorithm>

#include "ternwick/internal/ppp/errors.h"
#include "ternwick/internal/ppp/session.h"
#include "ternwick/internal/ppp/session_options.h"

namespace velora::ternwick::ppp {

// Negotiates the two directions of IPCP separately: the client's request sets peer_ipcp_, the Ack
// to the exit's own request sets local_ipcp_. Both need an authenticated session with LCP open.
// Answers that don't carry the identifier of the pending request ipcp_ are ignored. Once a client
// request has been acknowledged, its options are fixed for the session.
Output Session::HandleIPCP(const Packet& p) {
  if (!authenticated_ || !LCPOpen()) return {{}, kErrProtocolRejected};
  bool own_request = ipcp_.Code != 0 && p.ID == ipcp_.ID;
  switch (p.Code) {
    case kConfigureRequest:
      return IPCPConfigureRequest(p);
    case kConfigureAck:
      if (!own_request) return {};
      if (p.Data != ipcp_.Data) return {{}, kErrProtocolRejected};
      local_ipcp_ = true;
      retries_ = 0;
      return {};
    case kConfigureNak:
    case kConfigureReject:
      // The exit does not change its own address.
      if (own_request) return {{}, kErrProtocolRejected};
      return {};
    case kTerminateRequest:
      peer_ipcp_ = false;
      terminated_ = true;
      return {{MakeFrame(kProtoIPCP, Packet{kTerminateAck, p.ID, p.Data})}, Error()};
    default:
      return {{}, kErrProtocolRejected};
  }
}

Output Session::IPCPConfigureRequest(const Packet& p) {
  if (peer_ipcp_request_) {
    // Only the options are compared, so a repeat under a new identifier is acknowledged with that
    // identifier.
    if (p.Data != *peer_ipcp_request_) return {{}, kErrProtocolRejected};
    return {{MakeFrame(kProtoIPCP, Packet{kConfigureAck, p.ID, p.Data})}, Error()};
  }
  Result<std::vector<Option>> options = Options(p.Data);
  if (!options.ok()) return {{}, options.error()};

  auto wanted = [this](uint8_t type) -> std::optional<Bytes> {
    auto bytes = [](const IPAddress& a) { return Bytes(a.bytes.begin(), a.bytes.begin() + 4); };
    if (type == kIPCPOptionAddress) return bytes(config_.ClientIP);
    std::vector<const IPAddress*> v4_dns;
    for (const IPAddress& a : config_.DNS) {
      if (!a.v6) v4_dns.push_back(&a);
    }
    if (type == kIPCPOptionPrimaryDNS && v4_dns.size() >= 1) return bytes(*v4_dns[0]);
    if (type == kIPCPOptionSecondaryDNS && v4_dns.size() >= 2) return bytes(*v4_dns[1]);
    return std::nullopt;
  };

  std::vector<Option> rejected, naks;
  bool has_address = false;
  for (const Option& o : *options) {
    std::optional<Bytes> want = wanted(o.Type);
    if (!want || o.Value.size() != 4) {
      rejected.push_back(o);
      continue;
    }
    if (o.Type == kIPCPOptionAddress) has_address = true;
    if (o.Value != *want) naks.push_back(Option{o.Type, *want});
  }

  peer_ipcp_ = false;
  // A Reject goes out alone, before any Nak; wrong values are corrected when the client asks again
  // without the rejected options.
  if (!rejected.empty()) {
    return {{MakeFrame(kProtoIPCP, Packet{kConfigureReject, p.ID, EncodeOptions(rejected)})}, Error()};
  }
  // A client that leaves the address out is told it by Nak; missing DNS options are accepted.
  if (!has_address) naks.push_back(Option{kIPCPOptionAddress, *wanted(kIPCPOptionAddress)});
  if (!naks.empty()) {
    return {{MakeFrame(kProtoIPCP, Packet{kConfigureNak, p.ID, EncodeOptions(naks)})}, Error()};
  }
  peer_ipcp_ = true;
  peer_ipcp_request_ = p.Data;
  return {{MakeFrame(kProtoIPCP, Packet{kConfigureAck, p.ID, p.Data})}, Error()};
}

}  // namespace velora::ternwick::ppp
