// The transport counters of a session with local diagnostics: the relay connection's raw
// reads, writes and close, the session writer's TLS writes, the frame reader's progress
// and the hand-over of its reads to the session loop, and the relay socket's own
// native TCP reader when the connection offers one.
//
// Each direction has its own lock (reads, TLS writes and raw writes run on different
// threads); the reader and close fields share one more.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "internal/runtime/error.h"
#include "ternwick/exit/relay_stream.h"
#include "ternwick/packetgateway/native_tcp_reader.h"

namespace velora::ternwick::exit {

enum LocalTransportError : uint8_t {
  kTransportNoError = 0,
  kTransportEOF = 1,
  kTransportCanceled = 2,
  kTransportDeadline = 3,
  kTransportClosed = 4,
  kTransportOther = 5,
};
LocalTransportError localTransportError(const Error& err);

struct LocalTransportIO {
  bool Pending = false;
  uint64_t Calls = 0, Returns = 0, Bytes = 0, Errors = 0, PartialReturns = 0;
  int64_t StartedElapsedNanos = 0, LastReturnedElapsedNanos = 0, TotalNanos = 0, MaxNanos = 0;
  int64_t WantBytes = 0, LastReturnedBytes = 0;
  uint8_t LastError = kTransportNoError;
};

enum : uint8_t {
  kReaderNotStarted = 0,
  kReaderReading = 1,
  kReaderHandingOver = 2,
  kReaderHandedOver = 3,
  kReaderFinished = 4,
};

struct LocalTransportReader {
  uint8_t Phase = kReaderNotStarted;
  int64_t PhaseStartedElapsedNanos = 0;
  uint64_t ReadCalls = 0, ReadReturns = 0, FrameBytes = 0, ControlFrames = 0;
  int64_t ReadTotalNanos = 0, ReadMaxNanos = 0, LastReadReturnedElapsedNanos = 0;
  uint8_t LastReadError = kTransportNoError;
  uint64_t DeliverCalls = 0, DeliverReturns = 0, DeliverCanceled = 0;
  int64_t DeliverTotalNanos = 0, DeliverMaxNanos = 0, LastDeliveredElapsedNanos = 0;
  int64_t IncomingDepth = 0, MaximumObservedIncomingDepth = 0, IncomingCapacity = 0;
  uint64_t MainReceived = 0;
  int64_t LastMainReceivedElapsedNanos = 0, LastReadToMainNanos = 0, MaxReadToMainNanos = 0;
  bool Completed = false;
};

struct LocalTransportSnapshot {
  bool Enabled = false;
  int64_t ElapsedNanos = 0;
  bool NativeSocketAttached = false;
  packetgateway::NativeTCPReaderSnapshot NativeSocket;
  LocalTransportIO RawRead, RawWrite, TLSWrite;
  LocalTransportReader Reader;
  uint64_t CloseCalls = 0, CloseReturns = 0;
  bool Closed = false;
  uint8_t LastCloseError = kTransportNoError;
};

class LocalTransportInspector {
 public:
  virtual ~LocalTransportInspector() = default;
  virtual LocalTransportSnapshot InspectTransport() = 0;
};

// One counted direction.
class transportIO {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint begin(TimePoint origin, int64_t want);
  void end(TimePoint origin, TimePoint start, int64_t n, const Error& err);
  LocalTransportIO snapshot() const;

 private:
  mutable std::mutex mu_;
  LocalTransportIO v_;
};

class localTransportState : public LocalTransportInspector {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit localTransportState(std::shared_ptr<packetgateway::NativeTCPReaderInspector> native)
      : started_(std::chrono::steady_clock::now()), native_(std::move(native)) {}

  LocalTransportSnapshot InspectTransport() override;

  transportIO rawRead, rawWrite, tlsWrite;
  TimePoint started() const { return started_; }
  int64_t elapsed(TimePoint t) const;

  // The frame reader's steps; depth and capacity are the queue's fill and size.
  TimePoint readBegin(int64_t depth, int64_t capacity);
  // Gives the read's completion, in nanoseconds since the counters started.
  int64_t readEnd(TimePoint start, uint64_t frameBytes, bool control, const Error& err);
  TimePoint deliverBegin();
  void deliverEnd(TimePoint start, bool canceled, int64_t depth);
  void readerFinished();
  // The session loop took a read that completed at `readCompletedNanos`.
  void received(int64_t readCompletedNanos, int64_t depth, int64_t capacity);
  void closeBegin();
  void closeEnd(const Error& err);

 private:
  void depthLocked(int64_t depth, int64_t capacity);

  const TimePoint started_;
  const std::shared_ptr<packetgateway::NativeTCPReaderInspector> native_;
  std::mutex mu_;
  LocalTransportReader reader_;
  uint64_t closeCalls_ = 0, closeReturns_ = 0;
  bool closed_ = false;
  uint8_t closeError_ = kTransportNoError;
};

// The snapshot of an optional state: Enabled false without one.
inline LocalTransportSnapshot inspectTransport(localTransportState* s) {
  return s ? s->InspectTransport() : LocalTransportSnapshot{};
}

// The relay connection with its reads, writes and close counted. It wraps the TLS stream:
// its writes are the writer's writes into TLS (TLSWrite); the socket writes that TLS makes
// underneath stay inside the TLS connection, so RawWrite is not counted.
class countedRelayStream : public RelayStream {
 public:
  countedRelayStream(std::shared_ptr<RelayStream> inner, std::shared_ptr<localTransportState> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}
  Result<size_t> Read(std::span<uint8_t> out) override;
  Result<size_t> Write(std::span<const uint8_t> data) override;
  Error SetDeadline(std::optional<TimePoint> deadline) override { return inner_->SetDeadline(deadline); }
  Error SetReadDeadline(std::optional<TimePoint> deadline) override { return inner_->SetReadDeadline(deadline); }
  Error SetWriteDeadline(std::optional<TimePoint> deadline) override { return inner_->SetWriteDeadline(deadline); }
  void Close() override;

 private:
  const std::shared_ptr<RelayStream> inner_;
  const std::shared_ptr<localTransportState> state_;
};

struct localTransport {
  std::shared_ptr<RelayStream> conn;         // the connection to use
  std::shared_ptr<localTransportState> state;  // null when not enabled
};
// Wraps `conn` for counting when enabled; else gives it back unchanged.
localTransport newLocalTransport(std::shared_ptr<RelayStream> conn, bool enabled);

}  // namespace velora::ternwick::exit
