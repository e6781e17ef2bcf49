// MS-CHAPv2 of the exit's PPP session: checks the client's Response against the stored
// verifier and answers Success (with the authenticator response) or Failure.
#include <algorithm>

#include "internal/vpncore/secure_bytes.h"
#include "ternwick/internal/ppp/errors.h"
#include "ternwick/internal/ppp/session.h"
#include "ternwick/internal/ppp/session_options.h"

namespace velora::ternwick::ppp {
namespace {

// Checks a CHAP Response in stages: session state and identifier, then the layout of the value and
// the name, then the NT response against hash_. Success stores the HLAK, the whole Response and
// the message sent back, so an identical Response that arrives later gets the same Success without
// a second check. The hex helper only serves the failure message, which repeats the challenge.
constexpr size_t kValueSize = 49;

std::string LowerHex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

}  // namespace

Output Session::HandleCHAP(const Packet& p) {
  if (!LCPOpen() || !challenge_ || p.Code != kChapResponse || p.ID != chap_id_) {
    return {{}, kErrAuthenticationFailed};
  }
  Bytes whole = p.ToBytes();
  if (authenticated_) {
    bool repeat = vpncore::ConstantTimeEqual(whole, chap_response_);
    vpncore::Wipe(whole);
    if (!repeat) return {{}, kErrAuthenticationFailed};
    return {{MakeFrame(kProtoCHAP, Packet{kChapSuccess, p.ID, Bytes(chap_success_.begin(), chap_success_.end())})},
            Error()};
  }

  const Bytes& d = p.Data;
  // The size test has to come first, because the later ones read up to d[49]. Byte 0 holds the
  // length 49, 1 to 16 the peer challenge, 17 to 24 zeros, 25 to 48 the NT response, 49 the flags,
  // and the name starts at 50.
  bool well_formed = d.size() >= 1 + kValueSize && d[0] == kValueSize &&
                     std::all_of(d.begin() + 17, d.begin() + 25, [](uint8_t b) { return b == 0; }) && d[49] == 0;
  std::span<const uint8_t> peer_challenge, nt_response;
  if (well_formed) {
    peer_challenge = std::span(d).subspan(1, 16);
    nt_response = std::span(d).subspan(25, 24);
    std::string_view name(reinterpret_cast<const char*>(d.data()) + 50, d.size() - 50);
    well_formed = name == config_.Username;
  }
  if (!well_formed || !Verify(peer_challenge, *challenge_, nt_response, hash_, config_.Username)) {
    vpncore::Wipe(whole);
    std::string message = "E=691 R=0 C=" + LowerHex(*challenge_) + " V=3 M=Authentication failed";
    return {{MakeFrame(kProtoCHAP, Packet{kChapFailure, p.ID, Bytes(message.begin(), message.end())})},
            kErrAuthenticationFailed};
  }

  // Both derivations come before the first change of session state, so an error in either leaves
  // the session unauthenticated.
  Result<std::string> success = AuthenticatorResponse(peer_challenge, *challenge_, nt_response, hash_, config_.Username);
  if (!success.ok()) return {{}, success.error()};
  Result<HlakBytes> hlak = HLAK(nt_response, hash_);
  if (!hlak.ok()) return {{}, hlak.error()};
  hlak_ = *hlak;
  vpncore::Wipe(*hlak);
  authenticated_ = true;
  chap_response_ = std::move(whole);
  chap_success_ = *success;
  retries_ = 0;
  return {{MakeFrame(kProtoCHAP, Packet{kChapSuccess, p.ID, Bytes(success->begin(), success->end())})}, Error()};
}

}  // namespace velora::ternwick::ppp
