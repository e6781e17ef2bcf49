// LCP of the exit's PPP session: the peer's Configure-Request, the answers to the own
// request, termination, echo and the rejects.
#include <algorithm>

#include "ternwick/internal/ppp/errors.h"
#include "ternwick/internal/ppp/session.h"
#include "ternwick/internal/ppp/session_options.h"

namespace velora::ternwick::ppp {
namespace {

// Negotiates the link in both directions. LCPConfigureRequest judges the peer's options and sets
// peer_lcp_; HandleLCP matches answers against the pending own request lcp_ and sets local_lcp_,
// and LCPNakOrReject builds the next request when the peer objects. Answers to the own request
// under another identifier are dropped as stale. After authentication the options are fixed: an
// exact repeat of the peer's request is acknowledged and a change is refused.
constexpr uint16_t kMinMRU = 576;

bool HasType(const std::vector<Option>& options, uint8_t type) {
  return std::any_of(options.begin(), options.end(), [type](const Option& o) { return o.Type == type; });
}

}  // namespace

Output Session::HandleLCP(const Packet& p) {
  switch (p.Code) {
    case kConfigureRequest:
      return LCPConfigureRequest(p);
    case kConfigureAck:
      if (p.ID != lcp_.ID) return {};
      // An Ack has to return the options byte for byte; anything else means the two sides don't
      // agree on what was accepted.
      if (p.Data != lcp_.Data) return {{}, kErrProtocolRejected};
      local_lcp_ = true;
      retries_ = 0;
      return {};
    case kConfigureNak:
    case kConfigureReject:
      if (p.ID != lcp_.ID) return {};
      return LCPNakOrReject(p);
    case kTerminateRequest:
      terminated_ = true;
      return {{MakeFrame(kProtoLCP, Packet{kTerminateAck, p.ID, p.Data})}, Error()};
    case kTerminateAck:
      terminated_ = true;
      return {};
    case kCodeReject:
      return {{}, kErrProtocolRejected};
    case kProtocolReject: {
      if (p.Data.size() < 2) return {{}, kErrProtocolRejected};
      uint16_t rejected = ReadBe16(p.Data);
      // The session can't do without these four protocols. A rejection of another one, such as
      // IPv6CP, is ignored and the session goes on.
      if (rejected == kProtoLCP || rejected == kProtoCHAP || rejected == kProtoIPCP || rejected == kProtoIPv4) {
        return {{}, kErrProtocolRejected};
      }
      return {};
    }
    case kEchoRequest: {
      if (!LCPOpen() || p.Data.size() < 4) return {{}, kErrProtocolRejected};
      // The reply carries the exit's own magic number in place of the peer's first four bytes, and
      // the rest of the data unchanged.
      Bytes data(magic_.begin(), magic_.end());
      data.insert(data.end(), p.Data.begin() + 4, p.Data.end());
      return {{MakeFrame(kProtoLCP, Packet{kEchoReply, p.ID, std::move(data)})}, Error()};
    }
    case kEchoReply:
    case kDiscardRequest:
      return {};
    default:
      return {{MakeFrame(kProtoLCP, Packet{kCodeReject, NextID(), p.ToBytes()})}, Error()};
  }
}

Output Session::LCPConfigureRequest(const Packet& p) {
  if (authenticated_) {
    // No renegotiation after authentication: only a retransmission of the accepted request.
    if (p.ToBytes() != peer_lcp_request_) return {{}, kErrProtocolRejected};
    return {{MakeFrame(kProtoLCP, Packet{kConfigureAck, p.ID, p.Data})}, Error()};
  }
  Result<std::vector<Option>> options = Options(p.Data);
  if (!options.ok()) return {{}, options.error()};

  std::vector<Option> rejected;
  bool nak = false;
  std::optional<uint16_t> requested_mru;
  for (const Option& o : *options) {
    switch (o.Type) {
      case kLCPOptionMRU:
        if (o.Value.size() != 2) {
          rejected.push_back(o);
        } else if (ReadBe16(o.Value) < kMinMRU) {
          nak = true;
        } else {
          requested_mru = ReadBe16(o.Value);
        }
        break;
      case kLCPOptionMagic:
        if (o.Value.size() != 4) {
          rejected.push_back(o);
        } else if (std::equal(o.Value.begin(), o.Value.end(), magic_.begin())) {
          return {{}, kErrProtocolRejected};  // looped link
        }
        break;
      case kLCPOptionPFC:
      case kLCPOptionACFC:
        if (!o.Value.empty()) rejected.push_back(o);
        break;
      default:
        rejected.push_back(o);
        break;
    }
  }

  // Stays false unless this request passes, so a bad new request withdraws an earlier Ack. Reject
  // goes before Nak: MRU 500 together with an unknown option gets only the Reject.
  peer_lcp_ = false;
  if (!rejected.empty()) {
    return {{MakeFrame(kProtoLCP, Packet{kConfigureReject, p.ID, EncodeOptions(rejected)})}, Error()};
  }
  if (nak) {
    return {{MakeFrame(kProtoLCP, Packet{kConfigureNak, p.ID, EncodeOptions({Option{kLCPOptionMRU, Be16(kMinMRU)}})})},
            Error()};
  }
  peer_mru_ = requested_mru.value_or(1500);
  peer_lcp_ = true;
  // The whole packet is kept, identifier included, so a repeat after authentication must match in
  // that too.
  peer_lcp_request_ = p.ToBytes();
  return {{MakeFrame(kProtoLCP, Packet{kConfigureAck, p.ID, p.Data})}, Error()};
}

Output Session::LCPNakOrReject(const Packet& p) {
  if (authenticated_) return {{}, kErrProtocolRejected};
  Result<std::vector<Option>> own = Options(lcp_.Data);
  Result<std::vector<Option>> received = Options(p.Data);
  if (!own.ok() || !received.ok() || received->empty()) return {{}, kErrProtocolRejected};

  // A peer that will not do MS-CHAPv2 (or names options never offered) is refused.
  for (const Option& o : *received) {
    // This check runs over the whole list before anything is changed, and reports an
    // authentication error rather than a protocol error.
    if (!HasType(*own, o.Type) || o.Type == kLCPOptionAuthProtocol) return {{}, kErrAuthenticationFailed};
  }
  std::vector<Option> next = *own;
  for (const Option& o : *received) {
    auto mine = std::find_if(next.begin(), next.end(), [&](const Option& x) { return x.Type == o.Type; });
    if (mine == next.end()) return {{}, kErrProtocolRejected};  // the same option twice in effect
    if (p.Code == kConfigureReject) {
      // A Reject must quote the option with the value that was sent. If MRU 4087 was offered, a
      // Reject of MRU 1000 is refused.
      if (!(*mine == o)) return {{}, kErrProtocolRejected};
      next.erase(mine);
      continue;
    }
    if (o.Type != kLCPOptionMRU || o.Value.size() != 2) return {{}, kErrProtocolRejected};
    uint16_t mru = ReadBe16(o.Value);
    // The MRU can only go down. From 4087 a Nak to 1400 is taken and one to 5000 refused; after
    // that, 1400 is the upper limit.
    if (mru < kMinMRU || mru > config_.MRU) return {{}, kErrProtocolRejected};
    config_.MRU = mru;
    mine->Value = Be16(mru);
  }
  // The new request needs a new identifier, so that late answers to the old one no longer match.
  // The retry count and send time start again with it.
  lcp_ = Packet{kConfigureRequest, NextID(), EncodeOptions(next)};
  local_lcp_ = false;
  retries_ = 0;
  last_send_ = now_();
  return {{MakeFrame(kProtoLCP, lcp_)}, Error()};
}

}  // namespace velora::ternwick::ppp
