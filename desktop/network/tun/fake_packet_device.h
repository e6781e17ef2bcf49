// Test double of a packet device: packets written land in `written`; packets queued in
// `to_read` are returned by Read (as many as it has buffers for), which blocks until one
// arrives or the device closes (at most a minute).
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "desktop/network/tun/packet_device.h"

namespace velora {

class FakePacketDevice : public TunPacketDevice {
 public:
  explicit FakePacketDevice(std::string name = "fake0", uint64_t luid = 7) : name_(std::move(name)), luid_(luid) {}

  Error Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++close_calls;
    closed = true;
    cv_.notify_all();
    return close_error;
  }
  Result<std::string> Name() override { return name_; }
  Result<int> Read(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset) override {
    std::unique_lock<std::mutex> lock(mu_);
    // Bounded, so that a test that forgets to close the device fails instead of hanging.
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return closed || !to_read.empty(); })) {
      return Error::New("fake packet device: no packet within 60 s");
    }
    if (to_read.empty()) return Error::New("device closed");
    int count = 0;
    for (; count < static_cast<int>(std::min(buffers.size(), sizes.size())) && !to_read.empty(); ++count) {
      std::vector<uint8_t> p = std::move(to_read.front());
      to_read.pop_front();
      std::span<uint8_t> buf = buffers[count].subspan(static_cast<size_t>(offset));
      size_t n = std::min(p.size(), buf.size());
      std::copy(p.begin(), p.begin() + static_cast<long>(n), buf.begin());
      sizes[count] = static_cast<int>(p.size());
    }
    ++reads;
    return count;
  }
  Result<int> TryRead(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed) return Error::New("device closed");
      if (to_read.empty()) return 0;
    }
    return Read(buffers, sizes, offset);
  }
  Result<int> Write(std::span<const std::span<const uint8_t>> buffers, int offset) override {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& b : buffers) written.emplace_back(b.begin() + offset, b.end());
    return accept_writes ? static_cast<int>(buffers.size()) : 0;
  }
  uint64_t Luid() override { return luid_; }

  void Push(std::vector<uint8_t> packet) { PushAll({std::move(packet)}); }
  // Queues the packets together, so one Read may return them all.
  void PushAll(std::vector<std::vector<uint8_t>> packets) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& p : packets) to_read.push_back(std::move(p));
    cv_.notify_all();
  }
  // Packets not read yet.
  size_t Waiting() {
    std::lock_guard<std::mutex> lock(mu_);
    return to_read.size();
  }
  int Reads() {
    std::lock_guard<std::mutex> lock(mu_);
    return reads;
  }

  std::deque<std::vector<uint8_t>> to_read;
  std::vector<std::vector<uint8_t>> written;
  bool closed = false;
  int close_calls = 0;
  bool accept_writes = true;
  Error close_error;

 private:
  int reads = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string name_;
  uint64_t luid_;
};

}  // namespace velora
