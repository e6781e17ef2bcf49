// A read buffer over a byte stream (the TLS connection of one SSTP call).
//
// The same buffer parses the HTTP reply head and then every SSTP frame, so bytes that
// arrived behind the reply are never lost. Not thread-safe: one reader at a time (the
// HTTPS call, then the connection's frame reader task).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "internal/runtime/result.h"

namespace velora {

// Something to read bytes from. Read returns at least one byte, or an error (kErrEOF at
// the end of the stream).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
};

class BufferedReader {
 public:
  static constexpr size_t kDefaultSize = 32768;

  explicit BufferedReader(std::shared_ptr<ByteStream> source, size_t size = kDefaultSize);

  // Bytes waiting in the buffer.
  size_t Buffered() const { return end_ - start_; }
  size_t Capacity() const { return buffer_.size(); }
  // The bytes waiting, in place (valid until the next call that reads or discards).
  std::span<const uint8_t> Peek() const { return std::span<const uint8_t>(buffer_).subspan(start_, Buffered()); }
  // Consumes `n` <= Buffered() bytes.
  void Discard(size_t n) { start_ += std::min(n, Buffered()); }
  // One read of the source appended behind the bytes waiting (moved to the front of the
  // buffer first when they leave less than half of it). Fails when the buffer is full.
  // Up to out.size() bytes: what is buffered, or else one read of the source.
  Result<size_t> Read(std::span<uint8_t> out);
  // Exactly out.size() bytes. kErrEOF when nothing came, kErrUnexpectedEOF when the
  // stream ended part-way.
  Error ReadFull(std::span<uint8_t> out);
  // One line including its '\n'. Fails with "line too long" past `max_length` bytes,
  // with kErrEOF at the end of the stream before any byte and kErrUnexpectedEOF after.
  Result<std::string> ReadLine(size_t max_length);
  Error FillMore();

 private:
  Error Fill();

  std::shared_ptr<ByteStream> source_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace velora
