// Test fake of Stream: serves preset input (optionally a few bytes per read), records
// what is written and the deadlines set. With `block_at_end` a read at the end of the
// input waits until Close, like a quiet network peer.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ternwick/internal/sstp/stream.h"

namespace velora::ternwick::sstp::testing {

inline const Error kErrFakeClosed = Error::New("use of closed stream");

class FakeStream : public Stream {
 public:
  explicit FakeStream(std::string input = {}, size_t chunk = 0, bool block_at_end = false)
      : input_(input.begin(), input.end()), chunk_(chunk), block_at_end_(block_at_end) {}

  Result<size_t> Read(std::span<uint8_t> out) override {
    std::unique_lock lock(mu_);
    // The input is fixed at construction, so a read waiting at its end can be released only by
    // Close.
    if (block_at_end_) cv_.wait(lock, [&] { return closed_ || pos_ < input_.size(); });
    // Tested before the input, so a closed stream fails even with bytes left.
    if (closed_) return kErrFakeClosed;
    if (pos_ == input_.size()) return kErrEndOfStream;
    size_t n = std::min(out.size(), input_.size() - pos_);
    // Short reads make the caller join pieces: with a chunk of 3, a 7-byte input arrives as 3, 3
    // and 1 bytes.
    if (chunk_ > 0) n = std::min(n, chunk_);
    std::copy_n(input_.begin() + pos_, n, out.begin());
    pos_ += n;
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> data) override {
    std::lock_guard lock(mu_);
    if (closed_) return kErrFakeClosed;
    if (write_error_) return write_error_;
    // Accepts at most write_chunk_ bytes and reports that count, so with a limit of 4, ten bytes
    // take three calls. Zero means no limit.
    size_t n = write_chunk_ > 0 ? std::min(write_chunk_, data.size()) : data.size();
    written_.insert(written_.end(), data.begin(), data.begin() + n);
    return n;
  }
  // Deadlines are recorded in call order, nullopt included, but they do not time out a waiting
  // Read.
  Error SetDeadline(std::optional<TimePoint> deadline) override {
    std::lock_guard lock(mu_);
    deadlines_.push_back(deadline);
    return Error();
  }
  void Close() override {
    std::lock_guard lock(mu_);
    // Set under the mutex that Read holds while it tests its wait condition, so the wake-up cannot
    // be missed.
    closed_ = true;
    cv_.notify_all();
  }

  std::string written() const {
    std::lock_guard lock(mu_);
    return std::string(written_.begin(), written_.end());
  }
  std::vector<std::optional<TimePoint>> deadlines() const {
    std::lock_guard lock(mu_);
    return deadlines_;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Neither setter takes the lock, so call them before another thread uses the stream.
  void set_write_chunk(size_t n) { write_chunk_ = n; }
  void set_write_error(Error e) { write_error_ = std::move(e); }

 private:
  // Mutable so that the const accessors can lock while another thread is inside Read or Write.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> input_;
  size_t pos_ = 0;
  size_t chunk_;
  bool block_at_end_;
  bool closed_ = false;
  size_t write_chunk_ = 0;
  Error write_error_;
  std::vector<uint8_t> written_;
  std::vector<std::optional<TimePoint>> deadlines_;
};

}  // namespace velora::ternwick::sstp::testing
