// Test support for hosts: a network provider whose paths dial loopback only (recording
// every address asked for), a machine lock that is always free and a session handler
// that is never asked for a session. Linux (the loopback dial is the test sockets').
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ternwick/exit/runtime.h"
#include "ternwick/packetgateway/native_socket_test_util.h"

namespace velora::ternwick::host {

// The addresses the paths of one provider were asked to dial. Thread-safe.
class dialRecord {
 public:
  void add(const std::string& address) {
    std::lock_guard<std::mutex> lock(mu_);
    addresses_.push_back(address);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    addresses_.clear();
  }
  std::vector<std::string> list() const {
    std::lock_guard<std::mutex> lock(mu_);
    return addresses_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> addresses_;
};

// Loopback connections; every dialled address is recorded.
class loopbackPath : public exit::NetworkPath {
 public:
  explicit loopbackPath(std::shared_ptr<dialRecord> dialled) : dialled_(std::move(dialled)) {}
  Result<std::shared_ptr<packetgateway::NativeConn>> DialContext(const Ctx& ctx, const std::string&,
                                                                 const std::string& address) override {
    dialled_->add(address);
    if (address.rfind("127.0.0.1:", 0) != 0) return Error::New("only loopback here");
    return packetgateway::SocketDialer()(ctx, "tcp4", address);
  }
  Error Validate(const Ctx&) override { return Error(); }
  Error Close() override { return Error(); }

 private:
  const std::shared_ptr<dialRecord> dialled_;
};

class loopbackNetwork : public exit::NetworkProvider {
 public:
  Result<std::shared_ptr<exit::NetworkPath>> Acquire(const Ctx&) override {
    if (unavailable) return Error::New("no uplink");
    return std::shared_ptr<exit::NetworkPath>(std::make_shared<loopbackPath>(dialled));
  }
  std::atomic<bool> unavailable{false};
  const std::shared_ptr<dialRecord> dialled = std::make_shared<dialRecord>();
};

class freeLock : public exit::LockProvider {
 public:
  class lease : public exit::Lease {
   public:
    void Close() override {}
  };
  Result<std::shared_ptr<exit::Lease>> Acquire(const Ctx&) override {
    return std::shared_ptr<exit::Lease>(std::make_shared<lease>());
  }
};

class unusedSessions : public exit::SessionHandler {
 public:
  exit::SessionResult RunSession(const Ctx&, const exit::SessionRequest&) override { return {}; }
};

}  // namespace velora::ternwick::host
