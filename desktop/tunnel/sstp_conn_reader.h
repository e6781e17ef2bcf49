// The frame reader of one connection: a task that reads SSTP packets off the
// connection's buffered reader and hands them, one at a time, to one consumer.
//
// Data packets in the data phase take a shorter way: every complete data packet that
// one read of the connection brought is handed, in place and as one batch, to the
// `deliver_data` option on the task itself (the IP packets go straight to the adapter),
// with no hand-off to another thread and no copy. That way is open only while nothing
// waits for or is held by the consumer, so packets keep their order: a control packet
// goes to the consumer, and the packets behind it wait until the consumer asks for the
// next one. What `deliver_data` leaves (PPP control, other protocols, anything outside
// the data phase) goes to the consumer as before.
//
// The hand-off holds at most one result, so the task runs at most two packets ahead of
// its consumer. Receive may be called by one consumer at a time (the handshake, then the
// message loop, or a probe); StartReading/StopReading from any thread. The task keeps
// the reader alive until it ends; it ends on StopReading (once its blocked read returns,
// which closing the connection forces) or after delivering a transport error, and tells
// its end (done_signal) only after letting go of the reader.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "internal/netio/buffered_reader.h"
#include "desktop/tunnel/sstp_packet_reader.h"
#include "internal/netio/tls_conn.h"
#include "internal/runtime/context.h"

namespace velora {

struct SstpReadResult {
  uint16_t msgType = 0;
  std::vector<uint8_t> data;
  Error err;
  Clock::time_point receivedAt{};  // when the frame's first byte arrived
  // `err` is the failure of a data packet the task delivered itself (a dispatch error,
  // not a read error).
  bool dispatchFailed = false;
};

class SstpConnReader : public std::enable_shared_from_this<SstpConnReader> {
 public:
  struct Options {
    std::shared_ptr<const TunnelLog> log;
    // Maps a read error to "connection is closing" when the client no longer reads this
    // connection (normalizeConnReadError).
    std::function<Error(const Error&)> normalize;
    std::function<void(size_t)> on_packet;  // receive statistics
    std::function<void(size_t packets, uint64_t bytes)> on_packets;  // the same, for a batch
    std::function<void()> on_no_route;      // route recovery trigger
    // Delivers the payloads of leading data packets of `frames` on the task; returns how
    // many it took (from the first). A failure of one it took goes to `err` and ends the
    // task once the consumer has it. Not used while DEBUG lines are logged (the
    // consumer's dispatch logs every packet).
    std::function<size_t(std::span<const std::span<const uint8_t>> frames, Error* err)> deliver_data;
  };

  // Most data packets handed to `deliver_data` at once.
  static constexpr size_t kMaxBatch = 64;

  SstpConnReader(std::shared_ptr<TlsConn> conn, std::shared_ptr<BufferedReader> reader, uint64_t generation,
                 Options options);

  const std::shared_ptr<TlsConn>& conn() const { return conn_; }
  uint64_t generation() const { return generation_; }

  void StartReading();
  void StopReading();
  bool Stopped() const { return stop_->Done(); }
  bool Started() const { return started_.load(); }
  // Ends (Done) when StopReading was called.
  const Ctx& stop_signal() const { return stop_; }
  // Ends when the task has ended and holds nothing of the reader any more.
  const Ctx& done_signal() const { return done_; }
  // Reader tasks of the process that have not signalled their end yet.
  static size_t RunningTasksForTest();

  // Starts the task if needed and waits for the next result. "connection is closing"
  // once stopped or after the task has ended; ctx's error when `ctx` (may be null) ends.
  // Calling it again tells the task that the consumer is done with the last result.
  Result<SstpReadResult> Receive(const Ctx& ctx = nullptr);
  // Data packets the task has delivered itself so far.
  uint64_t delivered() const { return delivered_.load(std::memory_order_relaxed); }

 private:
  class TimedSource;
  void Run();
  // Delivers the complete data packets at the front of the buffer while the short way
  // is open. False when the next packet must take the consumer's way (or a delivery
  // failed: `failure` is then set).
  bool DeliverBuffered(const SstpPacketReader& packets, std::optional<SstpReadResult>* failure);
  // Open: nothing waits for or is held by the consumer. Busy: something is. Shut: the
  // short way is not used (no deliver_data, DEBUG lines, protocol errors being counted).
  enum class ShortWay { kOpen, kBusy, kShut };
  ShortWay ShortWayState(const SstpPacketReader& packets);
  // Waits for room and hands `result` to the consumer; false when stopped.
  bool Post(SstpReadResult result);
  static bool EndsTask(const Error& err);

  const std::shared_ptr<TlsConn> conn_;
  const std::shared_ptr<BufferedReader> reader_;
  const uint64_t generation_;
  const Options options_;
  const Ctx stop_ = Context::WithCancel(Context::Background());
  // No parent: the task's last touch of it must not reach process-wide state.
  const Ctx done_ = Context::WithCancel(nullptr);
  std::once_flag stream_once_;
  std::atomic<bool> started_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<SstpReadResult> slot_;
  bool frames_closed_ = false;
  bool consumer_holds_ = false;  // the consumer took a result and has not asked again
  std::atomic<uint64_t> delivered_{0};

  // Touched only by the task.
  Clock::time_point bufferReceivedAt_ = Clock::now();
  Clock::time_point frameReceivedAt_{};
  // When the head of a packet left at the front of the buffer arrived, if one was
  // left there when more was read behind it.
  Clock::time_point headReceivedAt_{};
  Error pendingReadError_;  // a failed read of the short way, for the packet reader
};

}  // namespace velora
