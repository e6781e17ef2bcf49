// Deadlines of a relay pump, set on its connections only when they have moved on by a
// sixteenth of their limit: setting one on a stack endpoint takes the endpoint's lock,
// which the stack's own thread holds while it delivers, so a pump that re-armed its
// deadline before every read and write would meet that lock twice per hand-off.
//
// A read deadline stays exact: one that fires early (it was armed up to a sixteenth of
// the limit before the read began) is re-armed to the read's own deadline and the read
// is tried again. A write deadline may fire up to a sixteenth of the limit early, since
// a write that timed out may have taken part of its bytes and cannot be repeated.
#pragma once

#include <atomic>
#include <chrono>

#include "internal/runtime/error.h"
#include "ternwick/netstack/errors.h"
#include "ternwick/packetgateway/native_conn.h"

namespace velora::packetgateway {

// Set by a flow once one direction has ended: the other pump then has until
// `stallDeadline` for its next read.
struct pumpStop {
  std::atomic<bool> stopped{false};
  std::atomic<std::chrono::steady_clock::time_point> stallDeadline{};
};

class pumpDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // Arms `t` on the connection unless the one armed is at most a sixteenth of `limit`
  // earlier; true when it set one.
  template <typename Set>
  bool arm(Clock::time_point t, std::chrono::nanoseconds limit, Set&& set) {
    if (armed_ != Clock::time_point{} && t - armed_ < limit / 16 && t >= armed_) return false;
    armed_ = t;
    set(t);
    return true;
  }
  // The deadline currently armed (zero before the first).
  Clock::time_point armed() const { return armed_; }
  // Forgets the armed deadline, after someone else set one on the connection.
  void forget() { armed_ = Clock::time_point{}; }

  static bool isTimeout(const Error& e) { return e.Is(kErrDeadline) || e.Is(netstack::kErrTimeout); }

 private:
  Clock::time_point armed_{};
};

}  // namespace velora::packetgateway
