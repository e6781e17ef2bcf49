// The session writer's counters and first-failure record with local diagnostics. The
// writer thread records; the session loop copies. Without diagnostics the writer holds
// no state and each record call is a test of one absent pointer.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

#include "internal/runtime/context.h"
#include "ternwick/packetgateway/local_diagnostics.h"

namespace velora::ternwick::exit {

inline constexpr int64_t kWriteDeadlineBudgetNanos = 8'000'000'000;

// What the writer knows of a failed frame or batch when it records it.
struct writerFailure {
  bool batched = false;
  uint32_t stage = 3;  // 1 token ended before the batch, 2 deadline not set, 3 a write failed
  std::chrono::steady_clock::time_point batchStarted{}, deadline{};
  uint64_t wireBytes = 0, writtenBytes = 0;
  uint32_t dataFrames = 0, controlFrames = 0, completeFrames = 0;
  int64_t wantBytes = 0, returnedBytes = 0;
  bool originalWriteError = false, synthesizedShortWrite = false;
  Error err;
};

class writerDiagnosticsState {
 public:
  writerDiagnosticsState() : started_(std::chrono::steady_clock::now()) {}

  // One write call into the TLS stream.
  void recordWrite(int64_t written, int64_t asked, std::chrono::nanoseconds took, bool failed);
  // One frame: `ipBytes` 0 for a control frame.
  void recordFrame(int64_t ipBytes, std::chrono::nanoseconds took, bool failed);
  // The first failure only; `session` is the session's token.
  void recordFailure(const writerFailure& f, const Ctx& session);
  packetgateway::WriterDiagnostics snapshot() const;

 private:
  const std::chrono::steady_clock::time_point started_;
  mutable std::mutex mu_;
  packetgateway::WriterDiagnostics value_;
};

// A copy of the state's record; zero without one.
inline packetgateway::WriterDiagnostics snapshotWriter(const writerDiagnosticsState* s) {
  return s ? s->snapshot() : packetgateway::WriterDiagnostics{};
}

}  // namespace velora::ternwick::exit
