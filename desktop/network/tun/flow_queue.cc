#include "desktop/network/tun/flow_queue.h"

#include <algorithm>

namespace velora {
namespace {

constexpr uint8_t kTcp = 6;
constexpr uint8_t kUdp = 17;

// FNV-1a over `bytes`, continuing from `hash`.
uint32_t Mix(uint32_t hash, std::span<const uint8_t> bytes) {
  for (uint8_t b : bytes) hash = (hash ^ b) * 16777619u;
  return hash;
}

}  // namespace

FlowQueue::FlowQueue(size_t slots, size_t slot_size, size_t quantum)
    : slot_size_(slot_size),
      quantum_(static_cast<int64_t>(std::max<size_t>(quantum, 1))),
      storage_(slots * slot_size),
      next_(slots, kNone),
      size_(slots, 0),
      flows_(kFlows) {
  free_.reserve(slots);
  reserved_.reserve(slots);
  victim_flow_.reserve(slots);
  taken_.reserve(slots);
  for (size_t i = slots; i > 0; --i) free_.push_back(static_cast<int32_t>(i - 1));
}

uint32_t FlowQueue::FlowHash(std::span<const uint8_t> packet) {
  uint32_t hash = 2166136261u;
  uint8_t protocol = 0;
  size_t transport = 0;  // where the ports are, when the packet has them
  if (packet.size() >= 20 && packet[0] >> 4 == 4) {
    protocol = packet[9];
    hash = Mix(hash, packet.subspan(9, 1));
    hash = Mix(hash, packet.subspan(12, 8));
    // Only a first fragment (offset 0) carries the ports.
    const bool later_fragment = ((packet[6] & 0x1f) | packet[7]) != 0;
    if (!later_fragment) transport = static_cast<size_t>(packet[0] & 0x0f) * 4;
  } else if (packet.size() >= 40 && packet[0] >> 4 == 6) {
    protocol = packet[6];
    hash = Mix(hash, packet.subspan(6, 1));
    hash = Mix(hash, packet.subspan(8, 32));
    transport = 40;
  } else {
    return 0;
  }
  if ((protocol == kTcp || protocol == kUdp) && transport >= 20 && packet.size() >= transport + 4) {
    hash = Mix(hash, packet.subspan(transport, 4));
  }
  return hash;
}

size_t FlowQueue::Reserve(size_t want, std::span<std::span<uint8_t>> out) {
  EndReserve();
  want = std::min(want, out.size());
  // Free slots first: a read that fills only those drops nothing.
  while (reserved_.size() < want && !free_.empty()) {
    reserved_.push_back(free_.back());
    free_.pop_back();
    victim_flow_.push_back(kNone);
  }
  while (reserved_.size() < want && packets_ > 0) reserveFromFullest(want - reserved_.size());
  for (size_t i = 0; i < reserved_.size(); ++i) out[i] = slot(reserved_[i]);
  return reserved_.size();
}

void FlowQueue::Commit(size_t index, size_t size, uint32_t hash) {
  const int32_t s = reserved_[index];
  reserved_[index] = kNone;
  size_[static_cast<size_t>(s)] = static_cast<uint32_t>(std::min(size, slot_size_));
  next_[static_cast<size_t>(s)] = kNone;
  const auto f = static_cast<int32_t>(hash % kFlows);
  Flow& flow = flows_[static_cast<size_t>(f)];
  if (flow.tail == kNone) {
    flow.head = s;
  } else {
    next_[static_cast<size_t>(flow.tail)] = s;
  }
  flow.tail = s;
  flow.bytes += size_[static_cast<size_t>(s)];
  ++packets_;
  bytes_ += size_[static_cast<size_t>(s)];
  if (flow.list == List::kNone) {
    flow.deficit = quantum_;
    pushFlow(new_, List::kNew, f);
  }
}

void FlowQueue::Discard(size_t index) {
  free_.push_back(reserved_[index]);
  reserved_[index] = kNone;  // EndReserve counts a lent packet as dropped
}

void FlowQueue::EndReserve() {
  // Backwards, so that the packets a flow lends back return to its head oldest first.
  for (size_t i = reserved_.size(); i > 0; --i) {
    const int32_t s = reserved_[i - 1];
    const int32_t victim_of = victim_flow_[i - 1];
    if (victim_of == kNone) {
      if (s != kNone) free_.push_back(s);
    } else if (s == kNone) {
      ++dropped_;  // a packet read took its place
    } else {
      restorePacket(flows_[static_cast<size_t>(victim_of)], s);
    }
  }
  reserved_.clear();
  victim_flow_.clear();
}

size_t FlowQueue::Take(std::span<std::span<const uint8_t>> out) {
  size_t count = 0;
  while (count < out.size()) {
    FlowList* list = new_.head != kNone ? &new_ : old_.head != kNone ? &old_ : nullptr;
    if (!list) break;
    const int32_t f = list->head;
    Flow& flow = flows_[static_cast<size_t>(f)];
    if (flow.deficit <= 0) {
      // Its turn is used up: to the back of the long-running flows with a new quantum.
      flow.deficit += quantum_;
      popFlow(*list);
      pushFlow(old_, List::kOld, f);
      continue;
    }
    if (flow.head == kNone) {
      // Emptied. A new flow still goes behind the old ones once, so that a flow sending
      // one packet at a time cannot stay ahead of them for ever.
      popFlow(*list);
      if (list == &new_ && old_.head != kNone) {
        pushFlow(old_, List::kOld, f);
      } else {
        flow.list = List::kNone;
      }
      continue;
    }
    const int32_t s = popPacket(flow);
    flow.deficit -= size_[static_cast<size_t>(s)];
    taken_.push_back(s);
    out[count++] = slot(s).first(size_[static_cast<size_t>(s)]);
  }
  return count;
}

void FlowQueue::Release() {
  for (int32_t s : taken_) free_.push_back(s);
  taken_.clear();
}

void FlowQueue::pushFlow(FlowList& list, List which, int32_t flow) {
  Flow& f = flows_[static_cast<size_t>(flow)];
  f.next = kNone;
  f.list = which;
  if (list.tail == kNone) {
    list.head = flow;
  } else {
    flows_[static_cast<size_t>(list.tail)].next = flow;
  }
  list.tail = flow;
}

int32_t FlowQueue::popFlow(FlowList& list) {
  const int32_t flow = list.head;
  list.head = flows_[static_cast<size_t>(flow)].next;
  if (list.head == kNone) list.tail = kNone;
  return flow;
}

int32_t FlowQueue::popPacket(Flow& flow) {
  const int32_t s = flow.head;
  flow.head = next_[static_cast<size_t>(s)];
  if (flow.head == kNone) flow.tail = kNone;
  flow.bytes -= size_[static_cast<size_t>(s)];
  --packets_;
  bytes_ -= size_[static_cast<size_t>(s)];
  return s;
}

void FlowQueue::restorePacket(Flow& flow, int32_t s) {
  next_[static_cast<size_t>(s)] = flow.head;
  flow.head = s;
  if (flow.tail == kNone) flow.tail = s;
  flow.bytes += size_[static_cast<size_t>(s)];
  ++packets_;
  bytes_ += size_[static_cast<size_t>(s)];
}

void FlowQueue::reserveFromFullest(size_t count) {
  int32_t fullest = kNone;
  for (size_t f = 0; f < flows_.size(); ++f) {
    const Flow& flow = flows_[f];
    if (flow.head != kNone && (fullest == kNone || flow.bytes > flows_[static_cast<size_t>(fullest)].bytes)) {
      fullest = static_cast<int32_t>(f);
    }
  }
  if (fullest == kNone) return;
  // The oldest packets are lent (their sender learns of the loss soonest), as many as the
  // room asked for from the one flow found: a flooded queue looks for the fullest flow once
  // per read, not once per packet.
  Flow& flow = flows_[static_cast<size_t>(fullest)];
  for (; count > 0 && flow.head != kNone; --count) {
    reserved_.push_back(popPacket(flow));
    victim_flow_.push_back(fullest);
  }
}

}  // namespace velora
