// Test helpers of the SSTP client: the packets and the session script of the scripted
// server (testsupport/tls_test_server.h), and fakes of PPP and of the network set-up.
//
// Test-only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tunnel/ppp_link.h"
#include "desktop/tunnel/session_hooks.h"
#include "testsupport/tls_test_server.h"

namespace velora::tunneltest {

// The standard reply head: 200 with the identity marker, optionally the IPv6 header.
std::string OkReply(bool ipv6 = false);
// A Call-Connect-Ack with one Crypto Binding Request (bitmask 0x02, the given nonce).
std::vector<uint8_t> CallConnectAck(const std::array<uint8_t, 32>& nonce);
std::vector<uint8_t> ControlPacket(uint16_t type, const std::vector<uint8_t>& payload = {});
std::vector<uint8_t> DataPacket(const std::vector<uint8_t>& payload);

// The common session script: answers the call, then the Call-Connect-Request with an Ack
// (nonce 0x11..), sends one PPP frame (so the fake PPP completes), then answers echoes
// until the stream ends. Records "request:<head>", "connect-request:<hex>", and
// "packet:<type>:<hex>" for every packet after the Call-Connect-Request.
struct SessionScript {
  bool answer_echoes = true;
  bool ipv6 = false;
  // Runs after the Ack and the PPP frame went out; returning false ends the session.
  std::function<bool(ServerConn&)> after_ack;
};
void ServeSession(ScriptedSstpServer& server, ServerConn& conn, const SessionScript& script = {});

// PPP that comes up when the first PPP frame arrives from the server. Once up, its
// data-phase way takes the frames that begin with the IPv4 protocol (00 21).
class FakePpp : public PppLink {
 public:
  // Told "frame:<hex>" for every frame through HandleFrame and "ip:<hex>" for every frame
  // its data-phase way takes; set before the connection starts.
  std::function<void(const std::string&)> on_frame;
  // How long Prepare takes (a slow set-up step between the handshake and the commit).
  std::chrono::milliseconds prepare_delay{0};
  // Runs whenever the addresses are read (the set-up's last step before it reports the
  // session ready); set before the connection starts.
  std::function<void()> on_addresses;

  void Prepare(const PppStartParams& params) override;
  Error StartNegotiation(const Ctx& ctx) override;
  Error HandleFrame(const SstpConnSession& session, std::span<const uint8_t> frame) override;
  size_t DeliverIPFrames(const SstpConnSession& session, std::span<const std::span<const uint8_t>> frames,
                         Error* err) override;
  // Frames taken by each call of the data-phase way.
  std::vector<size_t> ip_batches() const;
  void Stop() override;
  bool Stopped() const override;
  PppAddresses Addresses() const override {
    if (on_addresses) on_addresses();
    return {};
  }
  bool prepared_ipv6() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool got_frame_ = false;
  bool stopped_ = false;
  bool ipv6_ = false;
  std::vector<size_t> ip_batches_;
};

// Statistics that count what they are told.
class CountingStatistics : public TunnelStatistics {
 public:
  void UpdateReceiveStats(size_t packet_length) override { UpdateReceiveStatsBatch(1, packet_length); }
  void UpdateSendStats(size_t packet_length) override { UpdateSendStatsBatch(1, packet_length); }
  void UpdateReceiveStatsBatch(size_t packets, uint64_t bytes) override {
    packets_received += packets;
    bytes_received += bytes;
  }
  void UpdateSendStatsBatch(size_t packets, uint64_t bytes) override {
    packets_sent += packets;
    bytes_sent += bytes;
  }
  void CountDroppedPacket() override { ++packets_dropped; }
  void StartPerformanceMonitor() override {}
  void StopPerformanceMonitor() override {}

  std::atomic<uint64_t> packets_received{0}, bytes_received{0}, packets_sent{0}, bytes_sent{0}, packets_dropped{0};
};

// A network set-up that succeeds and counts its calls.
class FakeNetwork : public TunnelNetwork {
 public:
  void SetResolvedServerIp(const std::string& ip) override;
  Error SetupNetworkConfiguration(PppLink&) override {
    ++setups;
    std::this_thread::sleep_for(setup_delay);
    return setup_error;
  }
  Error RestoreNetworkAfterSetupFailure(const Error&) override {
    if (on_setup_failure) on_setup_failure();
    return Error();
  }
  // Fails while `failing_restores` is above 0 (counting it down); a restore that succeeds
  // leaves nothing held.
  Error RestoreNetworkAfterDisconnect() override {
    ++restores;
    if (failing_restores > 0) {
      --failing_restores;
      return Error::New("routes stuck");
    }
    holds = false;
    return Error();
  }
  bool HoldsSessionState() override { return holds; }
  void ForceRestoreDefaultRoute() override { ++default_route_restores; }
  bool PhysicalNetworkUsable() override { return true; }
  std::string resolved_ip() const;

  std::atomic<int> setups{0};
  std::atomic<int> default_route_restores{0};
  // What a set-up takes and returns; set before the connect.
  std::chrono::milliseconds setup_delay{0};
  Error setup_error;
  // Runs while a failed set-up restores the network (before it reports).
  std::function<void()> on_setup_failure;
  std::atomic<int> restores{0};
  std::atomic<int> failing_restores{0};
  std::atomic<bool> holds{false};

 private:
  mutable std::mutex mu_;
  std::string resolved_;
};

}  // namespace velora::tunneltest
