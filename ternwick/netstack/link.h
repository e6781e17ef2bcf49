// ChannelLink: the packet-channel link between a stack instance and its owner.
//
// Outbound: the stack writes packets into a bounded queue (a write reports how many it
// accepted and drops the rest when the queue is full). A writer that must not lose its
// packets reserves slots first and writes at most that many; a reservation that finds
// no room arms the room callback, which runs once a read has freed half the queue, and
// refuses every other reservation until the callback's owner calls OpenRoom as it
// serves its waiting writers (they go first). The
// owner takes packets one by one with ReadOutbound, which blocks until a packet, the context's end or Close. Inbound:
// the owner hands packets to InjectInbound, which only enqueues them for the stack's
// dispatcher thread: it never blocks and never calls back into the caller.
// DeliverInbound may instead process a batch on the caller's thread when the stack is
// idle. Close discards the queue and wakes every reader.
//
// Thread-safe. The link's lock is a leaf: nothing else is locked while it is held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/runtime/context.h"

namespace velora::netstack {

using Packet = std::vector<uint8_t>;

inline constexpr uint16_t kProtocolIPv4 = 0x0800;
inline constexpr uint16_t kProtocolIPv6 = 0x86DD;

class ChannelLink {
 public:
  ChannelLink(size_t capacity, uint32_t mtu) : capacity_(capacity), mtu_(mtu) {}
  ChannelLink(const ChannelLink&) = delete;
  ChannelLink& operator=(const ChannelLink&) = delete;

  uint32_t MTU() const { return mtu_; }
  size_t Capacity() const { return capacity_; }
  size_t QueueLength() const;

  // Stack side: returns `reserved` slots of an earlier Reserve, then appends packets in
  // order while there is room; returns how many were accepted (the rest are dropped and
  // counted).
  size_t WritePackets(std::vector<Packet>& packets, size_t reserved = 0);
  // Reserves up to `want` free slots and returns how many; 0 (the queue is full, or a
  // writer waits for room) arms the room callback.
  size_t Reserve(size_t want);
  bool HasRoom() const;
  // Called (outside the link lock) when a read frees room after a write or reservation
  // found the queue full. Set once by the stack before traffic flows.
  void SetRoomCallback(std::function<void()> fn);
  // Ends the refusals that began when a reservation found no room: called by the room
  // callback's owner as it begins serving the writers that waited, atomically with
  // taking their list, so that a writer refused meanwhile is either on that list or
  // finds the room open when it asks again.
  void OpenRoom();
  // Set once before traffic flows (the owner's diagnostics): told of every stack write,
  // outside the link lock, with the packets offered, those taken, whether the link was
  // closed and the queue's length afterwards.
  void SetWriteObserver(std::function<void(size_t asked, size_t accepted, bool closed, size_t queued)> fn);
  // Set once by the stack: receives every injected packet, and every injected batch
  // (`here`: the batch may be processed on the calling thread).
  void SetInboundSink(std::function<void(uint16_t protocol, Packet)> fn,
                      std::function<void(std::vector<Packet>&, bool here)> batch);

  // Owner side.
  void InjectInbound(uint16_t protocol, Packet packet);
  // Several packets at once (the protocol follows each one's version nibble): the stack
  // queues them under one lock and takes them in one batch. The vector is emptied.
  void InjectInbound(std::vector<Packet>& packets);
  // The same, except that when the stack has nothing else running the calling thread
  // processes the batch itself (no hand-off to the dispatcher): endpoint code, the offer
  // of new connections to the forwarder's handler and reader wake-ups may run on it, and
  // it may send packets (readers waiting in ReadOutbound are woken once, when it is
  // done). For an owner's pump thread that holds no lock of its own.
  // With `announce` false the readers are not woken for what the stack queued on this
  // thread: the caller takes it itself (TakeOutbound) once the call returns.
  void DeliverInbound(std::vector<Packet>& packets, bool announce = true);
  // The next outbound packet; nullopt when the context ends or the link is closed.
  std::optional<Packet> ReadOutbound(const Ctx& ctx);
  // The queued outbound packets, at least one and at most `max`, appended to `out` in
  // order (one wait and one lock for all of them); false when the context ends or the
  // link is closed.
  bool ReadOutbound(const Ctx& ctx, std::vector<Packet>& out, size_t max);
  // Waits until an outbound packet is queued, without taking it; false when the context
  // ends or the link is closed.
  bool WaitOutbound(const Ctx& ctx);
  // Takes up to `max` queued outbound packets without waiting; how many it took.
  size_t TakeOutbound(std::vector<Packet>& out, size_t max);
  // Inbound buffers the stack is done with are kept, up to `bytes` of capacity, for the
  // owner to fill again (TakeSpares), so a busy link allocates nothing per packet. Off
  // (0) by default: the stack frees them.
  void KeepSpares(size_t bytes);
  // Moves up to `max` kept buffers (empty, capacity kept) to the end of `out`.
  void TakeSpares(std::vector<Packet>& out, size_t max);
  // Stack side: keeps what fits of `done` (the packets are emptied first).
  template <typename Packets>
  void ReturnSpares(Packets& done) {
    std::lock_guard lock(mu_);
    for (Packet& p : done) {
      if (spare_bytes_ + p.capacity() > spare_limit_) break;
      p.clear();
      spare_bytes_ += p.capacity();
      spares_.push_back(std::move(p));
    }
  }
  // While one lives, what the stack queues on this thread is not announced to the
  // readers: its owner takes it with TakeOutbound afterwards. For calls that never wait
  // once they have sent (an endpoint's Read), so nothing queued waits on the holder.
  class QuietWrites {
   public:
    explicit QuietWrites(const ChannelLink& link);
    ~QuietWrites();
    QuietWrites(const QuietWrites&) = delete;
    QuietWrites& operator=(const QuietWrites&) = delete;
    // True when something was queued since the hold began.
    bool Queued() const;

   private:
    const ChannelLink* previous_;
    bool previousUnannounced_;
  };

  void Close();
  bool Closed() const;
  uint64_t Dropped() const;

 private:
  void PassInbound(std::vector<Packet>& packets, bool here);
  // Moves up to `max` queued packets to `out`; the room callback to run, if a waiting
  // writer may go on.
  std::function<void()> TakeLocked(std::vector<Packet>& out, size_t max);
  // Half the queue is free: the room callback to run, once per refusal.
  std::function<void()> RoomFreedLocked();
  // Waits (releasing the lock meanwhile) until a packet is queued, the link closes or
  // the context ends.
  void WaitLocked(std::unique_lock<std::mutex>& lock, const Ctx& ctx);

  const size_t capacity_;
  const uint32_t mtu_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> queue_;
  size_t reserved_ = 0;
  bool closed_ = false;
  bool want_room_ = false;       // reservations are refused until OpenRoom
  bool room_announced_ = false;  // the room callback ran for the current refusal
  uint64_t dropped_ = 0;
  std::vector<Packet> spares_;
  size_t spare_bytes_ = 0, spare_limit_ = 0;
  std::function<void()> on_room_;
  std::function<void(size_t, size_t, bool, size_t)> on_write_;
  // Shared, so that each delivery copies a pointer instead of the function (and what it
  // captured) while Close may clear them.
  std::shared_ptr<const std::function<void(uint16_t, Packet)>> inbound_;
  std::shared_ptr<const std::function<void(std::vector<Packet>&, bool)>> inbound_batch_;
};

}  // namespace velora::netstack
