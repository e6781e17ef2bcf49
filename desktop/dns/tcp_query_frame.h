// TcpQueryFrame: one DNS query read from a TCP stream, a two-byte big-endian length then
// that many bytes, into a fixed buffer that lives with the connection slot.
//
// The caller reads into Space(), which never reaches past the current message, so a
// second message on the same connection is never read. A length outside 12..4096 is
// refused before any of its bytes are read. Not thread-safe: one connection, one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velora {

inline constexpr size_t kMinDnsQuery = 12;
inline constexpr size_t kMaxTcpDnsQuery = 4096;

class TcpQueryFrame {
 public:
  enum class State { kNeedMore, kComplete, kRejected };

  // Where the next read goes: the rest of the length prefix or of the message.
  std::span<uint8_t> Space();
  // `n` bytes were read into Space().
  State Commit(size_t n);
  // The message without its prefix, once complete.
  std::span<const uint8_t> Query() const;
  void Reset();

 private:
  std::array<uint8_t, 2 + kMaxTcpDnsQuery> buf_{};
  size_t have_ = 0;
  size_t want_ = 2;
  State state_ = State::kNeedMore;
};

}  // namespace velora
