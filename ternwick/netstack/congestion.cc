/*
 * Computes how many bytes a TCP sender may have outstanding, growing the window on
 * acknowledgements and cutting it on loss. Both algorithms pass acknowledged bytes through
 * SlowStart first and spend only the leftover on congestion avoidance. Loss events set ssthresh_,
 * which decides where slow start ends the next time.
 */
#include "ternwick/netstack/congestion.h"

#include <algorithm>
#include <cmath>

namespace velora::netstack {
namespace {

class NewReno : public CongestionControl {
 public:
  explicit NewReno(uint32_t mss) : CongestionControl("reno", mss) {}
  void OnAck(uint32_t acked, std::chrono::nanoseconds, TimePoint) override {
    acked = SlowStart(acked);
    if (acked == 0) return;
    // Congestion avoidance: one MSS per window of acknowledged bytes.
    ca_bytes_ += acked;
    // With a window of 10000 and an MSS of 1000, ten ACKs of 1000 bytes make it 11000. Surplus
    // bytes stay counted for the next step.
    if (ca_bytes_ >= cwnd_) {
      ca_bytes_ -= cwnd_;
      cwnd_ += mss_;
    }
  }
  void OnFastRecovery(uint32_t flight, TimePoint) override {
    ssthresh_ = std::max(flight / 2, 2 * mss_);
    cwnd_ = ssthresh_;
    ca_bytes_ = 0;
  }
  void OnTimeout(uint32_t flight, TimePoint) override {
    ssthresh_ = std::max(flight / 2, 2 * mss_);
    cwnd_ = mss_;
    ca_bytes_ = 0;
  }
};

// RFC 9438 with C = 0.4 and beta = 0.7, windows in segments.
class Cubic : public CongestionControl {
 public:
  explicit Cubic(uint32_t mss) : CongestionControl("cubic", mss) {}

  void OnAck(uint32_t acked, std::chrono::nanoseconds srtt, TimePoint now) override {
    acked = SlowStart(acked);
    if (acked == 0) return;
    // A zero epoch_ means no growth curve is running: the first ACK past slow start begins one.
    if (epoch_ == TimePoint{}) {
      epoch_ = now;
      double cwnd_seg = double(cwnd_) / mss_;
      if (w_max_ < cwnd_seg) {
        k_ = 0;
        w_max_ = cwnd_seg;
      } else {
        k_ = std::cbrt(w_max_ * (1 - kBeta) / kC);
      }
      w_est_ = cwnd_seg;
    }
    double rtt = std::max(std::chrono::duration<double>(srtt).count(), 0.001);
    double t = std::chrono::duration<double>(now - epoch_).count();
    double cwnd_seg = double(cwnd_) / mss_;
    // Reno-friendly estimate (section 4.3).
    double acked_seg = double(acked) / mss_;
    w_est_ += kAlphaReno * acked_seg / cwnd_seg;
    double target = kC * std::pow(t + rtt - k_, 3) + w_max_;
    // The lower bound keeps an ACK from shrinking the window, the upper one limits the aim to half
    // as much again.
    target = std::clamp(target, cwnd_seg, 1.5 * cwnd_seg);
    double next = cwnd_seg;
    // The higher curve leads, and each ACK closes its share of the gap: at window 100 and target
    // 110, one segment adds 10 * 1 / 100 = 0.1 segment.
    if (w_est_ > target) {
      next = w_est_ > cwnd_seg ? cwnd_seg + (w_est_ - cwnd_seg) * acked_seg / cwnd_seg : cwnd_seg;
    } else {
      next = cwnd_seg + (target - cwnd_seg) * acked_seg / cwnd_seg;
    }
    // cwnd_ holds whole bytes, so fractions wait here: three steps of 0.4 add one byte and leave
    // 0.2.
    frac_ += (next - cwnd_seg) * mss_;
    if (frac_ >= 1) {
      uint32_t grow = uint32_t(frac_);
      cwnd_ += grow;
      frac_ -= grow;
    }
  }
  void OnFastRecovery(uint32_t flight, TimePoint) override { Reduce(flight); }
  void Restart() override {
    epoch_ = TimePoint{};
    w_max_ = k_ = w_est_ = frac_ = 0;
  }
  void OnTimeout(uint32_t flight, TimePoint) override {
    Reduce(flight);
    cwnd_ = mss_;
  }

 private:
  static constexpr double kC = 0.4, kBeta = 0.7;
  static constexpr double kAlphaReno = 3 * (1 - kBeta) / (1 + kBeta);

  void Reduce(uint32_t flight) {
    // A loss at 80 segments below an old maximum of 100 records 80 * 1.7 / 2 = 68 as the new
    // maximum and cuts the window to 56.
    double cwnd_seg = double(std::max(cwnd_, flight)) / mss_;
    // Fast convergence (section 4.7).
    w_max_ = cwnd_seg < w_max_ ? cwnd_seg * (1 + kBeta) / 2 : cwnd_seg;
    ssthresh_ = std::max(uint32_t(cwnd_seg * kBeta * mss_), 2 * mss_);
    cwnd_ = ssthresh_;
    epoch_ = TimePoint{};
    frac_ = 0;
  }

  TimePoint epoch_{};
  double w_max_ = 0, k_ = 0, w_est_ = 0, frac_ = 0;
};

}  // namespace

uint32_t CongestionControl::SlowStart(uint32_t acked) {
  if (cwnd_ >= ssthresh_) return acked;
  uint32_t inc = std::min(acked, 2 * mss_);
  // Without a threshold the window stops at half the 32-bit range, so it never reaches ssthresh_
  // and nothing is left over.
  cwnd_ = std::min<uint64_t>(uint64_t(cwnd_) + inc, ssthresh_ == UINT32_MAX ? UINT32_MAX / 2 : ssthresh_);
  return cwnd_ >= ssthresh_ ? acked - std::min(acked, inc) : 0;
}

std::unique_ptr<CongestionControl> CongestionControl::New(const std::string& name, uint32_t mss) {
  if (name == "reno") return std::make_unique<NewReno>(mss);
  if (name == "cubic") return std::make_unique<Cubic>(mss);
  return nullptr;
}

void CongestionControl::Resize(uint32_t mss, bool keep_segments) {
  // Segment counts scale with 64-bit products: no window overflows on the way.
  auto scaled = [&](uint32_t bytes, uint64_t floor) -> uint32_t {
    const uint64_t segments = bytes / mss_;
    // From MSS 1000 to 1500, 30 segments become 20, or stay 30 when kept.
    const uint64_t kept = keep_segments ? segments : segments * mss_ / mss;
    return uint32_t(std::min<uint64_t>(std::max(kept, floor) * mss, UINT32_MAX));
  };
  cwnd_ = scaled(cwnd_, 1);
  if (ssthresh_ != UINT32_MAX) ssthresh_ = scaled(ssthresh_, 2);
  if (!keep_segments) {
    ca_bytes_ = 0;
    Restart();
  }
  // Last, because scaled() divides by the old size.
  mss_ = mss;
}

}  // namespace velora::netstack
