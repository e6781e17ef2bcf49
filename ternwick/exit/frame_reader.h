// The session's frame reader: reads SSTP packets from the relay's TLS stream on a thread
// of its own and hands them to the session loop through a queue of 8; a full queue
// blocks the reader (TCP flow control toward the relay), never the loop. It delivers at
// most one error and then stops; it also stops when the session's context ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/runtime/context.h"
#include "ternwick/exit/local_transport.h"
#include "ternwick/exit/worker_pool.h"
#include "ternwick/internal/sstp/packet.h"

namespace velora::ternwick::exit {

inline constexpr size_t kReadQueueSlots = 8;

struct SessionRead {
  sstp::Frame frame;
  Error err;
  // When the read ended, in nanoseconds since the transport counters started (0 without).
  int64_t transportReadCompletedNanos = 0;
};

class FrameReader {
 public:
  // Starts reading from `reader`, which must outlive Join; `transport`: the session's
  // transport counters, when it has them.
  FrameReader(Ctx ctx, sstp::BufferedReader& reader, std::shared_ptr<localTransportState> transport = nullptr);
  ~FrameReader() { Join(); }
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // The next read, waiting until `until` or a Wake; nothing when none came.
  std::optional<SessionRead> Take(std::chrono::steady_clock::time_point until);
  // The next read when one is already queued, without waiting (a Wake stays pending).
  std::optional<SessionRead> TakeQueued();
  // Ends a waiting Take early (the session's other events).
  void Wake();
  // Waits for the reader thread (its context must have ended, or it delivered an error).
  void Join();

 private:
  void Run(sstp::BufferedReader& reader);
  // Pops the queue's head (mu_ held); nothing when it is empty.
  std::optional<SessionRead> popLocked();
  int64_t depth();

  const Ctx ctx_;
  const std::shared_ptr<localTransportState> transport_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<SessionRead> queue_;
  bool woken_ = false;
  PooledThread thread_;
};

}  // namespace velora::ternwick::exit
