// Test helpers for the tunnel: a throw-away PKI, a scripted SSTP server over real
// loopback TLS, and fakes of PPP and of the network set-up.
//
// Test-only. The server runs one thread per accepted connection; its methods are
// thread-safe.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tunnel/ppp_link.h"
#include "desktop/tunnel/session_hooks.h"
#include "testsupport/loopback_socket.h"
#include "testsupport/temp_dir.h"

namespace velora::tunneltest {

// A CA and a server certificate for "localhost" and 127.0.0.1, written as PEM files into
// a fresh temporary folder (removed by the destructor).
class TestPki {
 public:
  TestPki();
  const std::string& dir() const { return dir_.str(); }
  std::string ca_file() const { return dir_ / "ca.pem"; }
  std::string server_cert_file() const { return dir_ / "server.pem"; }
  std::string server_key_file() const { return dir_ / "server.key"; }
  std::string client_cert_file() const { return dir_ / "client.pem"; }
  std::string client_key_file() const { return dir_ / "client.key"; }
  // SHA-256 of the server certificate's DER form.
  std::array<uint8_t, 32> server_cert_sha256() const { return server_sha256_; }

 private:
  testsupport::TempDir dir_{"velora-tunnel-pki"};
  std::array<uint8_t, 32> server_sha256_{};
};

struct ServerPacket {
  bool control = false;
  uint16_t type = 0;
  std::vector<uint8_t> raw;  // the whole packet
};

// Waits until TLS holds input or the socket has some, looking at `stop` every few
// milliseconds (a blocked read cannot be woken the same way on both platforms); false
// once `stop` holds.
bool WaitTlsInput(SSL* ssl, int fd, const std::function<bool()>& stop);

// One accepted connection, as the script sees it. Reads end when the server stops;
// blocking calls time out after 10 s.
class ServerConn {
 public:
  ServerConn(SSL* ssl, int fd, const std::atomic<bool>* stopping) : ssl_(ssl), fd_(fd), stopping_(stopping) {}
  // The request head up to and including the empty line.
  bool ReadRequestHead(std::string* head);
  bool Write(const std::vector<uint8_t>& bytes);
  bool WriteText(const std::string& text);
  // One SSTP packet; false at the end of the stream or on an error.
  bool ReadPacket(ServerPacket* packet);
  // Exact bytes.
  bool ReadExact(size_t n, std::vector<uint8_t>* out);
  // Bytes of the TLS record being read that are not read yet.
  size_t PendingInRecord();
  std::string ExportRouteBinding();
  void Close();  // TCP close without TLS alert

 private:
  bool WaitInput();

  SSL* ssl_;
  int fd_;
  const std::atomic<bool>* stopping_;
};

// The standard reply head: 200 with the identity marker, optionally the IPv6 header.
std::string OkReply(bool ipv6 = false);
// A Call-Connect-Ack with one Crypto Binding Request (bitmask 0x02, the given nonce).
std::vector<uint8_t> CallConnectAck(const std::array<uint8_t, 32>& nonce);
std::vector<uint8_t> ControlPacket(uint16_t type, const std::vector<uint8_t>& payload = {});
std::vector<uint8_t> DataPacket(const std::vector<uint8_t>& payload);

class ScriptedSstpServer {
 public:
  using Script = std::function<void(ServerConn& conn, int index)>;

  // Listens on 127.0.0.1 port 0 with the PKI's server certificate; connection i runs
  // `script(conn, i)`.
  ScriptedSstpServer(const TestPki& pki, Script script);
  ~ScriptedSstpServer();

  int port() const { return listener_.port(); }
  int accepted() const { return accepted_.load(); }
  // Records what a script saw, for the test to check.
  void Record(const std::string& what);
  std::vector<std::string> records() const;
  // Waits until `pred` holds (checked whenever something is recorded) or the timeout.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout);
  // Ends every connection (TCP close) and stops accepting.
  void Stop();

 private:
  void AcceptLoop();

  Script script_;
  SSL_CTX* ctx_ = nullptr;
  testsupport::LoopbackSocket listener_;
  std::atomic<int> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> records_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;  // the accepted connections, closed with the server
};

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

std::string Hex(const std::vector<uint8_t>& bytes);

// PPP that comes up when the first PPP frame arrives from the server. Once up, its
// data-phase way takes the frames that begin with the IPv4 protocol (00 21).
class FakePpp : public PppLink {
 public:
  // Told "frame:<hex>" for every frame through HandleFrame and "ip:<hex>" for every frame
  // its data-phase way takes; set before the connection starts.
  std::function<void(const std::string&)> on_frame;

  void Prepare(const PppStartParams& params) override;
  Error StartNegotiation(const Ctx& ctx) override;
  Error HandleFrame(const SstpConnSession& session, std::span<const uint8_t> frame) override;
  size_t DeliverIPFrames(const SstpConnSession& session, std::span<const std::span<const uint8_t>> frames,
                         Error* err) override;
  // Frames taken by each call of the data-phase way.
  std::vector<size_t> ip_batches() const;
  void Stop() override;
  bool Stopped() const override;
  PppAddresses Addresses() const override { return {}; }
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
