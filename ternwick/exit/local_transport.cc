/*
 * Counts and times what a relay connection and its frame reader do, and serves the result as one
 * snapshot. countedRelayStream brackets each read and write of the inner stream with begin and end
 * on a transportIO, and each close with closeBegin and closeEnd. The frame reader's steps and the
 * hand-over to the session loop go into reader_ under the state's own mutex. Times are stored as
 * nanoseconds since the state was created, so values from different threads can be compared.
 */
#include "ternwick/exit/local_transport.h"

#include <algorithm>

#include "internal/netio/io_errors.h"
#include "internal/runtime/context.h"
#include "ternwick/exit/writer_errors.h"

namespace velora::ternwick::exit {

using std::chrono::steady_clock;

namespace {

// Negative durations become 0, so no stored time or total can go backwards.
int64_t transportNanos(steady_clock::duration d) {
  return std::max<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(), 0);
}

}  // namespace

// The first match wins, so an error that carries several causes is reported under the earliest
// test it meets: one that is both cancelled and closed gives kTransportCanceled.
LocalTransportError localTransportError(const Error& err) {
  if (!err) return kTransportNoError;
  if (err.Is(kErrEOF) || err.Is(packetgateway::kErrEndOfStream)) return kTransportEOF;
  if (err.Is(kErrCanceled)) return kTransportCanceled;
  if (isDeadline(err)) return kTransportDeadline;
  if (isClosed(err)) return kTransportClosed;
  return kTransportOther;
}

// The returned time must be passed to the matching end. Pending and WantBytes hold one call only,
// so calls in one direction must not overlap.
transportIO::TimePoint transportIO::begin(TimePoint origin, int64_t want) {
  const auto now = steady_clock::now();
  std::lock_guard lock(mu_);
  v_.Pending = true;
  v_.Calls++;
  v_.StartedElapsedNanos = transportNanos(now - origin);
  v_.WantBytes = want;
  return now;
}

void transportIO::end(TimePoint origin, TimePoint start, int64_t n, const Error& err) {
  // Taken before the lock, so waiting for a snapshot to finish does not count as time spent in the
  // call.
  const auto now = steady_clock::now();
  const int64_t took = transportNanos(now - start);
  std::lock_guard lock(mu_);
  v_.Pending = false;
  v_.Returns++;
  if (n > 0) v_.Bytes += uint64_t(n);
  if (err) v_.Errors++;
  // A return of 0 bytes is not partial. With 10 wanted, 5 counts here, while 0 and 10 do not.
  if (n > 0 && n < v_.WantBytes) v_.PartialReturns++;
  v_.LastReturnedBytes = n;
  v_.LastError = localTransportError(err);
  v_.LastReturnedElapsedNanos = transportNanos(now - origin);
  v_.TotalNanos += took;
  v_.MaxNanos = std::max(v_.MaxNanos, took);
}

LocalTransportIO transportIO::snapshot() const {
  std::lock_guard lock(mu_);
  return v_;
}

// Reads only the constant started_, so it can be called with or without mu_ held.
int64_t localTransportState::elapsed(TimePoint t) const { return transportNanos(t - started_); }

// The caller must hold mu_, which is not recursive, so this does not lock it again.
void localTransportState::depthLocked(int64_t depth, int64_t capacity) {
  reader_.IncomingDepth = depth;
  reader_.IncomingCapacity = capacity;
  reader_.MaximumObservedIncomingDepth = std::max(reader_.MaximumObservedIncomingDepth, depth);
}

localTransportState::TimePoint localTransportState::readBegin(int64_t depth, int64_t capacity) {
  const auto now = steady_clock::now();
  std::lock_guard lock(mu_);
  reader_.Phase = kReaderReading;
  reader_.PhaseStartedElapsedNanos = elapsed(now);
  reader_.ReadCalls++;
  depthLocked(depth, capacity);
  return now;
}

int64_t localTransportState::readEnd(TimePoint start, uint64_t frameBytes, bool control, const Error& err) {
  const auto now = steady_clock::now();
  const int64_t took = transportNanos(now - start);
  std::lock_guard lock(mu_);
  reader_.ReadReturns++;
  reader_.FrameBytes += frameBytes;
  if (control) reader_.ControlFrames++;
  reader_.ReadTotalNanos += took;
  reader_.ReadMaxNanos = std::max(reader_.ReadMaxNanos, took);
  reader_.LastReadReturnedElapsedNanos = elapsed(now);
  reader_.LastReadError = localTransportError(err);
  // This is the completion time that received later needs to work out how long a read waited for
  // the session loop.
  return reader_.LastReadReturnedElapsedNanos;
}

localTransportState::TimePoint localTransportState::deliverBegin() {
  const auto now = steady_clock::now();
  std::lock_guard lock(mu_);
  reader_.Phase = kReaderHandingOver;
  reader_.PhaseStartedElapsedNanos = elapsed(now);
  reader_.DeliverCalls++;
  return now;
}

