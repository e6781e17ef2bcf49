// The byte stream that the SSTP server wire runs on: a TLS stream that the server
// accepted itself, or the exit's TLS stream to a relay. The wire needs only reads,
// writes, a deadline and a close that unblocks both.
//
// Implementations decide their own threading; the wire reads from one thread and writes
// from another, and Close may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora::ternwick::sstp {

// The stream ended cleanly before the first byte of what was read.
inline const Error kErrEndOfStream = Error::New("EOF");
// The stream ended inside a unit that had to be read whole.
inline const Error kErrUnexpectedEnd = Error::New("unexpected EOF");
// A write made no progress and reported no failure.
inline const Error kErrShortWrite = Error::New("short write");

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads at least one byte into `out` (non-empty), or fails; the end of the stream is
  // kErrEndOfStream.
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes some of `data` and says how much; 0 without error is a writer that stalled.
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

class Stream : public ByteReader, public ByteWriter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Reads and writes fail once `deadline` passes; std::nullopt clears it.
  virtual Error SetDeadline(std::optional<TimePoint> deadline) = 0;
  // Closes the stream; blocked reads and writes return with an error.
  virtual void Close() = 0;
};

// Writes all of `data`, repeating with the unwritten rest. A write failure is returned
// unchanged; a write that makes no progress gives kErrShortWrite.
Error WriteAll(ByteWriter& writer, std::span<const uint8_t> data);

}  // namespace velora::ternwick::sstp
