// Stack: one instance of the user-space TCP/IP stack.
//
// A stack terminates the TCP connections of one client. It has a single point-to-point
// NIC on a ChannelLink that (in promiscuous mode) accepts every destination and (with
// spoofing) sends from every source, IPv4 and optionally IPv6 network layers, and a TCP
// layer that only accepts connections: segments that match no endpoint go to the default
// handler (the connection forwarder). Instances share nothing: every table, secret,
// counter and thread belongs to one stack, so two stacks may serve clients with the same
// addresses and ports.
//
// Threads: one dispatcher thread per stack processes inbound packets, path-MTU messages
// and timers; the forwarder's handler threads are stack threads too. An owner that
// delivers a batch with ChannelLink::DeliverInbound while the dispatcher is idle does
// that round of work on its own thread instead (one round at a time, whoever runs it).
// Close stops the stack's threads and Wait waits for them and for a round still running
// on a delivering thread; the owner calls Close and then Wait (never from a stack
// thread) before dropping its reference. Every public method is thread-safe. Locks: an endpoint's
// lock may be held while taking the stack's table, timer or thread locks (leaves).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/runtime/error.h"
#include "ternwick/netstack/address.h"
#include "ternwick/netstack/link.h"
#include "ternwick/netstack/tcp_segment.h"

namespace velora::netstack {

class Endpoint;

inline constexpr int64_t kInboundChargeStep = 64 * 1024;

struct StackOptions {
  bool ipv4 = true;
  bool ipv6 = false;
  std::chrono::nanoseconds time_wait = std::chrono::seconds(60);
  std::chrono::nanoseconds fin_wait2 = std::chrono::seconds(60);
  // Retransmission timeout bounds and the retries before a connection is given up.
  std::chrono::nanoseconds min_rto = std::chrono::milliseconds(200);
  std::chrono::nanoseconds initial_rto = std::chrono::seconds(1);
  int max_retries = 15;         // data retransmissions, and unanswered window probes
  int max_synack_retries = 5;
  // Bytes of inbound packets waiting for the dispatcher; more are dropped and counted.
  size_t inbound_bytes = size_t(8) << 20;
  // Where the memory of inbound packets (queued or being processed) is charged, e.g. the
  // owner's budget: reserved in steps of kInboundChargeStep bytes and given back once
  // processed; a packet whose charge is refused is dropped and counted. Both run under
  // the stack's queue lock and must not call into the stack. Unset: nothing is charged.
  std::function<bool(int64_t)> reserve_memory;
  std::function<void(int64_t)> release_memory;
  // The owner checks the TCP checksum of every packet it hands to the link before it
  // does (a gateway must, before its policy and records see the packet): the stack
  // then takes TCP checksums as verified instead of summing every packet twice. ICMP
  // messages are still checked here.
  bool tcp_checksums_verified = false;
  // Test only: every connection's initial send sequence number and timestamp offset
  // (fuzzers and tests that craft segments must acknowledge it). Never set in production.
  std::optional<uint32_t> test_iss;
  // Test only: no dispatcher thread; the owner runs the stack's work with Poll, on its
  // own clock (a fuzzer drives a stack in process). Never set in production.
  bool manual = false;
};

struct BufferRange {
  int64_t min = 4096, def = 131072, max = 131072;
};

struct TCPStackOptions {
  BufferRange send, receive;
  bool sack = true;
  int recovery = 0;  // loss-recovery bits; 0: no RACK
  std::string congestion = "reno";
};

struct Route {
  Address destination;  // network address
  int prefix = 0;
  int nic = 1;
};

enum class EndpointKind { kTCP, kOther };

struct EndpointEntry {
  TupleKey id;
  EndpointKind kind = EndpointKind::kTCP;
  std::shared_ptr<Endpoint> endpoint;
};

struct StackStats {
  uint64_t forward_max_in_flight_drop = 0;  // SYNs dropped by the forwarder's in-flight limit
  uint64_t malformed = 0;
  uint64_t resets_sent = 0;
  uint64_t pmtu_messages = 0;
  uint64_t inbound_dropped = 0;
};

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  static std::shared_ptr<Stack> New(const StackOptions& options);
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // NIC 1 is the only NIC a stack needs; ids are kept for the callers' vocabulary.
  Error CreateNIC(int id, std::shared_ptr<ChannelLink> link);
  Error SetPromiscuousMode(int nic, bool on);
  Error SetSpoofing(int nic, bool on);
  void SetRouteTable(std::vector<Route> routes);

