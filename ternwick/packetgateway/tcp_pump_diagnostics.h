// The TCP pumps' own record with local diagnostics: per copy direction, the phase the
// pump is in (reading, pacing, writing), counts and durations of each kind of call, the
// last progress and how the direction ended. Without diagnostics a flow has no record
// and every operation is a test of one absent pointer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/runtime/error.h"

namespace velora::packetgateway {

enum TCPPumpPhase : uint8_t {
  kPumpNotStarted = 0,
  kPumpReading = 1,
  kPumpPacing = 2,
  kPumpWriting = 3,
  kPumpBetweenCalls = 4,
  kPumpFailed = 5,
  kPumpCompleted = 6,
};

enum TCPPumpErrorCode : uint8_t {
  kPumpNoError = 0,
  kPumpEndOfStream = 1,
  kPumpCanceled = 2,
  kPumpDeadline = 3,
  kPumpClosed = 4,
  kPumpShortWrite = 5,
  kPumpOtherError = 6,
};

// The class of a pump's error, first match: end of stream, cancelled, a deadline or I/O
// timeout, a closed connection, a short write, anything else.
TCPPumpErrorCode tcpPumpErrorCode(const Error& err);

struct TCPPumpDirectionDiagnostics {
  uint8_t Phase = kPumpNotStarted;
  int64_t PhaseStartedElapsedNanos = 0;
  bool ReadPending = false, WritePending = false;
  int64_t PendingWriteBytes = 0;
  uint64_t ReadCalls = 0, ReadReturns = 0, ReadBytes = 0;
  int64_t ReadDurationNanos = 0, ReadMaxNanos = 0;
  int64_t LastReadBytes = 0, LastReadReturnedElapsedNanos = 0, LastReadDurationNanos = 0;
  uint8_t LastReadError = kPumpNoError;
  uint64_t WriteCalls = 0, WriteReturns = 0, WriteBytes = 0;
  int64_t WriteDurationNanos = 0, WriteMaxNanos = 0;
  int64_t LastWriteBytes = 0, LastWriteReturnedElapsedNanos = 0, LastWriteDurationNanos = 0;
  uint8_t LastWriteError = kPumpNoError;
  uint64_t PaceCalls = 0, PaceReturns = 0;
  int64_t PaceDurationNanos = 0, PaceMaxNanos = 0;
  int64_t LastReadProgressElapsedNanos = 0, LastWriteProgressElapsedNanos = 0, LastProgressElapsedNanos = 0;
  bool Completed = false;
  uint8_t FailurePhase = kPumpNotStarted;
  uint8_t TerminalError = kPumpNoError;

  bool operator==(const TCPPumpDirectionDiagnostics&) const = default;
};

struct TCPPumpDiagnostics {
  bool Enabled = false;
  TCPPumpDirectionDiagnostics NativeToVirtual, VirtualToNative;
};

// One copy direction; its lock is shared by the pump (writer) and snapshots (readers).
class tcpPumpDirection {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit tcpPumpDirection(TimePoint origin) : origin_(origin) {}

  TimePoint begin(TCPPumpPhase phase);
  void readReturned(TimePoint start, int64_t n, const Error& err);
  void writeReturned(TimePoint start, int64_t n, int64_t remaining, const Error& err);
  void paceReturned(TimePoint start);
  void finish(TCPPumpPhase phase, const Error& err);
  TCPPumpDirectionDiagnostics snapshot() const;

 private:
  int64_t elapsed(TimePoint t) const { return std::chrono::duration_cast<std::chrono::nanoseconds>(t - origin_).count(); }

  const TimePoint origin_;
  mutable std::mutex mu_;
  TCPPumpDirectionDiagnostics value_;
};

// Both directions of one flow.
struct tcpPumpDiagnostics {
  explicit tcpPumpDiagnostics(std::chrono::steady_clock::time_point origin)
      : nativeToVirtual(origin), virtualToNative(origin) {}
  tcpPumpDirection nativeToVirtual, virtualToNative;
};

// A flow's record as its copy; disabled without one.
TCPPumpDiagnostics snapshotPumps(const tcpPumpDiagnostics* pumps);

// The operations through an optional record: each does nothing without one.
inline std::chrono::steady_clock::time_point pumpBegin(tcpPumpDirection* d, TCPPumpPhase phase) {
  return d ? d->begin(phase) : std::chrono::steady_clock::time_point{};
}

}  // namespace velora::packetgateway
