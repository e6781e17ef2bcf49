// Congestion control of one TCP sender: NewReno (RFC 5681/6582) and CUBIC (RFC 9438).
//
// Windows count bytes; the sender's loss detection and recovery decide when the events
// below happen. Owned by one endpoint and used under its lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace velora::netstack {

enum class CongestionState : uint8_t { kOpen = 0, kDisorder = 1, kRecovery = 3, kLoss = 4 };

class CongestionControl {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~CongestionControl() = default;

  // `name` is "reno" or "cubic"; nullptr for anything else.
  static std::unique_ptr<CongestionControl> New(const std::string& name, uint32_t mss);

  // New data acknowledged outside recovery.
  virtual void OnAck(uint32_t acked_bytes, std::chrono::nanoseconds srtt, TimePoint now) = 0;
  // Fast retransmit: entering loss recovery with `flight` bytes outstanding.
  virtual void OnFastRecovery(uint32_t flight, TimePoint now) = 0;
  // Retransmission timeout.
  virtual void OnTimeout(uint32_t flight, TimePoint now) = 0;
  // The segment size changed (path MTU).
  void SetMSS(uint32_t mss) { mss_ = mss; }
  // A new segment size for windows that count segments: with `keep_segments` (a local
  // path-MTU cap) both windows keep their segment counts; otherwise (the cap lifted)
  // they shrink by old/new size, to at least 1 and 2 segments, and growth starts afresh.
  void Resize(uint32_t mss, bool keep_segments);

  uint32_t cwnd() const { return cwnd_; }
  uint32_t ssthresh() const { return ssthresh_; }
  void set_cwnd(uint32_t c) { cwnd_ = c; }
  const char* name() const { return name_; }

 protected:
  CongestionControl(const char* name, uint32_t mss) : name_(name), mss_(mss), cwnd_(10 * mss) {}
  // Slow start (RFC 5681 with appropriate byte counting, L = 2); returns leftover bytes.
  uint32_t SlowStart(uint32_t acked);
  // Forgets the algorithm's own history (CUBIC's epoch and window maximum).
  virtual void Restart() {}

  const char* name_;
  uint32_t mss_;
  uint32_t cwnd_;
  uint32_t ssthresh_ = UINT32_MAX;
  uint64_t ca_bytes_ = 0;  // congestion-avoidance byte counter
};

}  // namespace velora::netstack
