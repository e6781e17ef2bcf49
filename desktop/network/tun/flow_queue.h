// FlowQueue: the uplink relay's queue between the adapter and the connection. Packets wait
// in a fixed set of slots, allocated once (so what it holds never grows past its bound),
// sorted into flows by a hash of addresses, protocol and ports, and leave by deficit round
// robin with a flow that has just become active (a ping, a DNS query, a keystroke) served
// before the flows that have waited longer: a bulk transfer's backlog no longer delays every
// other packet. When the slots run out, the oldest packet of the flow holding the most bytes
// is dropped, as a router would, and that flow's TCP sender slows down.
//
// Not thread-safe: the relay's one thread reads into it and sends from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velora {

class FlowQueue {
 public:
  // `slots` packets of at most `slot_size` bytes each; a flow sends up to `quantum` bytes
  // (at least one packet) per turn.
  FlowQueue(size_t slots, size_t slot_size, size_t quantum);

  // A hash of the flow of the IP packet `packet` (IPv4 or IPv6: addresses, protocol and,
  // for TCP and UDP, the ports); 0 for anything shorter than its headers.
  static uint32_t FlowHash(std::span<const uint8_t> packet);

  // Slots to read into, up to `want` (at most out.size()): the free ones first, then those
  // of the oldest packets of the fullest flows. Fills out[0..n) and returns n. A reserved
  // slot is either committed or given back by the next Reserve or EndReserve; a queued
  // packet whose slot was committed over is dropped then, and one whose slot was not stays
  // queued where it was (a read that found less than it had room for drops no more than
  // it needed).
  size_t Reserve(size_t want, std::span<std::span<uint8_t>> out);
  // Queues the first `size` bytes of reserved slot `index` as a packet of flow `hash`.
  void Commit(size_t index, size_t size, uint32_t hash);
  // Marks reserved slot `index` as written but not queued (a packet read and then
  // rejected): a packet lent by it is dropped, since its bytes are gone.
  void Discard(size_t index);
  // Gives back the reserved slots that were not committed.
  void EndReserve();

  // Fills `out` with the next packets in service order and returns their number. Their
  // slots stay taken until Release (the caller sends from them first).
  size_t Take(std::span<std::span<const uint8_t>> out);
  void Release();

  bool empty() const { return packets_ == 0; }
  size_t packets() const { return packets_; }
  size_t bytes() const { return bytes_; }
  // Packets dropped to make room since the queue was made.
  uint64_t dropped() const { return dropped_; }
  // The bytes of slot memory the queue holds (its bound, fixed at construction).
  size_t capacity_bytes() const { return storage_.size(); }

  static constexpr size_t kFlows = 256;

 private:
  static constexpr int32_t kNone = -1;
  enum class List : uint8_t { kNone, kNew, kOld };
  struct Flow {
    int32_t head = kNone;  // oldest packet (slot index)
    int32_t tail = kNone;
    size_t bytes = 0;
    int64_t deficit = 0;
    int32_t next = kNone;  // the next flow of the list it is on
    List list = List::kNone;
  };
  struct FlowList {
    int32_t head = kNone;
    int32_t tail = kNone;
  };

  std::span<uint8_t> slot(int32_t index) {
    return std::span<uint8_t>(storage_).subspan(static_cast<size_t>(index) * slot_size_, slot_size_);
  }
  void pushFlow(FlowList& list, List which, int32_t flow);
  int32_t popFlow(FlowList& list);
  // Unlinks and returns the oldest packet of `flow` (which has one).
  int32_t popPacket(Flow& flow);
  // Puts packet `s` back at the head of `flow`.
  void restorePacket(Flow& flow, int32_t s);
  // Reserves the slots of up to `count` of the oldest packets of the flow holding the most
  // bytes (unlinked until EndReserve drops or restores them).
  void reserveFromFullest(size_t count);

  const size_t slot_size_;
  const int64_t quantum_;
  std::vector<uint8_t> storage_;
  std::vector<int32_t> next_;   // per slot: the next packet of its flow
  std::vector<uint32_t> size_;  // per slot: the packet's size
  std::vector<int32_t> free_;   // free slots
  std::vector<int32_t> reserved_;
  std::vector<int32_t> victim_flow_;  // per reserved slot: the flow its packet was lent by, or kNone
  std::vector<int32_t> taken_;
  std::vector<Flow> flows_;
  FlowList new_;
  FlowList old_;
  size_t packets_ = 0;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace velora
