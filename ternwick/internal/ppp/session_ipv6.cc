// IPv6CP of the exit's PPP session with fixed interface identifiers, and the router
// advertisements that follow once it is open.
#include "ternwick/internal/ppp/errors.h"
#include "ternwick/internal/ppp/router_advertisement.h"
#include "ternwick/internal/ppp/session.h"
#include "ternwick/internal/ppp/session_options.h"

namespace velora::ternwick::ppp {
namespace {

// Negotiates IPv6CP with a fixed identifier for each side and advertises the router once it is
// open. The exit sends its own request only along with an answer to the client's, and both v6_ack_
// and v6_peer_ are needed to open. IPv6Control emits the first advertisement itself; later ones
// come from RefreshRouter. Both use last_advertisement_, which IPv6Control clears when it finds
// IPv6CP not open.
constexpr auto kAdvertisementInterval = std::chrono::seconds(300);
constexpr auto kSolicitedInterval = std::chrono::seconds(3);

Bytes InterfaceIDOption(const InterfaceID& id) {
  return EncodeOptions({Option{kIPv6CPOptionInterfaceID, Bytes(id.begin(), id.end())}});
}

}  // namespace

bool Session::IPv6Opened() const { return config_.EnableIPv6 && v6_ack_ && v6_peer_ && !terminated_; }

Frame Session::RouterAdvertisement() const { return Frame{kProtoIPv6, BuildRouterAdvertisement(config_.DNS)}; }

Output Session::IPv6Control(const Packet& p) {
  // 1280 bytes is the smallest MTU that IPv6 allows on a link.
  if (!authenticated_ || !LCPOpen() || PeerMRU() < 1280) return {{}, kErrProtocolRejected};
  const Bytes own_option = InterfaceIDOption(ExitInterfaceID());
  const Bytes peer_option = InterfaceIDOption(ClientInterfaceID(config_.ClientIP.v4()));
  Output out;
  switch (p.Code) {
    case kConfigureRequest: {
      Result<std::vector<Option>> options = Options(p.Data);
      if (!options.ok()) return {{}, options.error()};
      std::vector<Option> rejected;
      for (const Option& o : *options) {
        if (o.Type != kIPv6CPOptionInterfaceID || o.Value.size() != 8) rejected.push_back(o);
      }
      v6_peer_ = false;
      if (!rejected.empty()) {
        out.frames.push_back(MakeFrame(kProtoIPv6CP, Packet{kConfigureReject, p.ID, EncodeOptions(rejected)}));
      } else if (p.Data == peer_option) {
        out.frames.push_back(MakeFrame(kProtoIPv6CP, Packet{kConfigureAck, p.ID, p.Data}));
        v6_peer_ = true;
      } else {
        // An empty request ends here too, since its data differs from peer_option, and the Nak
        // tells the client its identifier.
        out.frames.push_back(MakeFrame(kProtoIPv6CP, Packet{kConfigureNak, p.ID, peer_option}));
      }
      if (!v6_ack_) {
        // Zero means that no request is pending. Until it is acknowledged, a pending one is
        // repeated under the same identifier, so a late Ack still matches.
        if (v6_request_ == 0) v6_request_ = NextID();
        out.frames.push_back(MakeFrame(kProtoIPv6CP, Packet{kConfigureRequest, v6_request_, own_option}));
      }
      break;
    }
    case kConfigureAck:
      if (v6_request_ != 0 && p.ID == v6_request_ && p.Data == own_option) v6_ack_ = true;
      break;
    case kConfigureNak:
    case kConfigureReject:
      if (v6_request_ != 0 && p.ID == v6_request_) {
        v6_ack_ = false;
        // No new request is sent here; the client's next Configure-Request brings one out with a
        // fresh identifier.
        v6_request_ = 0;
      }
      break;
    case kTerminateRequest:
      v6_ack_ = v6_peer_ = false;
      v6_request_ = 0;
      last_advertisement_.reset();
      return {{MakeFrame(kProtoIPv6CP, Packet{kTerminateAck, p.ID, {}})}, Error()};
    default:
      break;
  }
  if (IPv6Opened()) {
    if (!last_advertisement_) {
      out.frames.push_back(RouterAdvertisement());
      last_advertisement_ = now_();
    }
  } else {
    last_advertisement_.reset();
  }
  return out;
}

std::optional<Frame> Session::RefreshRouter(TimePoint now, std::optional<std::span<const uint8_t>> solicitation) {
  if (!IPv6Opened()) return std::nullopt;
  std::chrono::seconds interval = kAdvertisementInterval;
  if (solicitation) {
    if (!IsValidRouterSolicitation(*solicitation)) return std::nullopt;
    interval = kSolicitedInterval;
  }
  // Periodic and solicited advertisements share one time stamp: after one at 300 s, a solicitation
  // at 302 s gets nothing and one at 303 s is answered.
  if (last_advertisement_ && now - *last_advertisement_ < interval) return std::nullopt;
  last_advertisement_ = now;
  return RouterAdvertisement();
}

}  // namespace velora::ternwick::ppp
