// Test support: a stream target that never takes the flow's data. Its writes wait until
// the flow closes it; what it sends is left to a subclass's Read.
#pragma once

#include <condition_variable>
#include <mutex>

#include "ternwick/packetgateway/native_conn.h"

namespace velora::packetgateway::testing {

class SilentTarget : public NativeConn {
 public:
  explicit SilentTarget(Target remote) : remote_(remote) {}
  Result<size_t> Write(std::span<const uint8_t>) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return closed_; });
    return Error::New("closed");
  }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  ConnKind Kind() const override { return ConnKind::kStream; }
  Target RemoteAddr() const override { return remote_; }

 protected:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;

 private:
  const Target remote_;
};

}  // namespace velora::packetgateway::testing
