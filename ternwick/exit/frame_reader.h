// The session's frame reader: reads SSTP packets from the relay's TLS stream on a thread
// of its own and hands them to the session loop through a queue of 8 runs; a full queue
// blocks the reader (TCP flow control toward the relay), never the loop. A run is one
// packet read from the stream and the data packets that already lie whole behind it in
// the reader's buffer (at most kReadRunFrames), handed over with one lock and one
// wake-up. It delivers at most one error and then stops; it also stops when the
// session's context ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "internal/runtime/context.h"
#include "ternwick/exit/local_transport.h"
#include "ternwick/exit/worker_pool.h"
#include "ternwick/internal/sstp/packet.h"

namespace velora::ternwick::exit {

inline constexpr size_t kReadQueueSlots = 8;
inline constexpr size_t kReadRunFrames = 64;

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

  // The next read, waiting until `until` or a Wake; nothing when none came. Called by
  // the session loop only.
  std::optional<SessionRead> Take(std::chrono::steady_clock::time_point until);
  // The next read when one is already queued, without waiting (a Wake stays pending).
  std::optional<SessionRead> TakeQueued();
  // Ends a waiting Take early (the session's other events).
  void Wake();
  // Waits for the reader thread (its context must have ended, or it delivered an error).
  void Join();

 private:
  void Run(sstp::BufferedReader& reader);
  // Moves the queue's oldest run to the loop's hand (mu_ held); false when none is queued.
  bool takeRunLocked();
  // The next read of the run in hand; nothing when the hand is empty.
  std::optional<SessionRead> nextInHand();
  int64_t depth();

  const Ctx ctx_;
  const std::shared_ptr<localTransportState> transport_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<SessionRead>> queue_;  // runs
  bool woken_ = false;
  // The session loop's own: the run it takes reads from, without the lock.
  std::vector<SessionRead> hand_;
  size_t handNext_ = 0;
  int64_t handDepth_ = 0;  // the queue's depth when the run was taken
  PooledThread thread_;
};

}  // namespace velora::ternwick::exit
