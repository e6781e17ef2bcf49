#include "ternwick/exit/frame_reader.h"

namespace velora::ternwick::exit {

FrameReader::FrameReader(Ctx ctx, sstp::BufferedReader& reader) : ctx_(std::move(ctx)) {
  thread_ = std::thread([this, &reader] { Run(reader); });
}

void FrameReader::Run(sstp::BufferedReader& reader) {
  ScopedOnDone wake(ctx_, [this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  for (;;) {
    auto frame = sstp::Read(reader);
    SessionRead read;
    if (frame.ok()) {
      read.frame = std::move(*frame);
    } else {
      read.err = frame.error();
    }
    const bool failed = static_cast<bool>(read.err);
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return queue_.size() < kReadQueueSlots || ctx_->Done(); });
      if (ctx_->Done()) return;  // abandoned: nobody takes it any more
      queue_.push_back(std::move(read));
    }
    cv_.notify_all();
    if (failed) return;
  }
}

std::optional<SessionRead> FrameReader::Take(std::chrono::steady_clock::time_point until) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait_until(lock, until, [&] { return !queue_.empty() || woken_; });
  woken_ = false;
  if (queue_.empty()) return std::nullopt;
  SessionRead read = std::move(queue_.front());
  queue_.pop_front();
  cv_.notify_all();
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
