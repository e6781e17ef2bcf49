// Test helpers for TLS over loopback: a throw-away PKI and a scripted server (one script
// per accepted connection) for the clients of HTTPS and SSTP.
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

#include "testsupport/loopback_socket.h"
#include "testsupport/temp_dir.h"

namespace velora::tunneltest {

// A CA and a server certificate for "localhost" and 127.0.0.1, written as PEM files into
// a fresh temporary folder (removed by the destructor).
class TestPki {
 public:
  // The server certificate names localhost, enroll.velora.test, 127.0.0.1 and
  // `extra_server_ips` (a double reached through a namespace's link).
  explicit TestPki(const std::vector<std::string>& extra_server_ips = {});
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
  void CloseWrite();  // the TLS close alert; the TCP connection stays open

 private:
  bool WaitInput();

  SSL* ssl_;
  int fd_;
  const std::atomic<bool>* stopping_;
};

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

std::string Hex(const std::vector<uint8_t>& bytes);

}  // namespace velora::tunneltest
