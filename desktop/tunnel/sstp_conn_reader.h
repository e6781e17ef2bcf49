// The frame reader of one connection: a task that reads SSTP packets off the
// connection's buffered reader and hands them, one at a time, to one consumer.
//
// The hand-off holds at most one result, so the task runs at most two packets ahead of
// its consumer. Receive may be called by one consumer at a time (the handshake, then the
// message loop, or a probe); StartReading/StopReading from any thread. The task keeps
// the reader alive until it ends; it ends on StopReading (once its blocked read returns,
// which closing the connection forces) or after delivering a transport error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "desktop/tunnel/buffered_reader.h"
#include "desktop/tunnel/sstp_packet_reader.h"
#include "desktop/tunnel/tls_conn.h"
#include "internal/runtime/context.h"

namespace velora {

struct SstpReadResult {
  uint16_t msgType = 0;
  std::vector<uint8_t> data;
  Error err;
  Clock::time_point receivedAt{};  // when the frame's first byte arrived
};

class SstpConnReader : public std::enable_shared_from_this<SstpConnReader> {
 public:
  struct Options {
    std::shared_ptr<const TunnelLog> log;
    // Maps a read error to "connection is closing" when the client no longer reads this
    // connection (normalizeConnReadError).
    std::function<Error(const Error&)> normalize;
    std::function<void(size_t)> on_packet;  // receive statistics
    std::function<void()> on_no_route;      // route recovery trigger
  };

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
  // Ends when the task has ended.
  const Ctx& done_signal() const { return done_; }

  // Starts the task if needed and waits for the next result. "connection is closing"
  // once stopped or after the task has ended; ctx's error when `ctx` (may be null) ends.
  Result<SstpReadResult> Receive(const Ctx& ctx = nullptr);

 private:
  class TimedSource;
  void Run();
  static bool EndsTask(const Error& err);

  const std::shared_ptr<TlsConn> conn_;
  const std::shared_ptr<BufferedReader> reader_;
  const uint64_t generation_;
  const Options options_;
  const Ctx stop_ = Context::WithCancel(Context::Background());
  const Ctx done_ = Context::WithCancel(Context::Background());
  std::once_flag stream_once_;
  std::atomic<bool> started_{false};

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<SstpReadResult> slot_;
  bool frames_closed_ = false;

  // Touched only by the task.
  Clock::time_point bufferReceivedAt_ = Clock::now();
  Clock::time_point frameReceivedAt_{};
};

}  // namespace velora
