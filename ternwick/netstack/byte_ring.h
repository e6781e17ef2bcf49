// A growable FIFO of bytes with random read access, used for the send and receive
// buffers of a TCP endpoint. Bytes may also be written ahead of the readable end (data
// that arrived beyond a gap) and made readable later with Commit. Not thread-safe: the
// endpoint's lock guards it.
//
// Memory: the buffer grows to what is written, never past the larger of that and the
// limit (the endpoint's buffer size), so what a connection holds follows its buffer sizes;
// Release gives it back.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

namespace velora::netstack {

class ByteRing {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void Append(std::span<const uint8_t> b) {
    WriteAt(size_, b);
    Commit(b.size());
  }
  // Copies b to `offset` bytes from the front; bytes at or beyond size() stay unreadable
  // until committed.
  void WriteAt(size_t offset, std::span<const uint8_t> b) {
    if (b.empty()) return;
    Reserve(offset + b.size());
    size_t at = (head_ + offset) % cap_;
    size_t first = std::min(b.size(), cap_ - at);
    std::memcpy(buf_.get() + at, b.data(), first);
    std::memcpy(buf_.get(), b.data() + first, b.size() - first);
    ahead_ = std::max(ahead_, offset + b.size());
  }
  // Makes the next n written bytes readable.
  void Commit(size_t n) {
    size_ += n;
    ahead_ = std::max(ahead_, size_);
  }
  // Copies `out.size()` bytes starting `offset` bytes from the front.
  void CopyOut(size_t offset, std::span<uint8_t> out) const {
    if (out.empty()) return;
    const auto [first, wrapped] = View(offset, out.size());
    std::memcpy(out.data(), first.data(), first.size());
    std::memcpy(out.data() + first.size(), wrapped.data(), wrapped.size());
  }
  // The `n` bytes starting `offset` bytes from the front, in place: the second span holds
  // what wraps around to the buffer's start (empty otherwise). Valid until the next write.
  std::pair<std::span<const uint8_t>, std::span<const uint8_t>> View(size_t offset, size_t n) const {
    if (n == 0) return {};
    size_t start = (head_ + offset) % (cap_ == 0 ? 1 : cap_);
    size_t first = std::min(n, cap_ - start);
    return {{buf_.get() + start, first}, {buf_.get(), n - first}};
  }
  void Consume(size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    ahead_ -= n;
    head_ = ahead_ == 0 ? 0 : (head_ + n) % cap_;
  }
  void Clear() { head_ = size_ = ahead_ = 0; }
  // Drops the contents and frees the buffer.
  void Release() {
    Clear();
    buf_.reset();
    cap_ = 0;
  }
  size_t capacity() const { return cap_; }
  // Growth stops at this size unless a single write needs more.
  void set_limit(size_t limit) { limit_ = limit; }

 private:
  void Reserve(size_t need) {
    if (need <= cap_) return;
    const size_t cap = std::max(need, std::min(cap_ * 2 + 4096, limit_));
    std::unique_ptr<uint8_t[]> grown(new uint8_t[cap]);  // not zeroed: only written bytes are read
    if (ahead_) CopyOut(0, {grown.get(), ahead_});
    buf_ = std::move(grown);
    cap_ = cap;
    head_ = 0;
  }
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t size_ = 0;
  size_t ahead_ = 0;  // end of the furthest write, from the front (at least size_)
  size_t limit_ = SIZE_MAX;
};

}  // namespace velora::netstack
