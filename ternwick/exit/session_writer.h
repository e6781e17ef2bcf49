// The session writer: the only writer of a session's TLS stream to the relay. It takes
// complete SSTP packets from the session loop (a control queue of 16, each send waiting
// for its write) and the IP packets the gateway puts into the session's fair queue,
// frames those as PPP in SSTP data packets, writes each unit (or batch) within 8 s,
// returns each packet's charge once written, counts the IP bytes and packets sent, and
// on the first write failure runs the session's fail action and stops.
//
// It owns the session's byte budget (a child of the host budget with the session's
// memory limit), from which it reserves its own buffers and on which the fair queue and
// the gateway draw.
//
// Plain mode writes unit by unit, control first; data packets already queued together
// leave in one write. Batched mode (a resource profile)
// gathers up to 256 frames in one 64 KiB buffer and writes at most 8 control units in a
// row while data waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "internal/runtime/context.h"
#include "ternwick/exit/mailbox.h"
#include "ternwick/exit/relay_stream.h"
#include "ternwick/exit/worker_pool.h"
#include "ternwick/exit/writer_diagnostics.h"
#include "ternwick/packetgateway/budget.h"
#include "ternwick/packetgateway/fair_queue.h"
#include "ternwick/packetgateway/limits.h"

namespace velora::ternwick::exit {

inline constexpr int64_t kWriterReserve = 69616;
inline constexpr int64_t kBatchedReserve = 147456;
inline constexpr size_t kControlSlots = 16;
inline constexpr size_t kBatchBytes = 65536;
inline constexpr size_t kBatchFrames = 256;
inline constexpr int kControlBurst = 8;
// Plain mode writes data packets queued together in one call of at most this many bytes
// and frames: the gather buffer (this plus one largest packet) stays within the writer's
// own reservation.
inline constexpr size_t kPlainGatherBytes = 61440;
inline constexpr size_t kPlainGatherFrames = 64;

struct WriterSettings {
  packetgateway::TCPSendProfile sendProfile = 0;
  packetgateway::ResourceProfile resourceProfile = 0;
  std::shared_ptr<packetgateway::Budget> hostBudget;
  bool diagnostics = false;
  packetgateway::Limits limits;  // normalised
  std::chrono::milliseconds writeDeadline{8000};
};

class SessionWriter {
 public:
  // A running writer, or nullptr for a missing or ended context, a missing stream or
  // fail action, a failed reservation or a queue that cannot be built.
  static std::shared_ptr<SessionWriter> New(const Ctx& ctx, std::shared_ptr<RelayStream> conn,
                                            std::function<void()> fail, WriterSettings settings);
  ~SessionWriter();
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;

  // Queues one complete SSTP packet and waits for its write: its error,
  // sstp_frame_invalid (batched mode, a malformed packet), or "closed".
  Error Send(std::span<const uint8_t> packet);
  // The gateway's output: enqueue without waiting.
  bool Batch(packetgateway::OutputBatch batch);
  // The gateway's waiting output.
  bool TCPBatch(const Ctx& ctx, packetgateway::OutputBatch batch);
  // The gateway's drained stack output: every packet admitted on its own, one wake-up of
  // the writer for all; gives the number refused (all of them once the writer ended).
  size_t BatchEach(std::span<packetgateway::OutputBatch> batches);

  int64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  int64_t packets() const { return packets_.load(std::memory_order_relaxed); }
  // Waits until the writer has stopped.
  void Wait();
  const std::shared_ptr<packetgateway::FairQueue>& queue() const { return queue_; }
  const std::shared_ptr<packetgateway::Budget>& budget() const { return budget_; }
  // With local diagnostics: the writer's counters and first failure; else null.
  const writerDiagnosticsState* diagnostics() const { return diagnostics_.get(); }

 private:
  struct Unit {
    std::vector<uint8_t> raw;
    std::shared_ptr<Mailbox<Error>> ack;  // control only
    int64_t ipBytes = 0;
    std::function<void()> release;      // data only
  };
  SessionWriter(Ctx ctx, std::shared_ptr<RelayStream> conn, std::function<void()> fail, WriterSettings settings)
      : ctx_(std::move(ctx)), conn_(std::move(conn)), fail_(std::move(fail)), settings_(std::move(settings)) {}
  void RunPlain();
  void RunBatched();
  std::optional<Unit> TakeControl();
  std::optional<Unit> TakeData();
  std::optional<Unit> TakeReady();
  Error WriteAll(std::span<const uint8_t> bytes, size_t* written);
  // Plain mode: writes `first` with the data queued behind it; true on failure (the fail
  // action has run).
  bool WriteGathered(Unit first, std::chrono::steady_clock::time_point started);
  bool ControlWaiting();
  // With local diagnostics: the first failed frame or batch, begun at `started`.
  void noteFailure(std::chrono::steady_clock::time_point started, uint32_t dataFrames, uint32_t controlFrames,
                   size_t wire, size_t written, uint32_t complete, uint32_t stage, const Error& err);
  void Stopped();

  const Ctx ctx_;
  const std::shared_ptr<RelayStream> conn_;
  const std::function<void()> fail_;
  const WriterSettings settings_;
  std::shared_ptr<packetgateway::Budget> budget_;
  std::shared_ptr<packetgateway::FairQueue> queue_;
  bool batched_ = false;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Unit> control_;
  bool stopped_ = false;
  Ctx done_ = Context::WithCancel(Context::Background());

  std::atomic<int64_t> bytes_{0}, packets_{0};
  int controlBurst_ = 0;
  std::vector<uint8_t> scratch_;  // batch buffer / the framed data of one plain write
  std::vector<Unit> gathered_;    // plain mode: the data units of one write
  std::unique_ptr<writerDiagnosticsState> diagnostics_;
  int64_t lastWant_ = 0, lastReturned_ = 0;  // the last write call, for the failure record
  bool lastCallFailed_ = false;
  PooledThread thread_;
};

}  // namespace velora::ternwick::exit
