/*
 * Filters packets between tunnel clients and granted service endpoints, keeping state per flow. A
 * packet is parsed, matched against the grants, then passed to admitFlow, which looks up the flow
 * and applies the TCP handshake rules. Only an inbound packet can create a flow; a reply needs an
 * existing one. Both directions build the same client-to-service key, and one mutex guards the
 * flow table, whose size is capped.
 */
#include "desktop/network/gateway/gateway_service_policy.h"

#include <algorithm>

namespace velora {
namespace {

constexpr uint8_t kHandshakeMask = 0x17;  // FIN, SYN, RST, ACK

// Bits outside the mask are ignored: flags 0xC2 give 0x02 and count as a plain SYN, while SYN with
// ACK, 0x12, stays 0x12 and does not.
bool SynOnly(uint8_t flags) { return (flags & kHandshakeMask) == kTcpSyn; }

}  // namespace

// Open addressing with linear probing over twice as many slots as flows; deletion
// shifts the following run back, so lookups never meet tombstones.
class gatewayServicePolicy::FlowTable {
 public:
  FlowTable() : slots_(kSlots), scratch_() { scratch_.reserve(kGatewayMaxFlows); }

  size_t size() const { return size_; }

  Flow* Find(const FlowKey& key, size_t* index) {
    // Ends at the first free slot; the cap on flows keeps at least half of them free, so the loop
    // cannot run forever.
    for (size_t i = Home(key);; i = (i + 1) & kMask) {
      if (!slots_[i].used) return nullptr;
      if (slots_[i].key == key) {
        *index = i;
        return &slots_[i].flow;
      }
    }
  }

  // The key must be absent and the table below its capacity.
  Flow* Insert(const FlowKey& key, size_t* index) {
    size_t i = Home(key);
    while (slots_[i].used) i = (i + 1) & kMask;
    slots_[i] = Slot{true, key, Flow{}};
    ++size_;
    *index = i;
    return &slots_[i].flow;
  }

  // With the hole at 5, an entry in slot 6 whose home is 5 moves back, since a lookup would now
  // stop at the hole; one whose home is 6 stays. The second form of the test covers runs that wrap
  // past the last slot. Erasing can move other entries, so earlier Flow pointers and indexes
  // become invalid.
  void EraseAt(size_t hole) {
    slots_[hole].used = false;
    --size_;
    for (size_t i = (hole + 1) & kMask; slots_[i].used; i = (i + 1) & kMask) {
      const size_t home = Home(slots_[i].key);
      // Move the entry back when the hole lies on its probe path (home .. i, cyclic).
      const bool reachable = hole <= i ? (home <= hole || home > i) : (home <= hole && home > i);
      if (reachable) {
        slots_[hole] = slots_[i];
        slots_[i].used = false;
        hole = i;
      }
    }
  }

  // Drops every flow whose life ended by `now`; rebuilds through a buffer reserved at
  // construction.
  void Sweep(std::chrono::steady_clock::time_point now) {
    scratch_.clear();
    for (Slot& slot : slots_) {
      if (slot.used && slot.flow.expires > now) scratch_.push_back(slot);
      // Every slot is cleared, because survivors must be inserted afresh to have unbroken probe
      // paths.
      slot.used = false;
    }
    size_ = 0;
    size_t index = 0;
    for (const Slot& slot : scratch_) *Insert(slot.key, &index) = slot.flow;
  }

 private:
  static constexpr size_t kSlots = kGatewayMaxFlows * 2;
  // Works as a mask only if kSlots is a power of two, so kGatewayMaxFlows must be one as well.
  static constexpr size_t kMask = kSlots - 1;
  struct Slot {
    bool used = false;
    FlowKey key;
    Flow flow;
  };

