/*
 * Stamps samples and queues them under `mu_`, while run, on a pooled thread, takes them out and
 * calls the sink with the lock released. finish closes the queue to later samples, puts the final
 * one in and waits for `done_`, which run sets once the queue is empty.
 */
#include "ternwick/exit/diagnostics_publisher.h"

namespace velora::ternwick::exit {

using std::chrono::steady_clock;

std::unique_ptr<localDiagnosticsPublisher> localDiagnosticsPublisher::New(bool enabled, LocalDiagnosticsSink sink) {
  if (!enabled || !sink) return nullptr;
  std::unique_ptr<localDiagnosticsPublisher> p(new localDiagnosticsPublisher(std::move(sink)));
  // Started only after construction, since run uses every member. The raw pointer holds because
  // the destructor joins the thread.
  p->thread_ = PooledThread([raw = p.get()] { raw->run(); });
  return p;
}

localDiagnosticsPublisher::localDiagnosticsPublisher(LocalDiagnosticsSink sink)
    : sink_(std::move(sink)), started_(steady_clock::now()) {}

localDiagnosticsPublisher::~localDiagnosticsPublisher() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Ends a periodic delivery in progress; the final sample's token is no child of this one and
  // keeps its own deadline.
  periodic_->Cancel();
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

packetgateway::DeliveryDiagnostics localDiagnosticsPublisher::counters() const {
  return {queued_.load(), delivered_.load(), dropped_.load(), failures_.load(), stopTimeouts_.load(),
          finalDelivered_.load()};
}

LocalDiagnosticsSample localDiagnosticsPublisher::sampleLocked(const packetgateway::LocalDiagnostics& data,
                                                               bool final) {
  LocalDiagnosticsSample s;
  // Numbered before queueing, so a drop shows as a gap: if 1, 2 and 3 are queued undelivered, the
  // sink gets 2 and 3.
  s.Sequence = ++sequence_;
  s.ElapsedNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(steady_clock::now() - started_).count();
  s.Final = final;
  s.Data = data;
  s.Data.Delivery = counters();
  return s;
}

void localDiagnosticsPublisher::queueLocked(LocalDiagnosticsSample sample) {
  if (queue_.size() >= kPublisherSlots) {
    queue_.pop_front();
    dropped_++;
  }
  queue_.push_back(std::move(sample));
  queued_++;
  cv_.notify_all();
}

void localDiagnosticsPublisher::publish(const packetgateway::LocalDiagnostics& data) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  queueLocked(sampleLocked(data, false));
}

packetgateway::DeliveryDiagnostics localDiagnosticsPublisher::finish(const packetgateway::LocalDiagnostics& data) {
  std::unique_lock lock(mu_);
  if (closed_) return counters();
  closed_ = true;
  // Waiting periodic samples count as dropped, so the final one does not spend its short deadline
  // behind them.
  dropped_ += queue_.size();
  queue_.clear();
  finalDeadline_ = steady_clock::now() + kFinalDeliveryLimit;
  queueLocked(sampleLocked(data, true));
  periodic_->Cancel();
  // The wait releases `mu_`, which run needs to take the sample and to set `done_`.
  if (!cv_.wait_until(lock, finalDeadline_, [&] { return done_; })) stopTimeouts_++;
  return counters();
}

void localDiagnosticsPublisher::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) break;  // closed and drained
    LocalDiagnosticsSample sample = std::move(queue_.front());
    queue_.pop_front();
    const auto deadline = sample.Final ? finalDeadline_ : steady_clock::now() + kPeriodicDeliveryLimit;
    const Ctx token = sample.Final ? Context::WithDeadline(Context::Background(), deadline)
                                   : Context::WithDeadline(periodic_, deadline);
    lock.unlock();
    bool ok = false;
    // An exception leaving here would end the thread function before `done_` is set.
    try {
      // The clock decides as well: the timer that ends the token may run late.
      ok = !sink_(token, sample) && !token->Done() && steady_clock::now() < deadline;
    } catch (...) {
      ok = false;  // a sink that throws has failed this delivery
    }
    token->Cancel();
    if (ok) {
      delivered_++;
      if (sample.Final) finalDelivered_ = true;
    } else {
      failures_++;
    }
    lock.lock();
  }
  done_ = true;
  cv_.notify_all();
}

}  // namespace velora::ternwick::exit
