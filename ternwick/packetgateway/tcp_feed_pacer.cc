/*
 * Paces writes with a token bucket that admitted callers use one at a time. A call to wait is
 * first counted against the waiter limit, then queues for the turn, and the holder of the turn
 * refills the bucket and sleeps in take until its bytes are covered. turnMu_ guards the turn and
 * the bucket, while the counters are atomics that snapshot reads without the lock, so its figures
 * may be a moment apart.
 */
#include "ternwick/packetgateway/tcp_feed_pacer.h"

#include <algorithm>
#include <cmath>

#include "ternwick/packetgateway/errors.h"

namespace velora::packetgateway {

using std::chrono::steady_clock;

const Error kErrPacerWaiterLimit = Error::New("TCP feed pacer waiter limit reached");

namespace {

// The burst is two milliseconds of the paced rate, clamped. At 400,000,000 bits per second it is
// 90,000 bytes; at 80,000,000 the 18,000 computed is raised to 32,768, so that the largest
// permitted write can fit in the bucket.
int64_t burstFor(int64_t bits) { return std::clamp<int64_t>(bits * 9 / 40'000, 32'768, 262'144); }

}  // namespace

tcpFeedPacer::tcpFeedPacer(int64_t waiterLimit, int64_t bandwidthBits)
    : waiterLimit_(waiterLimit),
      bandwidthBits_(bandwidthBits),
      rate_(double(bandwidthBits) * 9 / 80),
      burst_(burstFor(bandwidthBits)),
      tokens_(double(burst_)),
      refilled_(steady_clock::now()) {}

Result<std::shared_ptr<tcpFeedPacer>> newTCPFeedPacerForBandwidth(ResourceProfile profile, int64_t waiterLimit,
                                                                  int64_t bandwidthBits) {
  if ((profile != 1 && profile != 2) || bandwidthBits < 1 || bandwidthBits > 1'000'000'000 || waiterLimit < 1 ||
      waiterLimit > 256) {
    return kErrPacketRejected;
  }
  return std::make_shared<tcpFeedPacer>(waiterLimit, bandwidthBits);
}

bool tcpFeedPacer::admit() {
  int64_t now = current_.load();
  do {
    if (now >= waiterLimit_) return false;
  } while (!current_.compare_exchange_weak(now, now + 1));
  int64_t peak = peak_.load();
  // A failed exchange reloads peak, so the loop ends once this count is stored or another thread
  // has stored one at least as high.
  while (now + 1 > peak && !peak_.compare_exchange_weak(peak, now + 1)) {
  }
  return true;
}

Error tcpFeedPacer::wait(const Ctx& ctx, int64_t n) {
  calls_++;
  if (!ctx || n < 1 || n > kMaxPacedWrite) return kErrPacketRejected;
  if (ctx->Done()) {
    cancels_++;
    return ctx->Err();
  }
  if (!admit()) {
    if (ctx->Done()) {
      cancels_++;
      return ctx->Err();
    }
    rejects_++;
    return kErrPacerWaiterLimit;
  }
  const auto start = steady_clock::now();
  struct leave {
    tcpFeedPacer& p;
    steady_clock::time_point start;
    // Runs on each return after admission, so the place is given back and the waiting time is
    // counted for failures too.
    ~leave() {
      p.waitNanos_ += uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now() - start).count());
      p.current_--;
    }
  } admitted{*this, start};

  // Registered before the lock is taken: a context that has already ended runs it at once.
  ScopedOnDone wake(ctx, [this] {
    std::lock_guard l(turnMu_);
    turnCv_.notify_all();
  });
  std::unique_lock lock(turnMu_);
  turnCv_.wait(lock, [&] { return !turnHeld_ || ctx->Done(); });
  if (ctx->Done()) {
    cancels_++;
    return ctx->Err();
  }
  turnHeld_ = true;
  Error err = take(ctx, n);
  turnHeld_ = false;
  turnCv_.notify_one();
  if (err) {
    // take also gives up when the deadline would pass before the tokens arrive; the context is
    // still live then, and the call counts as a reject.
    if (ctx->Done()) {
      cancels_++;
    } else {
      rejects_++;
    }
    return err;
  }
  if (ctx->Done()) {
    cancels_++;
    return ctx->Err();
  }
  granted_ += uint64_t(n);
  return Error();
}

Error tcpFeedPacer::take(const Ctx& ctx, int64_t n) {
  // Called with turnMu_ held; the turn keeps other waiters out while the lock is dropped.
  for (;;) {
    const auto now = steady_clock::now();
    tokens_ = std::min(double(burst_), tokens_ + rate_ * std::chrono::duration<double>(now - refilled_).count());
    refilled_ = now;
    if (tokens_ >= double(n)) {
      tokens_ -= double(n);
      return Error();
    }
    const auto need = std::chrono::duration<double>((double(n) - tokens_) / rate_);
    // The cast cuts fractions of a clock tick, so a microsecond is added to avoid waking just
    // short of the tokens.
    const auto sleep = std::chrono::duration_cast<steady_clock::duration>(need) + std::chrono::microseconds(1);
    if (auto deadline = ctx->Deadline(); deadline && now + sleep > *deadline) return kErrDeadlineExceeded;
    turnMu_.unlock();
    const bool ended = ctx->WaitFor(sleep);
    turnMu_.lock();
    if (ended) return ctx->Err();
  }
}

TCPFeedPacerSnapshot tcpFeedPacer::snapshot() const {
  TCPFeedPacerSnapshot s;
  s.Enabled = true;
  s.BandwidthBits = bandwidthBits_;
  s.PayloadNanoBytesPerSecond = bandwidthBits_ * 112'500'000;
  s.Burst = burst_;
  s.Calls = calls_;
  s.GrantedBytes = granted_;
  s.WaitNanos = waitNanos_;
  s.PeakWaiters = peak_;
  s.Cancels = cancels_;
  s.AdmissionRejects = rejects_;
  return s;
}

}  // namespace velora::packetgateway
