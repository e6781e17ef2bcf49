// The exit's PPP session with one remote client, as the authenticating side: LCP,
// MS-CHAPv2 against the account's stored verifier, IPCP address and DNS assignment, and
// optionally IPv6CP with router advertisements. A pure state machine: it does no input
// or output itself. The session handler feeds it decoded frames and the clock and sends
// whatever frames it returns (encoded with Encode, always uncompressed).
//
// Every error is final for the session: the handler sends the frames that came with it
// (a CHAP Failure) and ends the session. Secrets (the NT hash, the challenge, the
// accepted Response, the Success message, the HLAK) are wiped by Close and by the
// destructor; TakeHLAK hands the HLAK out once.
//
// Not thread-safe: owned by the session handler's thread, the only caller.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"
#include "ternwick/internal/ppp/frame.h"
#include "ternwick/internal/ppp/ip_address.h"
#include "ternwick/internal/ppp/mschapv2.h"

namespace velora::ternwick::ppp {

struct Config {
  bool EnableIPv6 = false;        // IPv6 was agreed in the HTTP switch
  std::string Username;           // the name the client must present
  std::string Verifier;           // "nt-hash:" + 32 hexadecimal digits
  IPAddress ClientIP;             // assigned to the client
  IPAddress ServerIP;             // the exit's side of the link
  std::vector<IPAddress> DNS;     // 1 or 2; IPv4 ones go to IPCP, IPv6 ones to the advertisement
  uint16_t MRU = 0;               // own receive MRU; 0 means 1500
};

// What one call gives: frames to send, and an error that ends the session. Both may be
// present (the CHAP Failure).
struct Output {
  std::vector<Frame> frames;
  Error error;
};

inline constexpr uint16_t kMaxMRU = 4087;

class Session {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using NowFn = std::function<TimePoint()>;

  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The frames to send first: the own LCP Configure-Request.
  std::vector<Frame> Initial();
  // One received frame, decoded by Decode.
  Output Handle(uint16_t protocol, std::span<const uint8_t> payload);
  // Called on every tick of the handler's clock while the session is set up.
  Output Retransmit(TimePoint now);
  // The own IPCP Configure-Request once authenticated (after the crypto binding has
  // been verified); nothing when not due.
  std::vector<Frame> StartIPCP();
  // Zero or one router advertisement: every 300 s, or after a valid router solicitation
  // (`solicitation`, an IPv6 packet from the client) at most every 3 s.
  std::optional<Frame> RefreshRouter(TimePoint now, std::optional<std::span<const uint8_t>> solicitation);
  Frame RouterAdvertisement() const;

  bool Opened() const;
  bool IPv6Opened() const;
  bool Authenticated() const { return authenticated_; }
  bool Terminated() const { return terminated_; }
  // The peer's MRU capped at 4087.
  uint16_t PeerMRU() const;
  uint16_t ReceiveMRU() const { return config_.MRU; }
  // The HLAK once after authentication; nothing afterwards.
  std::optional<HlakBytes> TakeHLAK();
  // Wipes the secrets.
  void Close();

 private:
  friend Result<std::unique_ptr<Session>> NewSession(Config config, NowFn now);
  Session(Config config, NowFn now);

  uint8_t NextID();
  bool LCPOpen() const { return local_lcp_ && peer_lcp_; }
  Packet ChallengePacket() const;

  Output HandleLCP(const Packet& p);
  Output LCPConfigureRequest(const Packet& p);
  Output LCPNakOrReject(const Packet& p);
  Output HandleCHAP(const Packet& p);
  Output HandleIPCP(const Packet& p);
  Output IPCPConfigureRequest(const Packet& p);
  Output IPv6Control(const Packet& p);
  Frame ProtocolReject(uint16_t protocol, std::span<const uint8_t> payload);

  Config config_;
  NowFn now_;
  NtHash hash_{};
  std::array<uint8_t, 4> magic_{};
  uint8_t next_ = 0;
  Packet lcp_;
  Packet ipcp_;  // Code 0: not started
  bool local_lcp_ = false, peer_lcp_ = false;
  bool local_ipcp_ = false, peer_ipcp_ = false;
  Bytes peer_lcp_request_;
  std::optional<Bytes> peer_ipcp_request_;
  std::optional<std::array<uint8_t, 16>> challenge_;
  uint8_t chap_id_ = 0;
  Bytes chap_response_;
  std::string chap_success_;
  std::optional<HlakBytes> hlak_;
  bool authenticated_ = false;
  bool terminated_ = false;
  uint16_t peer_mru_ = 1500;
  int retries_ = 0;
  TimePoint last_send_{};
  bool v6_ack_ = false, v6_peer_ = false;
  uint8_t v6_request_ = 0;
  std::optional<TimePoint> last_advertisement_;
};

// Checks the configuration and draws the magic number; every failure is
// kErrProtocolRejected. `now` is the session's clock (tests pass a fake one).
Result<std::unique_ptr<Session>> NewSession(Config config,
                                            Session::NowFn now = std::chrono::steady_clock::now);

}  // namespace velora::ternwick::ppp
