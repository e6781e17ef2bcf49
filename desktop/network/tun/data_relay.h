// DataRelay: the uplink packet pump of one connection. One thread reads IP packets from
// the adapter, puts the two-byte PPP protocol number in front (0x0021 IPv4, 0x0057 IPv6)
// and hands the frames to the engine, which sends each as one SSTP data packet. The
// packets wait in a flow queue (flow_queue.h) between the two: each turn the thread takes
// every packet the adapter already holds, then sends one batch (up to kMaxSendBatch) in the
// queue's order, so a bulk transfer's backlog waits in the queue, where a ping or a DNS
// query passes it, rather than in the adapter's first-in-first-out ring. The thread waits
// for the adapter only when the queue is empty, and while the connection would not take a
// batch without waiting it goes on reading, dropping from the fullest flow when the
// queue's bound is reached. A lone packet leaves at once. The downlink direction is the
// engine's own (it writes into the adapter).
//
// Lifetime: Start once, Stop at teardown (does not wait), then close the adapter (which
// ends a pending read) before destroying the relay; the destructor joins the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "desktop/network/tun/flow_queue.h"
#include "desktop/network/tun/tun_interface.h"

namespace velora {

// What the relay needs of the tunnel engine. SendSstpDataPackets sends each frame as one
// SSTP data packet, in order, and copies the frames before it returns, so the relay may
// reuse its buffers at once.
class RelayEngine {
 public:
  virtual ~RelayEngine() = default;
  virtual Error SendSstpDataPackets(std::span<const std::span<const uint8_t>> frames) = 0;
  // Waits at most `limit` until a send would not wait for the connection (its socket holds
  // little unsent data); false when it still would. An engine that cannot tell says true.
  virtual bool WaitSendable(std::chrono::milliseconds /*limit*/) { return true; }
  // Packets the relay dropped from its queue, for the connection's statistics.
  virtual void CountDroppedPackets(size_t /*packets*/) {}
};

inline constexpr size_t kRelayQueueBytes = 2 * 1024 * 1024;

struct DataRelayOptions {
  // The configuration's enable_zero_copy. Frames are always built in place in the
  // relay's read buffers now, so both settings behave alike.
  bool zero_copy = true;
  bool verbose = false;  // one log line per packet
  // The most bytes of packets (with their protocol numbers) waiting for the connection;
  // past it the oldest packets of the fullest flow are dropped. 0: no queue, each turn
  // reads one batch and sends it (waiting for the connection as long as it takes). On by
  // default since a full queue reads only one batch per send or per wait for the
  // connection (ReadRounds): before, it read up to eight, splitting and checksumming large
  // packets mostly to drop them, and cost a fifth of the one-stream throughput.
  size_t queue_bytes = kRelayQueueBytes;
};

class DataRelay {
 public:
  // Neither the adapter nor the engine is owned; both must outlive the relay.
  DataRelay(TunInterface* adapter, RelayEngine* engine, DataRelayOptions options, TunLogFunc log);
  ~DataRelay();
  DataRelay(const DataRelay&) = delete;
  DataRelay& operator=(const DataRelay&) = delete;

  Error Start();
  void Stop();
  bool running() const { return running_; }

  // Most packets read together.
  static constexpr size_t kMaxBatch = 64;
  // Most packets sent together (one TLS write, one system call): two reads' worth, so a
  // bulk transfer costs half the turns (wake-ups, polls and sends) per byte; the queue
  // still lets a new flow's packet pass the backlog at the next turn.
  static constexpr size_t kMaxSendBatch = 2 * kMaxBatch;
  // Reads per turn with a queue: bounded, so that a flooded adapter cannot keep the thread
  // from sending.
  static constexpr size_t kReadRounds = 8;
  // Bytes a flow sends per turn of the queue: a 64 KiB run of one TCP flow stays together,
  // so the far end can still join its segments, and a packet of another flow waits behind
  // at most that much of each busy flow.
  static constexpr size_t kFlowQuantum = 64 * 1024;
  // How long a send may be put off while the connection is full before the thread reads
  // the adapter again.
  static constexpr std::chrono::milliseconds kStallPoll{1};
  // Packets dropped from the queue so far (any thread).
  uint64_t dropped() const { return dropped_.load(); }
  // The most bytes the queue held so far (any thread).
  size_t peak_queued_bytes() const { return peak_queued_.load(); }
  // The read buffer size for an adapter MTU: max(MTU + 4, 1520).
  static size_t ReadBufferSize(int mtu);
  // The PPP protocol of an adapter packet, or 0 to drop it.
  static uint16_t ClassifyPacket(std::span<const uint8_t> packet, bool have_local_ipv6);
  // Reads of kMaxBatch in one turn of a queued relay with `free_slots` free: as many as fit
  // without dropping (at most kReadRounds), but one at least, so that a reader behind a full
  // queue and a stalled connection keeps taking (and dropping) packets at the rate of one
  // read per send or per kStallPoll rather than splitting and checksumming eight reads' worth
  // of large packets only to drop most of them; the rest waits in the adapter's ring.
  static size_t ReadRounds(size_t free_slots);

 private:
  static constexpr size_t kProtocolSize = 2;  // the PPP protocol number in front of a packet
  void tunToSstp();
  // Moves what the adapter holds into `queue` in at most `rounds` reads of kMaxBatch
  // (waiting for a packet only when the queue is empty); false after a read failed.
  bool readAdapter(FlowQueue& queue, size_t rounds);
  void log(const std::string& line) const {
    if (log_) log_(line);
  }

  TunInterface* adapter_;
  RelayEngine* engine_;
  DataRelayOptions options_;
  TunLogFunc log_;
  std::atomic<bool> running_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<size_t> peak_queued_{0};
  std::thread thread_;
  std::vector<std::thread> ended_;
};

}  // namespace velora
