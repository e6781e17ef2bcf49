// Test double of PPPHost: records what the client sends so that a test can play the
// server step by step, and feeds the server's frames through the demultiplexer as the
// SSTP message loop would. Test-only (tests and the fuzzer); thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tunnel/ppp/ppp_catalog.h"
#include "desktop/tunnel/ppp/ppp_demux.h"
#include "desktop/tunnel/ppp/ppp_host.h"
#include "desktop/tunnel/ppp/ppp_manager.h"

namespace velora::testing_ppp {

using Bytes = std::vector<uint8_t>;

// What the client sent: a PPP frame or the Call-Connected message.
struct Sent {
  bool call_connected = false;
  Bytes bytes;
};

class FakeHost : public PPPHost {
 public:
  std::optional<CryptoBindingRequest> binding_request =
      CryptoBindingRequest{0x02, {0x4e, 0x4f, 0x4e, 0x43, 0x45}};
  std::array<uint8_t, 32> certificate_hash{0xce, 0x57};
  std::atomic<bool> connected{true};
  AdapterWriteResult adapter_result{};

  FakeHost() : session_(Context::WithCancel(Context::Background())) {}

  void SetManager(PPPManager* m) {
    std::lock_guard l(mu_);
    manager_ = m;
  }
  // Feeds a frame to the client as the SSTP message loop does.
  Error Deliver(const Bytes& frame) {
    PPPManager* m;
    {
      std::lock_guard l(mu_);
      m = manager_;
    }
    return HandlePPPFrame(frame, m, *this);
  }
  // The next thing the client sent, waiting up to `timeout`; nullopt when nothing came.
  std::optional<Sent> Next(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, timeout, [this] { return next_ < sent_.size(); })) return std::nullopt;
    return sent_[next_++];
  }
  // Everything sent so far that Next has not returned yet, without waiting.
  std::vector<Sent> Pending() {
    std::lock_guard l(mu_);
    std::vector<Sent> out(sent_.begin() + static_cast<long>(next_), sent_.end());
    next_ = sent_.size();
    return out;
  }
  std::vector<Bytes> AdapterPackets() {
    std::lock_guard l(mu_);
    return adapter_;
  }
  int close_count() {
    std::lock_guard l(mu_);
    return closes_;
  }
  // Waits until the client has closed the session at least once.
  bool WaitForClose(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, timeout, [this] { return closes_ > 0; });
  }
  std::vector<std::string> Logs() {
    std::lock_guard l(mu_);
    return logs_;
  }
  bool Logged(std::string_view fragment) {
    for (const std::string& line : Logs()) {
      if (line.find(fragment) != std::string::npos) return true;
    }
    return false;
  }
  void EndSession() { session_->Cancel(); }

  // PPPHost.
  Ctx SessionContext() override { return session_; }
  Error WritePPPFrame(const Ctx& ctx, std::span<const uint8_t> frame) override {
    if (ctx->Done()) return ctx->Err();
    Push(Sent{false, Bytes(frame.begin(), frame.end())});
    return Error();
  }
  void CloseSession() override {
    {
      std::lock_guard l(mu_);
      ++closes_;
    }
    cv_.notify_all();
  }
  std::optional<CryptoBindingRequest> BindingRequest() override { return binding_request; }
  std::array<uint8_t, 32> ServerCertificateSHA256() override { return certificate_hash; }
  Error SendCallConnected(const Ctx& ctx, std::span<const uint8_t> message) override {
    if (ctx->Done()) return ctx->Err();
    Push(Sent{true, Bytes(message.begin(), message.end())});
    return Error();
  }
  void Log(PPPLogLevel, std::string_view category, const std::string& message) override {
    std::lock_guard l(mu_);
    logs_.push_back(std::string(category) + " " + message);
  }
  bool LogEnabled(PPPLogLevel) override { return true; }
  std::string Translate(std::string_view key) override {
    for (const PPPCatalogEntry& e : PPPCatalog()) {
      if (e.key == key) return std::string(e.english);
    }
    return std::string(key);
  }
  AdapterWriteResult WriteToAdapter(std::span<const uint8_t> packet) override {
    std::lock_guard l(mu_);
    adapter_.emplace_back(packet.begin(), packet.end());
    AdapterWriteResult r = adapter_result;
    if (r.status == AdapterWriteResult::Status::kWritten && !r.error) r.bytes_written = packet.size();
    return r;
  }
  bool IsConnected() override { return connected; }

 private:
  void Push(Sent item) {
    {
      std::lock_guard l(mu_);
      sent_.push_back(std::move(item));
    }
    cv_.notify_all();
  }

  Ctx session_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
  size_t next_ = 0;
  std::vector<Bytes> adapter_;
  std::vector<std::string> logs_;
  PPPManager* manager_ = nullptr;
  int closes_ = 0;
};

}  // namespace velora::testing_ppp
