/*
 * Run loops on the pooled thread: it reads with no lock held, then waits under mu_ for a free
 * slot, queues the result and notifies. Take and TakeQueued both end in popLocked, which frees the
 * slot. One condition variable carries room, data, wake-ups and the context's end, hence
 * notify_all throughout.
 */
#include "ternwick/exit/frame_reader.h"

namespace velora::ternwick::exit {

FrameReader::FrameReader(Ctx ctx, sstp::BufferedReader& reader, std::shared_ptr<localTransportState> transport)
    : ctx_(std::move(ctx)), transport_(std::move(transport)) {
  thread_ = PooledThread([this, &reader] { Run(reader); });
}

void FrameReader::Run(sstp::BufferedReader& reader) {
  // The hook takes mu_ before it notifies; otherwise the context could end between the predicate
  // check and the sleep below, and the wake-up would be lost.
  ScopedOnDone wake(ctx_, [this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  localTransportState* counters = transport_.get();
  // A destructor reports the end of reading, so both returns from the loop are covered.
  struct endNote {
    localTransportState* counters;
    ~endNote() {
      if (counters) counters->readerFinished();
    }
  } note{counters};
  for (;;) {
    std::chrono::steady_clock::time_point started;
    if (counters) started = counters->readBegin(depth(), int64_t(kReadQueueSlots));
    auto frame = sstp::Read(reader);
    SessionRead read;
    if (frame.ok()) {
      read.frame = std::move(*frame);
    } else {
      read.err = frame.error();
    }
    const bool failed = static_cast<bool>(read.err);
    if (counters) {
      read.transportReadCompletedNanos =
          counters->readEnd(started, failed ? 0 : read.frame.Raw.size(), !failed && read.frame.Control, read.err);
      started = counters->deliverBegin();
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return queue_.size() < kReadQueueSlots || ctx_->Done(); });
      if (ctx_->Done()) {
        if (counters) counters->deliverEnd(started, true, int64_t(queue_.size()));
        return;  // abandoned: nobody takes it any more
      }
      queue_.push_back(std::move(read));
      if (counters) counters->deliverEnd(started, false, int64_t(queue_.size()));
    }
    cv_.notify_all();
    if (failed) return;
  }
}

int64_t FrameReader::depth() {
  std::lock_guard<std::mutex> lock(mu_);
  return int64_t(queue_.size());
}

std::optional<SessionRead> FrameReader::Take(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  // A Wake that came before this call still counts, because woken_ stays set until a Take clears
  // it. The frame is popped even if both happened at once.
  cv_.wait_until(lock, until, [&] { return !queue_.empty() || woken_; });
  woken_ = false;
  return popLocked();
}

std::optional<SessionRead> FrameReader::TakeQueued() {
  std::lock_guard<std::mutex> lock(mu_);
  return popLocked();
}

std::optional<SessionRead> FrameReader::popLocked() {
  // Also the timeout and Wake result of Take.
  if (queue_.empty()) return std::nullopt;
  SessionRead read = std::move(queue_.front());
  queue_.pop_front();
  if (transport_) transport_->received(read.transportReadCompletedNanos, int64_t(queue_.size()), kReadQueueSlots);
  // Only the reader waits for room, and only on a full queue.
  if (queue_.size() + 1 == kReadQueueSlots) cv_.notify_all();
  return read;
}

void FrameReader::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void FrameReader::Join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace velora::ternwick::exit
