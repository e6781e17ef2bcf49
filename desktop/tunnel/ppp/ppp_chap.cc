// PPPManager: MS-CHAPv2 authentication (client side) and the SSTP crypto binding that
// follows it. The MS-CHAPv2, key-derivation and binding primitives are the shared ones.
//
// Two departures from a naive client, both needed against real authenticators:
// - the ChallengeHash is computed over the user name without its "DOMAIN\" prefix (the
//   primitives strip it), while the Response's Name field carries the whole name;
// - a Challenge repeated with the same identifier and value (the server retransmits
//   while our Response is on its way) gets the identical Response again, because the
//   server accepts only the Response to its first Challenge.
#include "desktop/tunnel/ppp/ppp_manager.h"
#include "internal/vpncore/crypto_binding.h"
#include "internal/vpncore/mppe_keys.h"
#include "internal/vpncore/mschapv2.h"
#include "internal/vpncore/secure_bytes.h"

namespace velora {

namespace {
constexpr uint8_t kSHA256Protocol = 0x02;
}  // namespace

void PPPManager::WipeAuthSecretsLocked() {
  vpncore::Wipe(auth_challenge_);
  vpncore::Wipe(peer_challenge_);
  vpncore::Wipe(nt_response_);
  vpncore::Wipe(last_response_data_);
  last_response_data_.clear();
  if (nt_hash_) vpncore::Wipe(*nt_hash_);
  nt_hash_.reset();
  if (hlak_) vpncore::Wipe(*hlak_);
  hlak_.reset();
}

Error PPPManager::HandleCHAPPacket(const PPPPacket& p) {
  PPPState auth_state;
  {
    std::lock_guard l(state_mu_);
    if (lcp_state_ != PPPState::kOpened || auth_protocol_ != wirenumbers::kProtoCHAP) {
      return Error::New("CHAP packet before CHAP was negotiated");
    }
    auth_state = auth_state_;
  }
  if (p.Length != p.Data.size() + 4) return Error::New("malformed CHAP packet length");
  switch (p.Code) {
    case 1: {  // Challenge
      if (auth_state == PPPState::kOpened) {
        return Error::New("CHAP reauthentication requires a new PPP session");
      }
      if (Error e = HandleCHAPChallenge(p); e) return e;
      std::lock_guard l(state_mu_);
      auth_challenge_id_ = p.ID;
      auth_response_sent_ = true;
      return Error();
    }
    case 3:
    case 4:
      return HandleCHAPResult(p);
    default:
      return Error();
  }
}

Error PPPManager::HandleCHAPChallenge(const PPPPacket& p) {
  if (p.Data.empty()) return Error::New(Sprintf(host_->Translate("ppp.chap_challenge_insufficient_data")));
  if (p.Data[0] != 16 || p.Data.size() < 17) {
    return Error::New(Sprintf(host_->Translate("ppp.chap_challenge_format_error")));
  }
  std::array<uint8_t, 16> challenge;
  std::copy(p.Data.begin() + 1, p.Data.begin() + 17, challenge.begin());
  Log(PPPLogLevel::kDebug, "<<< CHAP Challenge: name=%s, challenge_len=%d",
      std::string(p.Data.begin() + 17, p.Data.end()), 16);

  std::vector<uint8_t> data;
  {
    std::lock_guard l(state_mu_);
    if (auth_response_sent_ && p.ID == auth_challenge_id_ && challenge == auth_challenge_ &&
        !last_response_data_.empty()) {
      data = last_response_data_;  // a retransmitted Challenge: answer exactly as before
    } else if (!nt_hash_) {
      Result<vpncore::NtHash> hash = vpncore::NtPasswordHash(password_);
      if (!hash.ok()) return Errorf("compute NT password hash: %w", hash.error());
      nt_hash_ = *hash;
    }
  }
  if (data.empty()) {
    std::array<uint8_t, 16> peer{};
    if (Error e = random_(peer); e) return Errorf("draw MS-CHAPv2 peer challenge: %w", e);
    std::array<uint8_t, 16> hash;
    {
      std::lock_guard l(state_mu_);
      hash = *nt_hash_;
    }
    Result<vpncore::NtResponseBytes> nt = vpncore::GenerateNTResponse(challenge, peer, username_, hash);
    vpncore::Wipe(hash);
    if (!nt.ok()) return Errorf("build MS-CHAPv2 response: %w", nt.error());
    data.reserve(1 + 49 + username_.size());
    data.push_back(49);
    data.insert(data.end(), peer.begin(), peer.end());
    data.insert(data.end(), 8, 0);
    data.insert(data.end(), nt->begin(), nt->end());
    data.push_back(0);  // flags
    data.insert(data.end(), username_.begin(), username_.end());
    Log(PPPLogLevel::kDebug, "MS-CHAPv2 Response generated: %d bytes", 49);
    std::lock_guard l(state_mu_);
    auth_challenge_ = challenge;
    peer_challenge_ = peer;
    nt_response_ = *nt;
    last_response_data_ = data;
  }
  Log(PPPLogLevel::kDebug, ">>> 发送 CHAP Response");
  Error err = SendPPPPacket(wirenumbers::kProtoCHAP, 2, p.ID, data);
  vpncore::Wipe(data);
  return err;
}

Error PPPManager::HandleCHAPResult(const PPPPacket& p) {
  std::lock_guard l(state_mu_);
  if (!auth_response_sent_ || p.ID != auth_challenge_id_) {
    return Error::New("CHAP result does not match the authentication challenge");
  }
  // The server answers a repeated Response with its Success again: already done.
  if (auth_state_ == PPPState::kOpened && p.Code == 3) return Error();
  if (p.Code == 4 || !nt_hash_) return kErrCHAPAuthenticationFailed;
  const std::string message(p.Data.begin(), p.Data.end());
  if (!vpncore::CheckAuthenticatorResponse(message, *nt_hash_, nt_response_, peer_challenge_, auth_challenge_,
                                           username_)) {
    return kErrCHAPAuthenticationFailed;
  }
  Result<vpncore::HlakBytes> hlak = vpncore::HLAK(*nt_hash_, nt_response_);
  if (!hlak.ok()) return Errorf("derive crypto binding key: %w", hlak.error());
  hlak_ = *hlak;
  vpncore::Wipe(*hlak);
  vpncore::Wipe(*nt_hash_);
  nt_hash_.reset();
  auth_state_ = PPPState::kOpened;
  SetPhase(PPPPhase::kNetwork);
  PostStage(&PPPManager::auth_completed_);
  return Error();
}

Error PPPManager::SendCryptoBinding() {
  const std::optional<CryptoBindingRequest> request = host_->BindingRequest();
  if (!request) return Error::New("SSTP server sent no crypto binding request");
  if (!(request->hash_protocol_bitmask & kSHA256Protocol)) {
    return Errorf("SSTP server offers no SHA-256 crypto binding (hash protocol bitmask 0x%02X); "
                  "only SHA-256 is supported",
                  request->hash_protocol_bitmask);
  }
  // Without authentication there is no key: the binding runs over an all-zero HLAK.
  std::array<uint8_t, 32> hlak{};
  {
    std::lock_guard l(state_mu_);
    if (hlak_) {
      hlak = *hlak_;
      vpncore::Wipe(*hlak_);
      hlak_.reset();
    }
  }
  const std::array<uint8_t, 32> certificate_hash = host_->ServerCertificateSHA256();
  Result<vpncore::CallConnectedBytes> message = vpncore::BuildCallConnected(request->nonce, certificate_hash, hlak);
  vpncore::Wipe(hlak);
  if (!message.ok()) return Errorf("build SSTP crypto binding: %w", message.error());
  Error err = host_->SendCallConnected(WriteContext(), *message);
  if (err) return Errorf("send SSTP Call-Connected: %w", err);
  return Error();
}

}  // namespace velora
