#include "ternwick/exit/frame_reader.h"

namespace velora::ternwick::exit {

FrameReader::FrameReader(Ctx ctx, sstp::BufferedReader& reader, std::shared_ptr<localTransportState> transport)
    : ctx_(std::move(ctx)), transport_(std::move(transport)) {
  thread_ = PooledThread([this, &reader] { Run(reader); });
}

void FrameReader::Run(sstp::BufferedReader& reader) {
  ScopedOnDone wake(ctx_, [this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  localTransportState* counters = transport_.get();
  struct endNote {
    localTransportState* counters;
    ~endNote() {
      if (counters) counters->readerFinished();
    }
  } note{counters};
  std::vector<sstp::Frame> buffered;
  for (;;) {
    std::chrono::steady_clock::time_point started;
    if (counters) started = counters->readBegin(depth(), int64_t(kReadQueueSlots));
    auto frame = sstp::Read(reader);
    std::vector<SessionRead> run(1);
    SessionRead& read = run.front();
    if (frame.ok()) {
      read.frame = std::move(*frame);
    } else {
      read.err = frame.error();
    }
    const bool failed = static_cast<bool>(read.err);
    if (counters) {
      read.transportReadCompletedNanos =
          counters->readEnd(started, failed ? 0 : read.frame.Raw.size(), !failed && read.frame.Control, read.err);
    }
    if (!failed) {
      // What already lies whole in the buffer goes with it: no wait, no further hand-off.
      buffered.clear();
      sstp::ReadBuffered(reader, kReadRunFrames - 1, buffered);
      for (sstp::Frame& f : buffered) {
        SessionRead more;
        if (counters) {
          const auto at = counters->readBegin(depth(), int64_t(kReadQueueSlots));
          more.transportReadCompletedNanos = counters->readEnd(at, f.Raw.size(), false, Error());
        }
        more.frame = std::move(f);
        run.push_back(std::move(more));
      }
    }
    if (counters) started = counters->deliverBegin();
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return queue_.size() < kReadQueueSlots || ctx_->Done(); });
      // The counters count each read of the run as handed over (or abandoned).
      if (ctx_->Done()) {
        if (counters) {
          for (size_t i = 0; i < run.size(); ++i) counters->deliverEnd(started, true, int64_t(queue_.size()));
        }
        return;  // abandoned: nobody takes it any more
      }
      const size_t reads = run.size();
      queue_.push_back(std::move(run));
      if (counters) {
        for (size_t i = 0; i < reads; ++i) counters->deliverEnd(started, false, int64_t(queue_.size()));
      }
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
  if (auto read = nextInHand()) return read;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, until, [&] { return !queue_.empty() || woken_; });
    woken_ = false;
    if (!takeRunLocked()) return std::nullopt;
  }
  return nextInHand();
}

std::optional<SessionRead> FrameReader::TakeQueued() {
  if (auto read = nextInHand()) return read;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!takeRunLocked()) return std::nullopt;
  }
  return nextInHand();
}

bool FrameReader::takeRunLocked() {
  if (queue_.empty()) return false;
  hand_ = std::move(queue_.front());
  handNext_ = 0;
  queue_.pop_front();
  handDepth_ = int64_t(queue_.size());
  // Only the reader waits for room, and only on a full queue.
  if (queue_.size() + 1 == kReadQueueSlots) cv_.notify_all();
  return true;
}

std::optional<SessionRead> FrameReader::nextInHand() {
  if (handNext_ >= hand_.size()) return std::nullopt;
  SessionRead read = std::move(hand_[handNext_++]);
  if (transport_) transport_->received(read.transportReadCompletedNanos, handDepth_, kReadQueueSlots);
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
