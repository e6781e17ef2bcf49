// Emptied packet buffers handed back by whoever consumed the stack's packets (the
// session writer, once they are on the wire), for the stack to build its next segments
// in: a busy flow then allocates nothing per segment, and no buffer is freed on a
// thread other than the one that made it. Holds at most `limit` bytes of capacity, which
// the owner counts as its own memory. Thread-safe; its lock is taken last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace velora::netstack {

using Packet = std::vector<uint8_t>;

class PacketSpares {
 public:
  explicit PacketSpares(size_t limit) : limit_(limit) {}
  PacketSpares(const PacketSpares&) = delete;
  PacketSpares& operator=(const PacketSpares&) = delete;

  // Keeps what fits of `done`, each emptied with its capacity kept; `done` is left
  // empty, freeing (outside the lock) what did not fit.
  void Return(std::vector<Packet>& done);
  // Moves up to `max` kept buffers to the end of `out`.
  void Take(std::vector<Packet>& out, size_t max);
  // The capacity kept now.
  size_t Bytes() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::vector<Packet> kept_;
  size_t bytes_ = 0;
};

}  // namespace velora::netstack
