/*
 * Serves lines, exact-length reads and peeks from one fixed buffer whose unread bytes lie between
 * start_ and end_. The reading methods use what is buffered and call Fill when they need more.
 * Fill first moves the unread bytes to the front, which invalidates a view handed out by Peek. Its
 * callers ask for more only while the buffer has room for it.
 */
#include "ternwick/internal/sstp/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace velora::ternwick::sstp {

Error BufferedReader::Fill() {
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  Result<size_t> n = source_.Read(std::span(buffer_).subspan(end_));
  if (!n.ok()) return n.error();
  if (*n == 0) return kErrNoProgress;  // a source breaking its contract must not spin us
  end_ += std::min(*n, kSize - end_);
  return Error();
}

Result<std::string> BufferedReader::ReadLine() {
  size_t scanned = 0;
  for (;;) {
    auto begin = buffer_.begin() + start_ + scanned;
    auto found = std::find(begin, buffer_.begin() + end_, '\n');
    if (found != buffer_.begin() + end_) {
      size_t len = found - (buffer_.begin() + start_) + 1;
      std::string line(reinterpret_cast<const char*>(buffer_.data() + start_), len);
      start_ += len;
      return line;
    }
    // The offset counts from start_, so it still holds after Fill moves the bytes, and bytes
    // already searched are not searched again.
    scanned = end_ - start_;
    if (scanned == kSize) return kErrLineTooLong;
    if (Error e = Fill()) {
      if (e.Is(kErrEndOfStream) && scanned > 0) return kErrUnexpectedEnd;
      return e;
    }
  }
}

Error BufferedReader::ReadFull(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (start_ == end_) {
      if (Error e = Fill()) {
        if (e.Is(kErrEndOfStream) && done > 0) return kErrUnexpectedEnd;
        return e;
      }
    }
    size_t take = std::min(end_ - start_, out.size() - done);
    std::memcpy(out.data() + done, buffer_.data() + start_, take);
    start_ += take;
    done += take;
  }
  return Error();
}

Result<std::span<const uint8_t>> BufferedReader::Peek(size_t n) {
  if (n > kSize) return kErrLineTooLong;
  // With n <= kSize, a buffer holding fewer than n bytes has room for Fill to add some.
  while (end_ - start_ < n) {
    if (Error e = Fill()) {
      if (e.Is(kErrEndOfStream) && end_ > start_) return kErrUnexpectedEnd;
      return e;
    }
  }
  return std::span<const uint8_t>(buffer_).subspan(start_, n);
}

}  // namespace velora::ternwick::sstp