void localTransportState::deliverEnd(TimePoint start, bool canceled, int64_t depth) {
  const auto now = steady_clock::now();
  const int64_t took = transportNanos(now - start);
  std::lock_guard lock(mu_);
  reader_.DeliverTotalNanos += took;
  reader_.DeliverMaxNanos = std::max(reader_.DeliverMaxNanos, took);
  // A cancelled hand-over counts its time but not a return, and it leaves the phase and queue
  // depth alone. The phase stays at kReaderHandingOver until readerFinished.
  if (canceled) {
    reader_.DeliverCanceled++;
    return;
  }
  reader_.DeliverReturns++;
  reader_.Phase = kReaderHandedOver;
  reader_.PhaseStartedElapsedNanos = elapsed(now);
  reader_.LastDeliveredElapsedNanos = elapsed(now);
  depthLocked(depth, reader_.IncomingCapacity);
}

void localTransportState::readerFinished() {
  const auto now = steady_clock::now();
  std::lock_guard lock(mu_);
  reader_.Phase = kReaderFinished;
  reader_.PhaseStartedElapsedNanos = elapsed(now);
  reader_.Completed = true;
}

void localTransportState::received(int64_t readCompletedNanos, int64_t depth, int64_t capacity) {
  const int64_t now = elapsed(steady_clock::now());
  std::lock_guard lock(mu_);
  reader_.MainReceived++;
  reader_.LastMainReceivedElapsedNanos = now;
  // The delay from the end of the read to the session loop: completed at 2,000 ns and taken at
  // 5,000 ns gives 3,000.
  reader_.LastReadToMainNanos = std::max<int64_t>(now - readCompletedNanos, 0);
  reader_.MaxReadToMainNanos = std::max(reader_.MaxReadToMainNanos, reader_.LastReadToMainNanos);
  depthLocked(depth, capacity);
}

// Counted before the inner close runs, so a close that hangs shows as CloseCalls one ahead of
// CloseReturns.
void localTransportState::closeBegin() {
  std::lock_guard lock(mu_);
  closeCalls_++;
}

void localTransportState::closeEnd(const Error& err) {
  std::lock_guard lock(mu_);
  closeReturns_++;
  closed_ = true;
  closeError_ = localTransportError(err);
}

// Each part is copied under its own lock, one after another, so the parts may belong to slightly
// different moments. The native reader is queried after mu_ is released, and ElapsedNanos is taken
// last so that it is not earlier than any time copied from the counters.
LocalTransportSnapshot localTransportState::InspectTransport() {
  LocalTransportSnapshot s;
  s.Enabled = true;
  s.RawRead = rawRead.snapshot();
  s.RawWrite = rawWrite.snapshot();
  s.TLSWrite = tlsWrite.snapshot();
  {
    std::lock_guard lock(mu_);
    s.Reader = reader_;
    s.CloseCalls = closeCalls_;
    s.CloseReturns = closeReturns_;
    s.Closed = closed_;
    s.LastCloseError = closeError_;
  }
  if (native_) {
    s.NativeSocketAttached = true;
    s.NativeSocket = native_->NativeTCPReaderSnapshot();
  } else {
    s.NativeSocket.SocketError = packetgateway::NativeSocketError::kUnsupported;
  }
  s.ElapsedNanos = elapsed(steady_clock::now());
  return s;
}

Result<size_t> countedRelayStream::Read(std::span<uint8_t> out) {
  const auto start = state_->rawRead.begin(state_->started(), int64_t(out.size()));
  Result<size_t> n = inner_->Read(out);
  // A failed call is recorded with 0 bytes and its error. The caller receives the inner result
  // unchanged.
  state_->rawRead.end(state_->started(), start, n.ok() ? int64_t(*n) : 0, n.ok() ? Error() : n.error());
  return n;
}

Result<size_t> countedRelayStream::Write(std::span<const uint8_t> data) {
  const auto start = state_->tlsWrite.begin(state_->started(), int64_t(data.size()));
  Result<size_t> n = inner_->Write(data);
  state_->tlsWrite.end(state_->started(), start, n.ok() ? int64_t(*n) : 0, n.ok() ? Error() : n.error());
  return n;
}

void countedRelayStream::Close() {
  state_->closeBegin();
  inner_->Close();
  state_->closeEnd(Error());
}

localTransport newLocalTransport(std::shared_ptr<RelayStream> conn, bool enabled) {
  if (!enabled || !conn) return {std::move(conn), nullptr};
  std::shared_ptr<packetgateway::NativeTCPReaderInspector> native;
  // The second pointer shares ownership with conn, so the connection stays alive as long as the
  // state may query its native reader.
  if (auto* reader = dynamic_cast<packetgateway::NativeTCPReaderInspector*>(conn.get())) native = {conn, reader};
  auto state = std::make_shared<localTransportState>(std::move(native));
  auto counted = std::make_shared<countedRelayStream>(conn, state);
  return {std::move(counted), std::move(state)};
}

}  // namespace velora::ternwick::exit
