// Delivers a session's local diagnostics to a caller's sink: a periodic sample once a
// second and a final one when the session ends. The session loop never waits for the
// sink: samples wait in a queue of two (a full queue drops its oldest) and a delivery
// thread hands them over, each with a token that ends after 250 ms (the final one at the
// finish deadline, 50 ms after finish began). The sink must honour its token: the
// publisher's destructor waits for the delivery thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/runtime/context.h"
#include "ternwick/exit/worker_pool.h"
#include "ternwick/packetgateway/local_diagnostics.h"

namespace velora::ternwick::exit {

struct LocalDiagnosticsSample {
  uint64_t Sequence = 0;      // from 1
  int64_t ElapsedNanos = 0;   // since the publisher started
  bool Final = false;
  packetgateway::LocalDiagnostics Data;
};

using LocalDiagnosticsSink = std::function<Error(const Ctx& ctx, const LocalDiagnosticsSample& sample)>;

inline constexpr size_t kPublisherSlots = 2;
inline constexpr auto kPeriodicDeliveryLimit = std::chrono::milliseconds(250);
inline constexpr auto kFinalDeliveryLimit = std::chrono::milliseconds(50);

class localDiagnosticsPublisher {
 public:
  // A running publisher; nullptr when not enabled or without a sink.
  static std::unique_ptr<localDiagnosticsPublisher> New(bool enabled, LocalDiagnosticsSink sink);
  ~localDiagnosticsPublisher();
  localDiagnosticsPublisher(const localDiagnosticsPublisher&) = delete;
  localDiagnosticsPublisher& operator=(const localDiagnosticsPublisher&) = delete;

  // Queues a periodic sample without waiting.
  void publish(const packetgateway::LocalDiagnostics& data);
  // Delivers the final sample (waiting at most 50 ms), stops and gives the counters; a
  // second call gives the counters only.
  packetgateway::DeliveryDiagnostics finish(const packetgateway::LocalDiagnostics& data);
  // The counters now.
  packetgateway::DeliveryDiagnostics counters() const;

 private:
  explicit localDiagnosticsPublisher(LocalDiagnosticsSink sink);
  LocalDiagnosticsSample sampleLocked(const packetgateway::LocalDiagnostics& data, bool final);
  void queueLocked(LocalDiagnosticsSample sample);
  void run();

  const LocalDiagnosticsSink sink_;
  const std::chrono::steady_clock::time_point started_;
  const Ctx periodic_ = Context::WithCancel(Context::Background());

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  bool done_ = false;
  std::deque<LocalDiagnosticsSample> queue_;
  uint64_t sequence_ = 0;
  std::chrono::steady_clock::time_point finalDeadline_{};

  std::atomic<uint64_t> queued_{0}, delivered_{0}, dropped_{0}, failures_{0}, stopTimeouts_{0};
  std::atomic<bool> finalDelivered_{false};
  PooledThread thread_;
};

// The operations through an optional publisher.
inline void publishDiagnostics(localDiagnosticsPublisher* p, const packetgateway::LocalDiagnostics& data) {
  if (p) p->publish(data);
}
inline packetgateway::DeliveryDiagnostics finishDiagnostics(localDiagnosticsPublisher* p,
                                                            const packetgateway::LocalDiagnostics& data) {
  return p ? p->finish(data) : packetgateway::DeliveryDiagnostics{};
}

}  // namespace velora::ternwick::exit
