// The boundary between the SSTP channel and the PPP engine that rides on it.
//
// `PppLink` is what the client asks of PPP; `SstpChannel` is what PPP may use of the
// client. The PPP engine is built elsewhere and wired in through a `PppLinkFactory`;
// until then `NewInertPppLink` stands in.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "desktop/tunnel/conn_session.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

// A failed CHAP authentication; the PPP engine returns an error that has it as a cause.
inline const Error kErrChapAuthFailed = Error::New("CHAP authentication failed");

// What the crypto binding of the Call-Connected message is computed from.
struct SstpCryptoBindingInputs {
  bool requested = false;             // the Call-Connect-Ack carried a Crypto Binding Request
  uint8_t hash_protocol_bitmask = 0;  // from that request (0x02: SHA-256)
  std::array<uint8_t, 32> nonce{};    // from that request
  std::array<uint8_t, 32> server_certificate_sha256{};  // of the certificate seen in TLS
};

// Services of the SSTP channel to PPP. Every call is thread-safe.
class SstpChannel {
 public:
  virtual ~SstpChannel() = default;
  // Writes one PPP frame as an SSTP data packet under the send lock, only while
  // `session` is current (else "connection is closing"). `ctx` bounds the write: its
  // deadline is the write deadline and its end breaks a blocked write (null: unbounded).
  virtual Error SendPppFrame(const SstpConnSession& session, std::span<const uint8_t> frame, const Ctx& ctx) = 0;
  // Writes the 112-byte Call-Connected message (with its crypto binding) on `session`,
  // bounded by `ctx` as above; sent by PPP once authentication has succeeded.
  virtual Error SendCallConnected(const SstpConnSession& session, std::span<const uint8_t> message,
                                  const Ctx& ctx) = 0;
  // The binding inputs kept for `session` (requested=false when it is not current).
  virtual SstpCryptoBindingInputs CryptoBindingInputs(const SstpConnSession& session) const = 0;
  // Breaks `session` at the TCP level (its reader stops when it is current).
  virtual void CloseSessionIO(const SstpConnSession& session) = 0;
};

// Addresses negotiated by IPCP/IPv6CP.
struct PppAddresses {
  std::string local_ipv4;
  std::string peer_ipv4;
  std::vector<std::string> dns;
  std::string local_ipv6;
  int mtu = 0;
};

// What PPP needs to know about the connection it starts on.
struct PppStartParams {
  SstpConnSession session;
  bool ipv6_enabled = false;
  Ctx session_done;  // ends with the managed session of this connection
};

// The PPP engine of one connection. Prepare/StartNegotiation run on the client's set-up
// worker; HandleFrame on the message loop; Stop from the teardown. Thread-safe.
class PppLink {
 public:
  virtual ~PppLink() = default;
  virtual void Prepare(const PppStartParams& params) = 0;
  // Blocks until PPP is up (success) or has failed.
  virtual Error StartNegotiation(const Ctx& ctx) = 0;
  // One PPP frame received on `session`.
  virtual Error HandleFrame(const SstpConnSession& session, std::span<const uint8_t> frame) = 0;
  // The data-phase way for a batch of received frames, on the frame reader's task: takes
  // the leading frames that carry an IP packet for the adapter, handled exactly as
  // HandleFrame would, and returns how many it took; the rest go to HandleFrame. A
  // failure of a frame it took goes to `err` (that frame counts as taken).
  virtual size_t DeliverIPFrames(const SstpConnSession& session, std::span<const std::span<const uint8_t>> frames,
                                 Error* err) {
    (void)session, (void)frames, (void)err;
    return 0;
  }
  virtual void Stop() = 0;
  virtual bool Stopped() const = 0;
  virtual PppAddresses Addresses() const = 0;
};

// Makes the PPP engine for the next connection (the teardown replaces the old one).
using PppLinkFactory = std::function<std::shared_ptr<PppLink>(SstpChannel* channel)>;

// Inert: no PPP engine is wired in; negotiation fails with "PPP engine is not available"
// and received frames are dropped.
std::shared_ptr<PppLink> NewInertPppLink();

}  // namespace velora
