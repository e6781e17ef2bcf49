// PPPManager: the client side of PPP for one SSTP session.
//
// Negotiates, in order, LCP, MS-CHAPv2 when the server asks for it, the SSTP crypto
// binding (the Call-Connected message keyed from the authentication), IPCP and, when the
// session enabled IPv6, IPv6CP with the server's router advertisement. It owns the PPP
// control state, a bounded queue of received control packets with the task that works
// it, its own outbound control packets and the negotiated addresses and DNS servers.
//
// It knows nothing of TLS, the adapter or the logger: everything goes through the
// PPPHost it is given (not owned; must outlive the manager). One manager serves one
// session and is never started twice.
//
// Threads: StartPPPNegotiation blocks on the caller's task; the processing loop runs on
// a task of its own; Enqueue* are called by the demultiplexer on the SSTP message loop;
// the getters and Stop may be called from any thread. The owner stops the manager and
// waits for StartPPPNegotiation to return before destroying it.
//
// Secrets: the password lives as long as the manager (wiped at destruction); the NT hash
// and the binding key only until the Call-Connected is built; the MS-CHAPv2 exchange
// values until Stop.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tunnel/ppp/ipcp_options.h"
#include "desktop/tunnel/ppp/ppp_host.h"
#include "desktop/tunnel/ppp/ppp_packet.h"
#include "internal/ipv6ppp/client.h"
#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/format.h"

namespace velora {

// PPP phases; the numbers appear in log lines (there is no phase 4).
enum class PPPPhase : int { kDead = 0, kEstablish = 1, kAuthenticate = 2, kNetwork = 3, kOpened = 5 };

// RFC 1661 automaton state numbers, used as bookkeeping of which side was acknowledged.
enum class PPPState : int {
  kInitial = 0, kStarting = 1, kClosed = 2, kStopped = 3, kClosing = 4,
  kStopping = 5, kReqSent = 6, kAckRcvd = 7, kAckSent = 8, kOpened = 9,
};

// The error kind of a refused MS-CHAPv2 authentication ("CHAP authentication failed");
// callers find it through any wrapping with Is().
extern const Error kErrCHAPAuthenticationFailed;

class PPPManager {
 public:
  using RandomSource = ipv6ppp::RandomSource;

  PPPManager(PPPHost* host, PPPSettings settings, RandomSource random = ipv6ppp::SystemRandom);
  ~PPPManager();  // stops the manager and joins its tasks
  PPPManager(const PPPManager&) = delete;
  PPPManager& operator=(const PPPManager&) = delete;

  // Set by the starter before StartPPPNegotiation: run IPv6CP on this session.
  void SetIPv6Enabled(bool enabled) { ipv6_enabled_ = enabled; }
  bool ipv6_enabled() const { return ipv6_enabled_; }

  // Blocks until PPP is up (success) or has failed; on failure the manager is stopped.
  Error StartPPPNegotiation();
  // Safe before start, twice, and from any thread.
  void Stop();

  std::optional<IPv4Bytes> GetLocalIP() const;
  std::optional<IPv4Bytes> GetRemoteIP() const;
  // IPv4 DNS servers of IPCP, then the IPv6 ones of the last accepted advertisement.
  std::vector<std::string> GetDNSServers() const;
  // The client's and the server's IPv6 tunnel addresses, once known.
  std::optional<ipv6ppp::RouterAddresses> GetIPv6Addresses() const;
  bool IPv6Ready() const { return ipv6_ready_.load(); }

  bool IsNegotiationComplete() const { return phase() == PPPPhase::kOpened; }
  void SetNegotiationCompleteCallback(std::function<void()> callback);
  PPPState GetAuthState() const;
  void SetAuthState(PPPState state);

  PPPPhase phase() const { return phase_.load(); }
  bool IsStopped() const;

  // Demultiplexer side. Queues a control packet without waiting; false when full.
  bool TryEnqueue(PPPPacket packet);
  // Queues a router advertisement, waiting for room until the manager stops or the
  // session ends; false when it gave up.
  bool EnqueueWaiting(PPPPacket packet);
  // Next identifier of the shared counter (IPCP requests, Protocol-Rejects).
  uint8_t NextMessageID();
  // The largest information field the peer takes: the Maximum-Receive-Unit of its
  // acknowledged LCP request, 1500 when it named none.
  uint16_t PeerMRU() const;

  static constexpr size_t kQueueCapacity = 10;

 private:
  friend struct PPPManagerFuzzAccess;  // drives the handlers on one thread when fuzzing

  // Negotiation driver.
  Clock::duration StageTimeout() const;
  void ResetStageDeadlineLocked();
  Error WaitForStage(const char* stage, bool PPPManager::*completed);
  void PostStage(bool PPPManager::*completed);
  void ClearStage(bool PPPManager::*completed);
  void PostError(const Error& err);
  Error SendCryptoBinding();

  // Processing loop and dispatch.
  void ProcessingLoop();
  Error HandlePPPPacket(const PPPPacket& packet);

  // Send path.
  Error SendPPPPacket(uint16_t protocol, uint8_t code, uint8_t id, std::span<const uint8_t> data);
  Error SendSessionData(std::span<const uint8_t> frame);
  Ctx WriteContext();

  // LCP.
  Error SendInitialLCPRequest();
  Error HandleLCPPacket(const PPPPacket& packet);
  Error HandleLCPEchoRequest(const PPPPacket& packet);
  void MaybeCompleteLCPLocked();

