// A reader with a fixed 8192-byte buffer over a ByteReader: lines for the HTTP switch,
// exact-length reads for SSTP packets. Bytes read ahead past the HTTP header stay in the
// buffer and are the first bytes of the packet stream.
//
// Not thread-safe: one reader thread. The source must outlive the reader.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"
#include "ternwick/internal/sstp/stream.h"

namespace velora::ternwick::sstp {

inline const Error kErrLineTooLong = Error::New("bufio: buffer full");
// The source returned no bytes and no error.
inline const Error kErrNoProgress = Error::New("read made no progress");

class BufferedReader {
 public:
  static constexpr size_t kSize = 8192;

  explicit BufferedReader(ByteReader& source) : source_(source) {}
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // One line including its line feed. A line that does not fit the buffer gives
  // kErrLineTooLong; the end of the stream before a line feed gives kErrEndOfStream
  // when nothing was read, kErrUnexpectedEnd otherwise.
  Result<std::string> ReadLine();
  // Fills `out` completely: kErrEndOfStream when the stream ends before the first byte,
  // kErrUnexpectedEnd when it ends later; other errors unchanged.
  Error ReadFull(std::span<uint8_t> out);
  // The next `n` bytes (n <= kSize) without consuming them, as a view into the buffer
  // that stays valid until the next call that reads; errors as ReadFull's.
  Result<std::span<const uint8_t>> Peek(size_t n);
  // Consumes `n` bytes that a Peek returned.
  void Consume(size_t n) { start_ += n; }
  // Bytes already buffered and not yet consumed.
  size_t Buffered() const { return end_ - start_; }

 private:
  Error Fill();

  ByteReader& source_;
  std::array<uint8_t, kSize> buffer_{};
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace velora::ternwick::sstp