  static size_t Home(const FlowKey& k) {
    uint64_t h = 1469598103934665603ull;
    auto mix = [&](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
    for (int i = 0; i < (k.is4 ? 4 : 16); ++i) mix(k.client[i]);
    for (int i = 0; i < (k.is4 ? 4 : 16); ++i) mix(k.service[i]);
    mix(static_cast<uint8_t>(k.client_port >> 8));
    mix(static_cast<uint8_t>(k.client_port));
    mix(static_cast<uint8_t>(k.service_port >> 8));
    mix(static_cast<uint8_t>(k.service_port));
    mix(k.protocol);
    // The shift folds high bits into the low ones that the mask keeps.
    return static_cast<size_t>(h ^ (h >> 29)) & kMask;
  }

  std::vector<Slot> slots_;
  std::vector<Slot> scratch_;
  size_t size_ = 0;
};

gatewayServicePolicy::gatewayServicePolicy(std::vector<GatewayServiceEndpoint> grants, Clock clock)
    : grants_(std::move(grants)), clock_(std::move(clock)), flows_(std::make_unique<FlowTable>()) {}

gatewayServicePolicy::~gatewayServicePolicy() = default;

Result<std::unique_ptr<gatewayServicePolicy>> gatewayServicePolicy::Create(const std::vector<GatewayServiceGrant>& grants,
                                                                           Clock clock) {
  auto endpoints = gatewayServiceEndpoints(grants);
  if (!endpoints.ok()) return endpoints.error();
  // admitFlow calls the clock for each packet it judges, so an empty one must be replaced here.
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  return std::unique_ptr<gatewayServicePolicy>(new gatewayServicePolicy(std::move(*endpoints), std::move(clock)));
}

bool gatewayServicePolicy::Granted(const netaddr::IPAddr& address, uint16_t port, uint8_t protocol) const {
  return std::any_of(grants_.begin(), grants_.end(), [&](const GatewayServiceEndpoint& g) {
    return g.port == port && g.protocol == protocol && g.address.is4 == address.is4 && g.address.bytes == address.bytes;
  });
}

bool gatewayServicePolicy::grantsAddress(const netaddr::IPAddr& address) const {
  return std::any_of(grants_.begin(), grants_.end(), [&](const GatewayServiceEndpoint& g) {
    return g.address.is4 == address.is4 && g.address.bytes == address.bytes;
  });
}

namespace {

gatewayServicePolicy::FlowKey KeyOf(const netaddr::IPAddr& client, uint16_t client_port,
                                    const netaddr::IPAddr& service, uint16_t service_port, uint8_t protocol) {
  gatewayServicePolicy::FlowKey key;
  key.client = client.bytes;
  key.service = service.bytes;
  key.client_port = client_port;
  key.service_port = service_port;
  key.protocol = protocol;
  key.is4 = client.is4;
  return key;
}

}  // namespace

bool gatewayServicePolicy::allowInbound(std::span<const uint8_t> packet) {
  auto p = parseGatewayServicePacket(packet);
  if (!p || !Granted(p->destination, p->destination_port, p->protocol)) return false;
  return admitFlow(false, KeyOf(p->source, p->source_port, p->destination, p->destination_port, p->protocol), *p);
}

bool gatewayServicePolicy::allowReturn(std::span<const uint8_t> packet) {
  auto p = parseGatewayServicePacket(packet);
  if (!p || !Granted(p->source, p->source_port, p->protocol)) return false;
  // Source and destination are swapped so that a reply finds the flow its request created.
  return admitFlow(true, KeyOf(p->destination, p->destination_port, p->source, p->source_port, p->protocol), *p);
}

void gatewayServicePolicy::discardInbound(std::span<const uint8_t> packet) {
  auto p = parseGatewayServicePacket(packet);
  if (!p) return;
  const FlowKey key = KeyOf(p->source, p->source_port, p->destination, p->destination_port, p->protocol);
  std::lock_guard lock(mutex_);
  size_t index = 0;
  // Removes the whole flow, even an established one. No grant check is needed, as only granted
  // packets create flows.
  if (flows_->Find(key, &index) != nullptr) flows_->EraseAt(index);
}

size_t gatewayServicePolicy::flowCount() {
  std::lock_guard lock(mutex_);
  return flows_->size();
}

bool gatewayServicePolicy::hasFlowCapacityLocked(std::chrono::steady_clock::time_point now) {
  // A sweep visits the whole table, so it runs only when the table is full and at most once per
  // interval. Until the next one is due, new flows are refused even if some entries have expired.
  if (flows_->size() >= kGatewayMaxFlows && now >= next_sweep_) {
    flows_->Sweep(now);
    next_sweep_ = now + kGatewaySweepInterval;
  }
  return flows_->size() < kGatewayMaxFlows;
}

bool gatewayServicePolicy::admitFlow(bool reply, const FlowKey& key, const gatewayServicePacket& packet) {
  std::lock_guard lock(mutex_);
  const auto now = clock_();
  size_t index = 0;
  Flow* flow = flows_->Find(key, &index);
  // Expired flows linger until a lookup or sweep meets them, so expiry is tested here too. A life
  // ending exactly now is over, as in Sweep.
  if (flow != nullptr && flow->expires <= now) {
    flows_->EraseAt(index);
    flow = nullptr;
  }
  const bool tcp = packet.protocol == 6;
  const uint8_t flags = packet.tcp_flags;
  if (flow == nullptr) {
    // Capacity is tested last, so packets that could not open a flow never trigger a sweep.
    if (reply || (tcp && !SynOnly(flags)) || !hasFlowCapacityLocked(now)) return false;
    flow = flows_->Insert(key, &index);
    flow->client_syn = packet.tcp_sequence;
  }
  if (tcp) {
    if (reply && (flags & (kTcpAck | kTcpRst)) == 0) return false;
    if (!reply && SynOnly(flags)) {
      // A different sequence number restarts the handshake, clearing the established and FIN
      // marks; a repeated one leaves the state alone.
      if (flow->client_syn != packet.tcp_sequence) {  // a new SYN, not a retransmission
        *flow = Flow{};
        flow->client_syn = packet.tcp_sequence;
      }
    } else if (reply && !flow->tcp_established) {
      // Before establishment the service may answer only with SYN+ACK, or with RST+ACK, which
      // passes and ends the flow.
      if ((flags & kHandshakeMask) == (kTcpSyn | kTcpAck)) {
        flow->tcp_established = true;
      } else if ((flags & kHandshakeMask) == (kTcpRst | kTcpAck)) {
        flows_->EraseAt(index);
        return true;
      } else {
        return false;
      }
    } else {
      if (flags & kTcpRst) {
        flows_->EraseAt(index);
        return true;
      }
      // Client data must wait for the service's SYN+ACK. Refused packets return before the expiry
      // is set, so they never prolong a flow.
      if (!reply && !flow->tcp_established) return false;
    }
    if (flags & kTcpFin) (reply ? flow->service_fin : flow->client_fin) = true;
  }
  // The long life applies only to established TCP until both sides have sent FIN; each admitted
  // packet that keeps its flow renews the expiry.
  const bool short_life = !tcp || !flow->tcp_established || (flow->client_fin && flow->service_fin);
  flow->expires = now + (short_life ? kGatewayShortFlowLife : kGatewayEstablishedFlowLife);
  return true;
}

}  // namespace velora
