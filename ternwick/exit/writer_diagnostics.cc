/*
 * Keeps a session writer's running totals and the details of its first failure behind one mutex,
 * so that another thread can copy a consistent record while the writer works. Writes and frames
 * add to the totals for the whole session. The failure part is filled once, from what the writer
 * passes in, the state of the session's token and the classification of the error.
 */
#include "ternwick/exit/writer_diagnostics.h"

#include <algorithm>

#include "internal/netio/io_errors.h"
#include "ternwick/exit/writer_errors.h"

namespace velora::ternwick::exit {

using std::chrono::steady_clock;

namespace {

int64_t writerNanos(steady_clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

}  // namespace

void writerDiagnosticsState::recordWrite(int64_t written, int64_t asked, std::chrono::nanoseconds took, bool failed) {
  std::lock_guard lock(mu_);
  packetgateway::addWrite(value_.Writes, written, asked, took.count(), failed);
}

void writerDiagnosticsState::recordFrame(int64_t ipBytes, std::chrono::nanoseconds took, bool failed) {
  std::lock_guard lock(mu_);
  value_.Frames++;
  (ipBytes >= 1 ? value_.DataFrames : value_.ControlFrames)++;
  if (failed) value_.FailedFrames++;
  // A negative duration counts as 0; cast directly, -1 would become the largest uint64_t and spoil
  // both total and maximum.
  const uint64_t d = uint64_t(std::max<int64_t>(took.count(), 0));
  value_.FrameTotalNanos += d;
  value_.FrameMaxNanos = std::max(value_.FrameMaxNanos, d);
}

void writerDiagnosticsState::recordFailure(const writerFailure& f, const Ctx& session) {
  // Taken before the lock, so time spent waiting for it does not count, and used for all the times
  // below so that they agree.
  const auto now = steady_clock::now();
  std::lock_guard lock(mu_);
  packetgateway::WriterFailureDiagnostics& r = value_.FirstFailure;
  // Later failures are often consequences of the first, so they must not overwrite it.
  if (r.Present) return;
  r.Present = true;
  r.Batched = f.batched;
  r.Stage = f.stage;
  r.ElapsedNanos = std::max<int64_t>(writerNanos(now - started_), 0);
  r.BatchElapsedNanos = std::max<int64_t>(writerNanos(now - f.batchStarted), 0);
  r.DeadlineBudgetNanos = kWriteDeadlineBudgetNanos;
  // Left signed, unlike the elapsed times: a failure 1 s past the deadline gives -1'000'000'000.
  // Exactly at the deadline it gives 0 and already counts as expired.
  r.DeadlineRemainingNanos = writerNanos(f.deadline - now);
  r.DeadlineExpired = now >= f.deadline;
  r.BatchWireBytes = f.wireBytes;
  r.BatchWrittenBytes = f.writtenBytes;
  r.DataFrames = f.dataFrames;
  r.ControlFrames = f.controlFrames;
  r.BatchFrames = f.dataFrames + f.controlFrames;
  r.CompleteFrames = f.completeFrames;
  r.WriteWantBytes = f.wantBytes;
  r.WriteReturnedBytes = f.returnedBytes;
  r.OriginalWriteError = f.originalWriteError;
  r.SynthesizedShortWrite = f.synthesizedShortWrite;
  // A null token, or one not yet done, leaves the three context fields at their defaults.
  if (session && session->Done()) {
    r.ContextDone = true;
    const Error why = session->Err();
    r.ContextCanceled = why.Is(kErrCanceled);
    r.ContextDeadlineExceeded = why.Is(kErrDeadlineExceeded);
  }
  const Error& e = f.err;
  r.ErrorCanceled = e.Is(kErrCanceled);
  r.ErrorDeadlineExceeded = isDeadline(e);
  r.ErrorClosed = isClosed(e);
  r.ErrorEOF = e.Is(kErrEOF);
  r.ErrorUnexpectedEOF = e.Is(kErrUnexpectedEOF);
  r.ErrorShortWrite = isShortWrite(e);
  r.NetworkTimeout = e.Is(kErrIOTimeout);
  classifyWriterError(e, r);
}

packetgateway::WriterDiagnostics writerDiagnosticsState::snapshot() const {
  std::lock_guard lock(mu_);
  return value_;
}

}  // namespace velora::ternwick::exit
