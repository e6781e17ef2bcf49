// TestPeer: an SSTP server for tests and the demo, the far end of a tunnel.
//
// A TLS listener that serves one session at a time in the exit's order: the HTTP switch,
// the Call-Connect-Request answered with a Call-Connect-Ack carrying a fresh nonce, LCP
// and MS-CHAPv2 with the exit's authenticator session, the crypto binding verified from
// the Call-Connected before IPCP starts, then forwarding: the client's IP packets go into
// the peer's own TUN device, and what the TUN gives back leaves as SSTP data. Echo
// requests are answered; Call-Disconnect is acknowledged and ends the session.
//
// Test infrastructure, not a product feature. The listener, the TUN and every thread
// belong to the network namespace of the thread that calls Start. Thread-safe.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora::testpeer {

struct TestPeerOptions {
  std::string cert_file;  // server certificate chain (PEM); its leaf is bound by the client
  std::string key_file;
  std::string listen_address = "127.0.0.1";
  int port = 0;  // 0: any free port
  std::string username;
  std::string password;
  std::string client_ip = "10.0.0.2";  // assigned by IPCP
  std::string server_ip = "10.0.0.1";  // the peer's side of the link
  std::string dns = "10.0.0.53";
  // The peer's TUN device; empty: IP packets are counted and dropped (no TUN).
  std::string tun_name;
  int mtu = 1400;
  // Offer IPv6 in the HTTP switch; when the client asks for it, run IPv6CP and the router
  // advertisement (prefix fdab:739c:8061::/64) and forward IPv6 too.
  bool ipv6 = false;
};

// What the last session reached.
struct TestPeerStatus {
  int sessions = 0;          // sessions accepted so far
  bool authenticated = false;
  bool bound = false;        // the crypto binding was verified
  bool forwarding = false;   // IPCP opened (and the TUN is up when one is configured)
  bool ipv6 = false;         // IPv6CP opened and the router advertisement sent
  bool ended = false;        // the last session is over
  uint64_t packets_in = 0;   // IP packets received from the client
  std::string error;         // why the last session ended early, if it did
  std::string route_binding;  // the session's TLS exporter value (route-sync binding)
  std::string gateway_binding;  // the same for the gateway heartbeat
};

class TestPeer {
 public:
  static Result<std::unique_ptr<TestPeer>> Start(TestPeerOptions options);
  ~TestPeer();  // Stop
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  int port() const { return port_; }
  // SHA-256 of the leaf certificate's DER form.
  const std::array<uint8_t, 32>& certificate_sha256() const { return cert_sha256_; }
  TestPeerStatus status() const;
  // Waits until `pred` holds for the status or the timeout passes.
  bool WaitFor(const std::function<bool(const TestPeerStatus&)>& pred, std::chrono::milliseconds timeout) const;
  // Ends the session and the listener; joins every thread.
  void Stop();

 private:
  class Session;
  explicit TestPeer(TestPeerOptions options) : options_(std::move(options)) {}
  void AcceptLoop();
  // Runs one accepted session to its end and records how it ended.
  void Serve(std::shared_ptr<Session> session);
  void Update(const std::function<void(TestPeerStatus&)>& change);

  const TestPeerOptions options_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::array<uint8_t, 32> cert_sha256_{};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TestPeerStatus status_;
  std::atomic<uint64_t> packets_in_{0};  // of status_, kept apart: counted per packet
  std::shared_ptr<Session> current_;
};

}  // namespace velora::testpeer
