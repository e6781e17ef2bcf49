// SstpClient: the echo keepalive, the echo sender and the health probe.
#include <thread>

#include "internal/netio/io_errors.h"
#include "desktop/tunnel/sstp_client.h"
#include "desktop/tunnel/sstp_wire.h"

namespace velora {
namespace {

// This bounds how late sendEchoForSession notices a freed sendMutex_; the pause is spent waiting
// on the echo context, so a cancel or the time limit cuts it short.
constexpr auto kSendLockPoll = std::chrono::milliseconds(1);

// Zero and negative settings both count as unset: an echo_interval of 0 gives 60 s, while 1 ms is
// taken as it stands.
Clock::duration OrDefault(std::chrono::milliseconds value, std::chrono::milliseconds fallback) {
  return value.count() > 0 ? Clock::duration(value) : Clock::duration(fallback);
}

}  // namespace

void SstpClient::setLastEchoResponseTime(Clock::time_point t) {
  MutexLock lock(heartbeatMutex_);
  lastEchoResponseTime_ = t;
}

// The stop handle doubles as the running flag. A keepalive that ended by itself still counts as
// active, because only stopSstpEchoKeepAlive clears the handle.
bool SstpClient::hasActiveHeartbeat() const {
  MutexLock lock(heartbeatMutex_);
  return sstpEchoStop_ != nullptr;
}

void SstpClient::startSstpEchoKeepAlive() {
  // Ending the previous task first, and waiting for it, keeps two keepalives from sharing the
  // handles and the response time below.
  stopSstpEchoKeepAlive();
  SstpConnSession session = currentConnSession();
  Ctx keepalive = Context::WithCancel(currentConnectLifecycle());
  Ctx stop = Context::WithCancel(Context::Background());
  // This must not hang off the connect lifecycle: a cancelled lifecycle would then release
  // stopSstpEchoKeepAlive while the task is still running.
  Ctx done = Context::WithCancel(Context::Background());
  {
    MutexLock lock(heartbeatMutex_);
    sstpEchoStop_ = stop;
    sstpEchoDone_ = done;
    lastEchoResponseTime_ = Clock::now();
    echoResponseTimeout_ = OrDefault(config_->echo_response_timeout, std::chrono::seconds(120));
  }
  std::thread([self = shared_from_this(), session, keepalive, stop, done]() mutable {
    self->runKeepAlive(session, keepalive, stop);
    // The end is told only once the task holds nothing of the client or the
    // connection: either may end right here, and the stop goes on past the end.
    self.reset();
    session = {};
    ReleaseThreadTlsState();
    done->Cancel();
  }).detach();
}

// The handles are swapped out under the lock, so a repeated call finds null and returns at once.
// The wait comes after the lock is released because the task takes heartbeatMutex_ in
// silenceCheck. The keepalive task must not call this itself, as it would wait for its own end.
void SstpClient::stopSstpEchoKeepAlive() {
  Ctx stop, done;
  {
    MutexLock lock(heartbeatMutex_);
    stop = std::exchange(sstpEchoStop_, nullptr);
    done = std::exchange(sstpEchoDone_, nullptr);
  }
  if (stop) stop->Cancel();
  if (done) done->Wait();
}

// Both tickers go through this check. It returns kStop when the session is over or was just closed
// for silence, kNotCommitted when the tick should be skipped, and kGoOn when an echo may be sent.
SstpClient::SilenceVerdict SstpClient::silenceCheck(const SstpConnSession& session, const Ctx& keepalive,
                                                    bool& committed_seen) {
  if (keepalive->Done() || !isConnSessionCurrent(session)) return SilenceVerdict::kStop;
  // The handshake starts the keepalive before the connect commits the session; until
  // then a tick is skipped rather than ending the keepalive for the whole session.
  if (!IsConnected()) return isConnSessionCurrent(session) ? SilenceVerdict::kNotCommitted : SilenceVerdict::kStop;
  if (!committed_seen) {
    // No echo goes out before the commit, so the silence is counted from the first tick
    // that sees it: a slow set-up step must not end the session before an echo was sent.
    committed_seen = true;
    setLastEchoResponseTime(Clock::now());
    return SilenceVerdict::kGoOn;
  }
  Clock::time_point last;
  Clock::duration limit;
  {
    MutexLock lock(heartbeatMutex_);
    last = lastEchoResponseTime_;
    limit = echoResponseTimeout_;
  }
  // The limit itself is still allowed: with 120 s, a silence of exactly 120 s goes on and anything
  // longer closes the session and asks for a reconnect.
  if (Clock::now() - last <= limit) return SilenceVerdict::kGoOn;
  CloseSessionIO(session);
  requestReconnect(log_->Text("heartbeat_timeout_reconnect"));
  return SilenceVerdict::kStop;
}

void SstpClient::runKeepAlive(const SstpConnSession& session, const Ctx& keepalive, const Ctx& stop) {
  // One waiter for every event: the echo send result, the two tickers, K and stop.
  struct Events {
    std::mutex mu;
    std::condition_variable cv;
    bool send_done = false;
    Error send_result;
  };
  auto events = std::make_shared<Events>();
  // Taking the mutex before notifying closes the gap between the waiter's test of its condition
  // and its sleep; without it a cancel landing there would go unnoticed until the next tick.
  auto wake = [events] {
    std::lock_guard<std::mutex> lock(events->mu);
    events->cv.notify_all();
  };
  ScopedOnDone wake_on_k(keepalive, wake);
  ScopedOnDone wake_on_stop(stop, wake);

  const Clock::duration echo_interval = OrDefault(config_->echo_interval, std::chrono::seconds(60));
  const Clock::duration check_period = OrDefault(config_->echo_silence_check, std::chrono::seconds(1));
  Clock::time_point next_echo = Clock::now() + echo_interval;
  Clock::time_point next_check = Clock::now() + check_period;
  bool in_flight = false;
  bool committed_seen = false;
  std::thread sender;

  for (;;) {
    std::unique_lock<std::mutex> lock(events->mu);
    // The wait ends at the nearer ticker. With the defaults of 60 s and 1 s the loop wakes about
    // once a second and sends on roughly every sixtieth wake.
    events->cv.wait_until(lock, std::min(next_echo, next_check), [&] {
      return events->send_done || keepalive->Done() || stop->Done() || Clock::now() >= next_echo ||
             Clock::now() >= next_check;
    });
    if (keepalive->Done() || stop->Done()) break;
    if (events->send_done) {
      events->send_done = false;
      in_flight = false;
      Error result = std::exchange(events->send_result, Error());
      lock.unlock();
      // The finished thread has to be joined before sender is assigned again, since assigning over
      // a joinable std::thread terminates the process.
      sender.join();
      if (!result) continue;
      // A failed send matters only while this session is still the current one; if it was
      // replaced, cancelled or is closing, the loop ends without asking for a reconnect.
      if (!isConnSessionCurrent(session) || keepalive->Done() || result.Is(kErrConnClosing)) break;
      CloseSessionIO(session);
      requestReconnect(log_->Text("heartbeat_send_failed_reconnect"));
      break;
    }
    lock.unlock();
    const Clock::time_point now = Clock::now();
    if (now >= next_echo) {
      // The next tick counts from now rather than from the missed time, so a long stall yields one
      // echo and not a burst.
      next_echo = now + echo_interval;
      const SilenceVerdict verdict = silenceCheck(session, keepalive, committed_seen);
      if (verdict == SilenceVerdict::kStop) break;
      if (verdict == SilenceVerdict::kGoOn && !in_flight) {
        in_flight = true;
        // The write gets a thread of its own so that silence checks continue while it blocks.
        // in_flight keeps it to one sender: an echo tick that finds one busy is dropped, not
        // queued.
        sender = std::thread([self = shared_from_this(), events, keepalive, session] {
          Error result = self->sendEchoForSession(keepalive, session);
          ReleaseThreadTlsState();
          std::lock_guard<std::mutex> guard(events->mu);
          events->send_result = result;
          events->send_done = true;
          events->cv.notify_all();
        });
      }
    }
    if (now >= next_check) {
      next_check = now + check_period;
      if (silenceCheck(session, keepalive, committed_seen) == SilenceVerdict::kStop) break;
    }
  }
  // When the loop left because of stop, keepalive is still live. Cancelling it ends the echo
  // context derived from it, so the join below need not sit out the full write limit.
  keepalive->Cancel();
  if (sender.joinable()) sender.join();  // bounded by the echo write limit
}

Error SstpClient::sendEchoForSession(const Ctx& ctx, const SstpConnSession& session) {
  // One limit covers both the wait for the lock and the write: after 4 s spent on the lock, a 10 s
  // limit leaves 6 s for sending.
  Ctx echo = Context::WithTimeout(ctx, OrDefault(config_->echo_write_timeout, std::chrono::seconds(10)));
  // Never queue behind a data writer: try the lock every millisecond until the limit.
  while (!sendMutex_.try_lock()) {
    if (echo->WaitFor(kSendLockPoll)) return echo->Err();
  }
  Error err = sendEchoLocked(echo, session);
  sendMutex_.unlock();
  return err;
}

// The caller holds sendMutex_. The context and the session are tested again here because either
// may have ended while the lock was awaited.
Error SstpClient::sendEchoLocked(const Ctx& echo, const SstpConnSession& session) {
  if (Error err = echo->Err()) return err;
  if (!isConnSessionCurrent(session) || !IsConnected()) return kErrConnClosing;
  const Clock::time_point deadline = echo->Deadline().value_or(Clock::time_point::max());
  if (Error err = setSessionWriteDeadline(session, deadline)) return err;
  // The write deadline belongs to the connection, not to this echo, so it is reset on every way
  // out, before the caller releases sendMutex_ to the next writer.
  struct ClearDeadline {
    SstpClient* self;
    const SstpConnSession& session;
    ~ClearDeadline() { (void)self->setSessionWriteDeadline(session, Clock::time_point{}); }
  } clear{this, session};
  Error result;
  {
    // Should the limit end the send before it finished, break the session at once.
    ScopedOnDone close_on_expiry(echo, [this, session] { CloseSessionIO(session); });
    const auto request = SstpEchoRequest();
    result = writeConnBuffersLocked(session.conn, {request});
  }
  // An ended context outranks a successful write, because the expiry hook has the session closed
  // by then.
  if (Error err = echo->Err()) return err;
  return result;
}

Error SstpClient::sendSstpEchoRequest() { return sendEchoForSession(currentConnectLifecycle(), currentConnSession()); }

bool SstpClient::verifyConnectionHealth() {
  if (!IsConnected() || connectionLifecycleCancelled()) return false;
  Result<std::shared_ptr<SstpConnReader>> reader = acquireConnReader();
  if (!reader.ok()) return false;
  const SstpConnSession session{(*reader)->conn(), (*reader)->generation()};
  Ctx probe = Context::WithTimeout(currentConnectLifecycle(),
                                   OrDefault(config_->health_probe_timeout, std::chrono::seconds(3)));
  bool passed = false;
  {
    ScopedOnDone close_on_expiry(probe, [this, session] { CloseSessionIO(session); });
    (*reader)->StartReading();
    // The time is taken before the send, so a quick answer counts while an echo response received
    // earlier, for a keepalive echo, does not.
    const Clock::time_point start = Clock::now();
    if (!sendEchoForSession(probe, session)) {
      for (;;) {
        Result<SstpReadResult> frame = (*reader)->Receive(probe);
        if (!frame.ok() || frame->err || !isConnSessionCurrent(session)) break;
        // Other frames that arrive during the probe are dispatched as usual; a dispatch error ends
        // the probe as failed.
        if (handleMessageForSession(frame->msgType, frame->data, session)) break;
        if (frame->msgType == wirenumbers::kEchoResponse && frame->receivedAt >= start) {
          passed = !probe->Done();
          break;
        }
      }
    }
  }
  // The limit can pass between the answer and this point, and the hook then closes the session, so
  // a pass is withdrawn.
  if (probe->Done()) passed = false;
  if (!passed) CloseSessionIO(session);
  probe->Cancel();
  return passed;
}

}  // namespace velora
