// A stand-in for the relay between remote clients and a network exit: it accepts the
// exit's TLS on one port, checks the session preamble ("KTRW"), accepts the remote
// client's TLS on another port, and splices the two decrypted streams together. The
// certificate the client sees is the one whose SHA-256 the session command carries.
//
// Test infrastructure. Listeners and threads belong to the network namespace of the
// thread that calls Start. One session at a time; thread-safe.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/runtime/result.h"

namespace velora::testpeer {

struct RelayDoubleOptions {
  std::string exit_cert_file, exit_key_file;      // what the exit sees (its root set holds it)
  std::string client_cert_file, client_key_file;  // what the remote client sees
  std::string exit_address = "127.0.0.1";
  std::string client_address = "127.0.0.1";
  std::chrono::milliseconds exit_wait{20000};  // how long a client waits for its exit
};

struct RelayStatus {
  int clients = 0;          // client connections accepted
  int preambles = 0;        // exit connections with a well-formed preamble
  int rejected = 0;         // exit connections refused (bad preamble)
  int spliced = 0;          // sessions joined
  int ended = 0;            // sessions over
  std::string session_id;   // of the last preamble
  std::string one_time_token;
};

class RelayDouble {
 public:
  static Result<std::unique_ptr<RelayDouble>> Start(RelayDoubleOptions options);
  ~RelayDouble();

  int exit_port() const { return exit_port_; }
  int client_port() const { return client_port_; }
  const std::array<uint8_t, 32>& client_certificate_sha256() const { return client_sha256_; }
  std::string client_certificate_hex() const;
  // Called on the relay's thread when a remote client has connected (the test then has
  // the control service hand out the session).
  void OnClient(std::function<void()> fn);
  RelayStatus status() const;
  bool WaitFor(const std::function<bool(const RelayStatus&)>& pred, std::chrono::milliseconds timeout) const;
  void Stop();

 private:
  explicit RelayDouble(RelayDoubleOptions options) : options_(std::move(options)) {}
  void AcceptClients();
  void AcceptExits();
  void Update(const std::function<void(RelayStatus&)>& change);
  // Joins the client workers that have ended (only the accept thread starts or joins them).
  void JoinEndedWorkers();

  const RelayDoubleOptions options_;
  SSL_CTX* exit_ctx_ = nullptr;
  SSL_CTX* client_ctx_ = nullptr;
  int exit_fd_ = -1, client_fd_ = -1;
  int exit_port_ = 0, client_port_ = 0;
  std::array<uint8_t, 32> client_sha256_{};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  RelayStatus status_;
  std::function<void()> on_client_;
  std::vector<std::shared_ptr<void>> exits_;  // exit streams waiting for their client
  std::vector<std::shared_ptr<void>> live_;   // streams of the running splice (closed by Stop)
  std::thread client_thread_, exit_thread_;
  struct Worker {
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;
  };
  std::vector<Worker> workers_;  // one per client; joined once ended, the rest by Stop
};

}  // namespace velora::testpeer
