// Construction, frame dispatch, retransmission and the session's accessors. The
// per-protocol handlers live in session_lcp.cc, session_chap.cc, session_ipcp.cc and
// session_ipv6.cc.
#include "ternwick/internal/ppp/session.h"

#include <algorithm>

#include "internal/vpncore/crypto_primitives.h"
#include "internal/vpncore/secure_bytes.h"
#include "ternwick/internal/ppp/errors.h"
#include "ternwick/internal/ppp/session_options.h"

namespace velora::ternwick::ppp {
namespace {

constexpr auto kRetransmitInterval = std::chrono::seconds(2);
// With no reset in between, the eleventh due retry ends the session, about 22 seconds after the
// first send.
constexpr int kMaxRetransmissions = 10;
constexpr char kChallengeName[] = "Ternwick";

}  // namespace

Session::Session(Config config, NowFn now) : config_(std::move(config)), now_(std::move(now)) {}

Session::~Session() { Close(); }

// The constructor does no checks, so this is the way to a usable session: validate, fill in the
// default MRU, then draw the magic number and prepare the first request.
Result<std::unique_ptr<Session>> NewSession(Config config, Session::NowFn now) {
  Result<NtHash> hash = ParseVerifier(config.Verifier);
  if (!hash.ok() || config.Username.empty() || config.Username.size() > 128) return kErrProtocolRejected;
  if (config.ClientIP.v6 || config.ServerIP.v6 || config.ClientIP == config.ServerIP) return kErrProtocolRejected;
  if (config.DNS.empty() || config.DNS.size() > 2) return kErrProtocolRejected;
  for (const IPAddress& a : config.DNS) {
    // An IPv6 server goes into the advertisement as 16 bare bytes, which have no room for a zone.
    if (a.v6 && (!a.IsGlobalUnicastV6() || !a.zone.empty() || a.IsV4MappedV6())) return kErrProtocolRejected;
  }
  if (config.MRU == 0) config.MRU = 1500;
  // Runs after the default is filled in. The lower bound also keeps MRU - 6 in ProtocolReject from
  // going below zero.
  if (config.MRU < 576 || config.MRU > kMaxMRU) return kErrProtocolRejected;

  std::unique_ptr<Session> s(new Session(std::move(config), std::move(now)));
  s->hash_ = *hash;
  // The session now holds its own copy, so the local one is cleared.
  vpncore::Wipe(*hash);
  if (vpncore::RandomBytes(s->magic_)) return kErrProtocolRejected;
  // The packet is kept whole so that Retransmit repeats it with the same identifier and options.
  s->lcp_ = Packet{kConfigureRequest, s->NextID(),
                   EncodeOptions({
                       Option{kLCPOptionMRU, Be16(s->config_.MRU)},
                       Option{kLCPOptionAuthProtocol, {0xC2, 0x23, 0x81}},
                       Option{kLCPOptionMagic, Bytes(s->magic_.begin(), s->magic_.end())},
                       Option{kLCPOptionPFC, {}},
                       Option{kLCPOptionACFC, {}},
                   })};
  return s;
}

uint8_t Session::NextID() {
  // Identifiers run from 1 to 255 and then start again at 1, so 0 is never handed out.
  next_ = next_ == 255 ? 1 : static_cast<uint8_t>(next_ + 1);
  return next_;
}

std::vector<Frame> Session::Initial() {
  // Starts the interval that Retransmit measures.
  last_send_ = now_();
  return {MakeFrame(kProtoLCP, lcp_)};
}

// Needs challenge_ to be set; both callers see to that. The data is a length byte, 16 challenge
// bytes and the 8-letter name without its terminator, 25 bytes in all.
Packet Session::ChallengePacket() const {
  Bytes data = {16};
  data.insert(data.end(), challenge_->begin(), challenge_->end());
  data.insert(data.end(), kChallengeName, kChallengeName + sizeof(kChallengeName) - 1);
  return Packet{kChapChallenge, chap_id_, std::move(data)};
}

Frame Session::ProtocolReject(uint16_t protocol, std::span<const uint8_t> payload) {
  Bytes data = Be16(protocol);
  // The packet header takes 4 bytes and the protocol number 2, so an MRU of 1500 leaves room for
  // 1494 bytes of the rejected payload.
  size_t keep = std::min<size_t>(payload.size(), config_.MRU - 6);
  data.insert(data.end(), payload.begin(), payload.begin() + keep);
  return MakeFrame(kProtoLCP, Packet{kProtocolReject, NextID(), std::move(data)});
}

Output Session::Handle(uint16_t protocol, std::span<const uint8_t> payload) {
  if (terminated_ || protocol == kProtoIPv4) return {{}, kErrProtocolRejected};
  // IPv6 requires links that carry 1280 bytes, so both directions must reach that. Otherwise
  // IPv6CP is treated like an unknown protocol.
  bool ipv6cp_served =
      protocol == kProtoIPv6CP && config_.EnableIPv6 && PeerMRU() >= 1280 && config_.MRU >= 1280;
  bool control = protocol == kProtoLCP || protocol == kProtoCHAP || protocol == kProtoPAP ||
                 protocol == kProtoIPCP || ipv6cp_served;
  if (!control) {
    // A Protocol-Reject is only sent once LCP is open; before that, an unknown protocol ends the
    // session.
    if (!LCPOpen()) return {{}, kErrProtocolRejected};
    return {{ProtocolReject(protocol, payload)}, Error()};
  }
  Result<Packet> packet = ParsePacket(payload);
  if (!packet.ok()) return {{}, packet.error()};

  Output out;
  switch (protocol) {
    case kProtoLCP: out = HandleLCP(*packet); break;
    case kProtoCHAP: out = HandleCHAP(*packet); break;
    case kProtoPAP: out = {{}, kErrAuthenticationFailed}; break;
    case kProtoIPCP: out = HandleIPCP(*packet); break;
    // Only IPv6CP gets here, as the control test above has turned away the rest.
    default: out = IPv6Control(*packet); break;
  }
  if (out.error) return out;

  // Either side's acknowledgement may be the one that opens LCP, so this is checked after
  // dispatch. The challenge_ test makes sure one challenge is drawn and not replaced by later
  // packets.
  if (LCPOpen() && !authenticated_ && !challenge_) {
    std::array<uint8_t, 16> challenge{};
    if (vpncore::RandomBytes(challenge)) return {std::move(out.frames), kErrProtocolRejected};
    challenge_ = challenge;
    vpncore::Wipe(challenge);
    chap_id_ = NextID();
    // Authentication gets a full count of retries, whatever LCP used up.
    retries_ = 0;
    last_send_ = now_();
    out.frames.push_back(MakeFrame(kProtoCHAP, ChallengePacket()));
  }
  return out;
}

Output Session::Retransmit(TimePoint now) {
  if (Opened() || terminated_ || now - last_send_ < kRetransmitInterval) return {};
  last_send_ = now;
  // The count rises even when nothing below is resent, so waiting for StartIPCP after
  // authentication is limited too.
  if (++retries_ > kMaxRetransmissions) return {{}, kErrProtocolRejected};
  // The stages are tried in the order they are negotiated, and the first unfinished one has its
  // stored request repeated.
  if (!local_lcp_) return {{MakeFrame(kProtoLCP, lcp_)}, Error()};
  if (challenge_ && !authenticated_) return {{MakeFrame(kProtoCHAP, ChallengePacket())}, Error()};
  if (ipcp_.Code != 0 && !local_ipcp_) return {{MakeFrame(kProtoIPCP, ipcp_)}, Error()};
  return {};
}

std::vector<Frame> Session::StartIPCP() {
  // A started IPCP has a nonzero Code, so repeated calls return nothing and do not draw a new
  // identifier.
  if (!authenticated_ || ipcp_.Code != 0) return {};
  auto v4 = config_.ServerIP.v4();
  ipcp_ = Packet{kConfigureRequest, NextID(), EncodeOptions({Option{kIPCPOptionAddress, Bytes(v4.begin(), v4.end())}})};
  retries_ = 0;
  last_send_ = now_();
  return {MakeFrame(kProtoIPCP, ipcp_)};
}

bool Session::Opened() const {
  return authenticated_ && LCPOpen() && local_ipcp_ && peer_ipcp_ && !terminated_;
}

uint16_t Session::PeerMRU() const { return std::min(peer_mru_, kMaxMRU); }

std::optional<HlakBytes> Session::TakeHLAK() {
  // The caller gets a copy and must clear it; the member is wiped before the reset, since a reset
  // alone leaves the bytes in memory.
  std::optional<HlakBytes> out = hlak_;
  if (hlak_) vpncore::Wipe(*hlak_);
  hlak_.reset();
  return out;
}

// May run more than once, as the destructor calls it again after an explicit Close.
void Session::Close() {
  vpncore::Wipe(hash_);
  if (challenge_) vpncore::Wipe(*challenge_);
  vpncore::Wipe(chap_response_);
  vpncore::Wipe(std::span(reinterpret_cast<uint8_t*>(chap_success_.data()), chap_success_.size()));
  if (hlak_) vpncore::Wipe(*hlak_);
  hlak_.reset();
}

}  // namespace velora::ternwick::ppp