  // CHAP (MS-CHAPv2).
  Error HandleCHAPPacket(const PPPPacket& packet);
  Error HandleCHAPChallenge(const PPPPacket& packet);
  Error HandleCHAPResult(const PPPPacket& packet);
  void WipeAuthSecretsLocked();

  // IPCP.
  Error SendIPCPRequestOptionsAfter(std::span<const uint8_t> options, std::optional<uint64_t> serial);
  Error HandleIPCPPacket(const PPPPacket& packet);
  Error HandleIPCPConfigureRequest(const PPPPacket& packet);
  Error HandleIPCPConfigureAck(const PPPPacket& packet);
  Error HandleIPCPConfigureNak(const PPPPacket& packet);
  Error HandleIPCPConfigureReject(const PPPPacket& packet);
  void CompleteIPCPLocked();
  void ResetIPCPLocked();
  void RefreshIPCPStateLocked();

  // IPv6CP and router advertisements.
  Error StartIPv6CP();
  Error HandleIPv6CPPacket(const PPPPacket& packet);
  Error HandleRouterAdvertisement(const PPPPacket& packet);
  ipv6ppp::SendFunc IPv6CPSender();

  // Logging through the host.
  template <class... Args>
  void Log(PPPLogLevel level, std::string_view format, const Args&... args) {
    if (!host_->LogEnabled(level)) return;
    host_->Log(level, "PPP", Sprintf(format, args...));
  }
  template <class... Args>
  void LogKey(PPPLogLevel level, std::string_view key, const Args&... args) {
    if (!host_->LogEnabled(level)) return;
    host_->Log(level, "PPP", Sprintf(host_->Translate(key), args...));
  }
  void SetPhase(PPPPhase p) { phase_.store(p); }

  PPPHost* host_;
  RandomSource random_;
  std::string username_;
  std::string password_;
  std::chrono::seconds timeout_;
  std::atomic<bool> ipv6_enabled_{false};
  std::atomic<PPPPhase> phase_{PPPPhase::kDead};

  // Done once the manager stops or its session ends: the stop signal of every wait.
  Ctx run_ctx_;
  uint64_t run_ctx_wake_ = 0;
  Ctx session_ctx_;
  uint64_t session_link_ = 0;

  // Stage signals and the first fatal error; guarded by signal_mu_.
  mutable std::mutex signal_mu_;
  std::condition_variable signal_cv_;
  bool lcp_completed_ = false;
  bool auth_completed_ = false;
  bool ipcp_completed_ = false;
  bool ipv6_completed_ = false;
  Error negotiation_err_;

  // Received control packets; guarded by queue_mu_.
  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<PPPPacket> queue_;

  // Processing loop.
  std::once_flag loop_once_;
  std::thread loop_thread_;
  std::mutex done_mu_;
  std::condition_variable done_cv_;
  bool loop_done_ = false;

  std::mutex message_id_mu_;
  uint8_t message_id_ = 100;

  // Control state; guarded by state_mu_ (taken before signal_mu_, never across a send).
  mutable std::mutex state_mu_;
  Clock::time_point stage_deadline_{};
  bool started_ = false;
  bool stopped_ = false;
  uint16_t mru_ = 1500;
  uint16_t peer_mru_ = 1500;
  uint32_t magic_number_ = 0;
  PPPState lcp_state_ = PPPState::kInitial;
  PPPState auth_state_ = PPPState::kInitial;
  PPPState ipcp_state_ = PPPState::kInitial;
  uint16_t auth_protocol_ = 0;
  bool client_config_acked_ = false;
  bool server_config_acked_ = false;
  uint8_t last_request_id_ = 0;
  std::vector<uint8_t> last_lcp_options_;

  // MS-CHAPv2 exchange, kept for the Success check, the repeated Challenge and the binding.
  uint8_t auth_challenge_id_ = 0;
  bool auth_response_sent_ = false;
  std::array<uint8_t, 16> auth_challenge_{};
  std::array<uint8_t, 16> peer_challenge_{};
  std::array<uint8_t, 24> nt_response_{};
  std::vector<uint8_t> last_response_data_;
  std::optional<std::array<uint8_t, 16>> nt_hash_;
  std::optional<std::array<uint8_t, 32>> hlak_;

  // IPCP.
  bool negotiation_complete_ = false;
  bool client_ipcp_config_acked_ = false;
  bool server_ipcp_config_acked_ = false;
  uint8_t last_ipcp_request_id_ = 0;
  std::vector<uint8_t> last_ipcp_request_options_;
  bool ipcp_request_outstanding_ = false;
  uint64_t ipcp_request_serial_ = 0;
  uint64_t ipcp_generation_ = 0;
  uint8_t last_peer_ipcp_request_id_ = 0;
  std::vector<uint8_t> last_peer_ipcp_options_;
  bool has_peer_ipcp_request_ = false;
  std::optional<IPv4Bytes> local_ip_, remote_ip_, primary_dns_, secondary_dns_;
  std::function<void()> on_negotiation_complete_;
  std::vector<std::thread> callback_threads_;
  std::mutex ipcp_send_mu_;

  // IPv6; ipv6_mu_ is held across every use of ipv6_, sends included.
  mutable std::mutex ipv6_mu_;
  ipv6ppp::Client ipv6_;
  std::optional<ipv6ppp::RouterAddresses> ipv6_addresses_;
  std::atomic<bool> ipv6_ready_{false};
};

}  // namespace velora