  Error SetTCPSendBufferRange(BufferRange r);
  Error SetTCPReceiveBufferRange(BufferRange r);
  Error SetTCPSACK(bool on);
  Error SetTCPRecovery(int bits);
  Error SetTCPCongestionControl(const std::string& name);  // "reno" or "cubic"
  TCPStackOptions TCPOptions() const;

  // The handler of TCP segments that match no endpoint (the forwarder's); returns true
  // when it took the segment. Without one, such segments are answered with a reset.
  void SetTCPHandler(std::function<bool(const Segment&)> handler);

  // Every endpoint registered in the demultiplexer.
  std::vector<EndpointEntry> RegisteredEndpoints() const;
  StackStats Stats() const;
  // With StackOptions::manual: one round of work on the calling thread (the queued
  // packets, link-room waiters and the timers due at `now`). Does nothing while another
  // round runs.
  void Poll(TimePoint now);
  // Stops the dispatcher, aborts every endpoint and refuses new work.
  void Close();
  // Waits for every stack thread (dispatcher and handler threads) to end.
  void Wait();
  bool Closed() const { return closed_.load(); }

  // ---- For endpoints and the forwarder of this stack ----
  struct TimerSlot;
  struct TimerEntry {
    std::weak_ptr<Endpoint> ep;
    TimerSlot* slot;
  };
  using TimerQueue = std::multimap<TimePoint, TimerEntry>;
  // An endpoint's single place in the timer queue (guarded by the stack's queue lock).
  struct TimerSlot {
    bool armed = false;
    TimerQueue::iterator it;
    // The entry's node once it fired, kept for the next arming: no allocation per timer.
    TimerQueue::node_type spare;
  };

  const StackOptions& options() const { return options_; }
  uint32_t LinkMTU() const;
  // Queues packets on the link, using `reserved` slots of ReserveLinkSlots first and
  // dropping what does not fit; false when some were dropped.
  bool Send(std::vector<Packet>& packets, size_t reserved = 0);
  // Reserves up to `want` link slots; 0 when the link is full.
  size_t ReserveLinkSlots(size_t want);
  bool LinkHasRoom() const;
  // `ep` gets OnLinkRoom once the link has room again (after a reservation found none).
  // The waiters are woken in turn: those that got no room last time before those that
  // did, so no endpoint takes every freed slot while others wait.
  void WaitForLinkRoom(const std::shared_ptr<Endpoint>& ep);
  // Moves `slot`'s one entry (or adds it) to fire `ep`'s OnTimer at `when`.
  void ScheduleTimer(const std::shared_ptr<Endpoint>& ep, TimerSlot& slot, TimePoint when);
  // Removes `slot`'s entry; the endpoint's destructor calls it.
  void CancelTimer(TimerSlot& slot);
  // Entries in the timer queue (at most one per endpoint).
  size_t TimerEntries() const;
  // On the thread working through a batch of inbound packets: `ep` gets FlushDeferred
  // once the batch is done (one ACK and one reader wake-up for the segments of a batch,
  // as receive offload would give). False elsewhere: the caller acts at once.
  bool DeferToBatchEnd(const std::shared_ptr<Endpoint>& ep);
  Error Register(const std::shared_ptr<Endpoint>& ep);
  // Removes `ep` when it still owns its tuple.
  void Unregister(const Endpoint* ep);
  std::shared_ptr<Endpoint> Lookup(const TupleKey& key) const;
  // Runs fn on a new stack thread; false when the stack is closed.
  bool Spawn(std::function<void()> fn);
  Seq GenerateISN(const TupleKey& key) const;
  // Sends a reset answering `seg` (RFC 9293 section 3.10.7.1).
  void SendReset(const Segment& seg);
  // Offers a segment that matches no endpoint to the default handler (or resets it).
  void DeliverUnmatched(const Segment& seg);
  void CountInFlightDrop() { forward_drops_.fetch_add(1); }
  bool Routable(const Address& dst) const;

