// FairQueue: the output queue of one exit session toward its client.
//
// The gateway hands every packet for the client over as an OutputBatch; the session
// writer pops them one by one. The queue bounds what one session's output may hold (a
// global byte limit reserved once in the session budget, a per-flow limit, at most 512
// charged flows) and shares the link among flows: plain round robin, or deficit round
// robin (quantum 4,096) that serves small TCP control segments ahead of bulk data. Costs
// are packet length + 64. A popped packet stays charged until its release runs.
//
// Many producers, one consumer; every method is thread-safe. A waiting EnqueueWait holds
// no lock; it wakes on a release, on Close or at the end of its context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "internal/runtime/context.h"
#include "ternwick/packetgateway/budget.h"
#include "ternwick/packetgateway/flow.h"
#include "ternwick/packetgateway/limits.h"

namespace velora::packetgateway {

struct QueueDiagnostics {
  int64_t GlobalLimitBytes = 0, DatagramFlowLimitBytes = 0, TCPFlowLimitBytes = 0;
  uint64_t AcceptedBatches = 0, RejectedInvalid = 0, RejectedClosed = 0, RejectedFlowRecords = 0,
           RejectedGlobalBytes = 0, RejectedFlowBytes = 0;
  int64_t PeakQueuedPackets = 0, PeakChargedFlows = 0, PeakFlowBytes = 0;
  uint64_t WaitCalls = 0, WaitNanos = 0, WaitCanceled = 0;
  int64_t WaitingWriters = 0, PeakWaiters = 0;
};

struct QueueSnapshot {
  int64_t Bytes = 0, PeakBytes = 0, Flows = 0, Packets = 0;
  uint64_t DroppedDatagrams = 0, DroppedPackets = 0;
  QueueDiagnostics Diagnostics;
};

// A one-slot signal: raising a raised signal does nothing; Wait takes the raise.
class ReadySignal {
 public:
  void Raise();
  // True when the signal was (or became) raised; false when ctx ended first.
  bool Wait(const Ctx& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// True for a TCP control segment (SYN, RST, ACK, FIN+ACK, SYN+ACK or RST+ACK without
// payload, at most 120 bytes, correct checksum) of `flow` toward the client.
bool protectedTCPPacket(const std::vector<uint8_t>& packet, const FlowID& flow);

class FairQueue : public std::enable_shared_from_this<FairQueue> {
 public:
  static std::shared_ptr<FairQueue> NewFairQueue(std::shared_ptr<Budget> budget, int64_t max, int64_t per_flow,
                                                 bool diagnostics = false);
  static std::shared_ptr<FairQueue> NewFairQueueWithTCPProfile(std::shared_ptr<Budget> budget, int64_t max,
                                                               int64_t per_flow, TCPSendProfile send,
                                                               bool diagnostics = false);
  static std::shared_ptr<FairQueue> NewFairQueueWithResources(std::shared_ptr<Budget> budget, int64_t max,
                                                              int64_t per_flow, TCPSendProfile send,
                                                              ResourceProfile resource, bool diagnostics = false);
  ~FairQueue();
  FairQueue(const FairQueue&) = delete;
  FairQueue& operator=(const FairQueue&) = delete;

  // Queues the batch or refuses it at once. The queue keeps the packets' buffers.
  bool Enqueue(OutputBatch batch) { return enqueue(nullptr, std::move(batch)); }
  // Queues the batch, waiting for global space until ctx ends.
  bool EnqueueWait(const Ctx& ctx, OutputBatch batch);
  // Queues every packet of the batches that Enqueue would take as a batch of its own,
  // under one lock and with one ready signal for all; gives the number refused (each
  // counted as Enqueue counts a refused batch of one). The queue keeps the buffers of the
  // packets it takes.
  size_t EnqueueEach(std::span<OutputBatch> batches);
  ReadySignal& Ready() { return ready_; }

  struct Popped {
    std::vector<uint8_t> packet;
    std::function<void()> release;  // acts at most once
  };
  std::optional<Popped> Pop();
  QueueSnapshot Snapshot() const;
  void Close();

  struct Private {};
  FairQueue(Private, std::shared_ptr<Budget> budget, int64_t max, int64_t per_flow, bool diagnostics);

 private:
  struct queuedPacket {
    std::vector<uint8_t> raw;
    int64_t cost = 0;
    bool isProtected = false;
  };
  struct queuedFlow {
    std::deque<queuedPacket> packets;
    int64_t cost = 0;
    int64_t deficit = 0;
  };

  // Why a batch of `cost` bytes (`bulk` of them not protected) cannot be queued now.
  enum class Shortage { kNone, kClosed, kRecords, kGlobal, kFlow };
  static int64_t packetCost(const std::vector<uint8_t>& packet);
  static bool validPacket(const std::vector<uint8_t>& packet);
  Shortage shortageLocked(const FlowID& flow, int64_t cost, int64_t bulk, bool waiting) const;
  void acceptLocked(const FlowID& flow, std::span<std::vector<uint8_t>> packets, const char* protectedFlags,
                    int64_t cost, int64_t bulk);
  void countRefusalLocked(Shortage why, bool datagram, size_t packets);
  bool enqueue(const Ctx& ctx, OutputBatch batch);
  std::pair<size_t, bool> selectDRRLocked();
  void releasePacket(const FlowID& flow, int64_t cost, bool isProtected);
  void signalSpaceLocked();
  void releaseIfClosedLocked();

  mutable std::mutex mu_;
  std::shared_ptr<Budget> budget_;
  const int64_t max_;
  const int64_t perFlow_;
  int64_t tcpPerFlow_ = 0;
  std::unordered_map<FlowID, queuedFlow, FlowIDHash> flows_;
  std::list<FlowID> order_;
  int64_t used_ = 0, peak_ = 0, packets_ = 0;
  bool closed_ = false, released_ = false;
  std::unordered_map<FlowID, int64_t, FlowIDHash> charges_;
  ReadySignal ready_;
  std::condition_variable space_;
  uint64_t space_epoch_ = 0;
  uint64_t droppedDatagrams_ = 0, droppedPackets_ = 0;
  std::optional<QueueDiagnostics> diagnostics_;
  bool drr_ = false;
  int64_t protectedReserve_ = 0, bulkUsed_ = 0, protectedHeads_ = 0, priorityBurst_ = 0;
};

}  // namespace velora::packetgateway