  struct Private {};
  Stack(Private, const StackOptions& options);

 private:
  void Start();
  void Inbound(uint16_t protocol, Packet packet);
  // Queues the batch; with `here`, processes it on the calling thread when no round is
  // running.
  void InboundBatch(std::vector<Packet>& packets, bool here);
  // Queues one packet for the dispatcher (queue lock held); false when it does not fit.
  bool EnqueueLocked(Packet&& packet);
  // Charges inbound memory up to `held` bytes; false when the owner refuses.
  bool ChargeLocked(size_t held);
  // Gives back what is charged beyond the held bytes (rounded up to a step).
  void TrimChargeLocked();
  void DispatchLoop();
  // One round of work, run by whoever holds the turn (processing_): the link-room
  // waiters (the room was freed before the round's packets came), then the queued
  // packets, the batch's deferred acknowledgements and due timers.
  struct Round {
    std::deque<Packet> batch;
    bool room = false;
    std::vector<std::weak_ptr<Endpoint>> waiters;
    // Waiters still without the room they need: those that got none, those that got some.
    std::vector<std::weak_ptr<Endpoint>> starved, served;
    ChannelLink* spares = nullptr;
    // Consecutive segments of one connection, handled under one lock of its endpoint.
    std::vector<Segment> tcp_run;
  };
  // Takes the turn and the queued work into round_ (queue lock held).
  void BeginRoundLocked();
  // Timers run at `now`, or at the clock's time once the packets are done.
  void RunRound(std::optional<TimePoint> now = std::nullopt);
  // Gives the turn back and wakes the dispatcher when work or a turn is waiting for it.
  void EndRoundLocked();
  void HandlePacket(const Packet& packet);
  void HandleTCP(const IPView& ip);
  // Hands the round's run of segments to their endpoint (or the unmatched path).
  void FlushTCPRun();
  void HandleICMP(const IPView& ip);
  void RunTimers(TimePoint now);
  // Gives the round's waiters their turns and lists again those still short of room.
  void WakeLinkWaiters();
  void ReapThreadsLocked();

  const StackOptions options_;
  uint8_t isn_secret_[32];

  mutable std::mutex mu_;  // NIC, options, handler
  std::shared_ptr<ChannelLink> link_;
  bool promiscuous_ = false, spoofing_ = false;
  std::vector<Route> routes_;
  TCPStackOptions tcp_;
  // Shared, so that each unmatched segment copies a pointer, not the function.
  std::shared_ptr<const std::function<bool(const Segment&)>> handler_;

  mutable std::mutex table_mu_;
  std::unordered_map<TupleKey, std::shared_ptr<Endpoint>, TupleKeyHash> table_;

  mutable std::mutex queue_mu_;  // inbound queue, timers, link waiters
  std::condition_variable queue_cv_;
  std::deque<Packet> inbound_;
  size_t inbound_bytes_ = 0;
  size_t batch_bytes_ = 0;  // of the batch the dispatcher works on
  // Takes the batch's buffers back and opens its room to everybody when a round serves
  // the endpoints that waited for it (link_ keeps it alive).
  ChannelLink* round_link_ = nullptr;
  int64_t charged_ = 0;     // through options_.reserve_memory
  bool room_ = false;
  bool processing_ = false;   // a round is running (on the dispatcher or a delivering thread)
  bool turn_wanted_ = false;  // the dispatcher waits for that round to end
  TimerQueue timers_;
  std::vector<std::weak_ptr<Endpoint>> link_waiters_;

  std::mutex threads_mu_;
  std::condition_variable threads_cv_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;
  size_t running_ = 0;
  std::thread dispatcher_;
  // Owned by the thread running the round.
  Round round_;
  std::vector<std::shared_ptr<Endpoint>> deferred_;

  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> forward_drops_{0}, malformed_{0}, resets_{0}, pmtu_{0}, inbound_dropped_{0};
};

}  // namespace velora::netstack
