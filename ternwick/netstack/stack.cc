/*
 * Carries TCP over one packet link: inbound packets queue under queue_mu_, and a round takes the
 * whole queue, hands runs of segments to the endpoint registered for their tuple, flushes deferred
 * endpoints and fires due timers. The dispatcher, a delivering thread or Poll may run a round, but
 * processing_ admits one at a time, so the round's own state needs no lock. Routable segments
 * without an endpoint go to the handler, and those it leaves are answered with a reset. Close must
 * precede Wait.
 */
#include "ternwick/netstack/stack.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <span>
#include <utility>

#include "ternwick/netstack/checksum.h"
#include "ternwick/netstack/errors.h"
#include "ternwick/netstack/tcp_endpoint.h"

namespace velora::netstack {
namespace {

// The most segments handled in one run: a run's list (a copy of each parsed segment) stays
// small however many tiny segments a peer packs into one round.
constexpr size_t kMaxTCPRun = 64;

// Compares from the top bit of the first byte: bit 10 is bit 5 of byte 1. A prefix of 0 matches
// every address of the same length, as a default route needs.
bool PrefixMatch(const Address& net, int prefix, const Address& a) {
  if (net.len != a.len) return false;
  for (int i = 0; i < prefix; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((net.bytes[size_t(byte)] >> bit) & 1) != ((a.bytes[size_t(byte)] >> bit) & 1)) return false;
  }
  return true;
}

// The stack whose dispatcher batch this thread is working through, if any.
thread_local const Stack* batch_owner = nullptr;
// The stack whose round this thread is running, if any.
thread_local const Stack* round_runner = nullptr;

}  // namespace

std::shared_ptr<Stack> Stack::New(const StackOptions& options) {
  auto s = std::make_shared<Stack>(Private{}, options);
  s->Start();
  return s;
}

Stack::Stack(Private, const StackOptions& options) : options_(options) {
  if (RAND_bytes(isn_secret_, sizeof isn_secret_) != 1) {
    std::random_device rd;
    for (auto& b : isn_secret_) b = uint8_t(rd());
  }
}

Stack::~Stack() {
  Close();
  Wait();
}

void Stack::Start() {
  if (!options_.manual) dispatcher_ = std::thread([this] { DispatchLoop(); });
}

// Does nothing while another thread runs a round or after Close. Only timers due at `now` or
// before fire, so the caller's clock decides.
void Stack::Poll(TimePoint now) {
  std::unique_lock lock(queue_mu_);
  if (processing_ || closed_.load()) return;
  BeginRoundLocked();
  lock.unlock();
  RunRound(now);
  lock.lock();
  EndRoundLocked();
}

Error Stack::CreateNIC(int id, std::shared_ptr<ChannelLink> link) {
  if (id != 1) return kErrUnknownNIC;
  {
    std::lock_guard lock(mu_);
    if (link_) return kErrInvalidOption;
    link_ = link;
  }
  {
    std::lock_guard lock(queue_mu_);
    round_link_ = link.get();
  }
  // The link holds these callbacks and the stack holds the link, so a strong pointer would keep
  // both alive for ever; a call after the stack is gone does nothing.
  std::weak_ptr<Stack> weak = weak_from_this();
  link->SetInboundSink(
      [weak](uint16_t proto, Packet p) {
        if (auto s = weak.lock()) s->Inbound(proto, std::move(p));
      },
      [weak](std::vector<Packet>& batch, bool here) {
        if (auto s = weak.lock()) s->InboundBatch(batch, here);
      });
  link->SetRoomCallback([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->queue_mu_);
      s->room_ = true;
      s->queue_cv_.notify_one();
    }
  });
  return Error();
}

Error Stack::SetPromiscuousMode(int nic, bool on) {
  std::lock_guard lock(mu_);
  if (nic != 1 || !link_) return kErrUnknownNIC;
  promiscuous_ = on;
  return Error();
}

Error Stack::SetSpoofing(int nic, bool on) {
  std::lock_guard lock(mu_);
  if (nic != 1 || !link_) return kErrUnknownNIC;
  spoofing_ = on;
  return Error();
}

void Stack::SetRouteTable(std::vector<Route> routes) {
  std::lock_guard lock(mu_);
  routes_ = std::move(routes);
}

// Without spoofing nothing is routable, since the NIC has no address to send from. With a single
// NIC any matching route will do, so their order does not matter.
bool Stack::Routable(const Address& dst) const {
  std::lock_guard lock(mu_);
  if (!link_ || !spoofing_) return false;
  if (dst.is_v4() && !options_.ipv4) return false;
  if (dst.is_v6() && !options_.ipv6) return false;
  for (const auto& r : routes_) {
    if (r.nic == 1 && PrefixMatch(r.destination, r.prefix, dst)) return true;
  }
  return false;
}

Error Stack::SetTCPSendBufferRange(BufferRange r) {
  if (r.min <= 0 || r.min > r.def || r.def > r.max) return kErrInvalidOption;
  std::lock_guard lock(mu_);
  tcp_.send = r;
  return Error();
}

Error Stack::SetTCPReceiveBufferRange(BufferRange r) {
  if (r.min <= 0 || r.min > r.def || r.def > r.max) return kErrInvalidOption;
  std::lock_guard lock(mu_);
  tcp_.receive = r;
  return Error();
}

Error Stack::SetTCPSACK(bool on) {
  std::lock_guard lock(mu_);
  tcp_.sack = on;
  return Error();
}

Error Stack::SetTCPRecovery(int bits) {
  if (bits != 0) return kErrInvalidOption;  // RACK is not built; only "off" is accepted
  std::lock_guard lock(mu_);
  tcp_.recovery = bits;
  return Error();
}

Error Stack::SetTCPCongestionControl(const std::string& name) {
  if (name != "reno" && name != "cubic") return kErrInvalidOption;
  std::lock_guard lock(mu_);
  tcp_.congestion = name;
  return Error();
}

TCPStackOptions Stack::TCPOptions() const {
  std::lock_guard lock(mu_);
  return tcp_;
}

void Stack::SetTCPHandler(std::function<bool(const Segment&)> handler) {
  // Shared, so that DeliverUnmatched can call the handler without mu_ while a replacement is set;
  // the old one lives until that call ends.
  auto shared = handler ? std::make_shared<const std::function<bool(const Segment&)>>(std::move(handler)) : nullptr;
  std::lock_guard lock(mu_);
  handler_ = std::move(shared);
}

std::vector<EndpointEntry> Stack::RegisteredEndpoints() const {
  std::lock_guard lock(table_mu_);
  std::vector<EndpointEntry> out;
  out.reserve(table_.size());
  for (const auto& [key, ep] : table_) out.push_back({key, EndpointKind::kTCP, ep});
  return out;
}

StackStats Stack::Stats() const {
  StackStats s;
  s.forward_max_in_flight_drop = forward_drops_.load();
  s.malformed = malformed_.load();
  s.resets_sent = resets_.load();
  s.pmtu_messages = pmtu_.load();
  s.inbound_dropped = inbound_dropped_.load();
  return s;
}

uint32_t Stack::LinkMTU() const {
  std::lock_guard lock(mu_);
  return link_ ? link_->MTU() : 1500;
}

bool Stack::LinkHasRoom() const {
  std::shared_ptr<ChannelLink> link;
  {
    std::lock_guard lock(mu_);
    link = link_;
  }
  return link && link->HasRoom();
}

bool Stack::Send(std::vector<Packet>& packets, size_t reserved) {
  std::shared_ptr<ChannelLink> link;
  bool spoofing;
  {
    std::lock_guard lock(mu_);
    link = link_;
    spoofing = spoofing_;
  }
  // A closing stack still sends the resets of its aborts; the owner closes the link.
  if (!link) return false;
  if (!spoofing) packets.clear();  // the NIC owns no address to send from
  // Called even with an emptied list, so that the reserved slots go back to the link; nothing
  // offered and nothing taken then counts as success.
  return link->WritePackets(packets, reserved) == packets.size();
}

size_t Stack::ReserveLinkSlots(size_t want) {
  std::shared_ptr<ChannelLink> link;
  {
    std::lock_guard lock(mu_);
    link = link_;
  }
  return link ? link->Reserve(want) : 0;
}

void Stack::WaitForLinkRoom(const std::shared_ptr<Endpoint>& ep) {
  std::lock_guard lock(queue_mu_);
  link_waiters_.push_back(ep);
}

// The map keeps the slot's address, so an armed slot must stay in place and be cancelled before it
// is destroyed. Arming it again moves its one entry.
void Stack::ScheduleTimer(const std::shared_ptr<Endpoint>& ep, TimerSlot& slot, TimePoint when) {
  std::lock_guard lock(queue_mu_);
  if (closed_.load()) return;
  // Read before the map changes. The dispatcher sleeps until the first deadline: if that is 100, a
  // timer for 50 must wake it and one for 150 need not.
  const bool earlier = timers_.empty() || when < timers_.begin()->first;
  if (slot.armed) {
    auto node = timers_.extract(slot.it);  // the node is reused: no allocation
    node.key() = when;
    slot.it = timers_.insert(std::move(node));
  } else if (!slot.spare.empty()) {
    slot.spare.key() = when;
    slot.spare.mapped() = TimerEntry{ep, &slot};
    slot.it = timers_.insert(std::move(slot.spare));
    slot.armed = true;
  } else {
    slot.it = timers_.emplace(when, TimerEntry{ep, &slot});
    slot.armed = true;
  }
  if (earlier) queue_cv_.notify_one();
}

// Does not wait for a timer RunTimers has already taken out: the slot reads as unarmed, and
// OnTimer may still run after this returns.
void Stack::CancelTimer(TimerSlot& slot) {
  std::lock_guard lock(queue_mu_);
  if (!slot.armed) return;
  timers_.erase(slot.it);
  slot.armed = false;
}

size_t Stack::TimerEntries() const {
  std::lock_guard lock(queue_mu_);
  return timers_.size();
}

// True only on the thread working through this stack's batch, which then calls FlushDeferred once
// the batch is done; on false the caller has to do the work itself.
bool Stack::DeferToBatchEnd(const std::shared_ptr<Endpoint>& ep) {
  if (batch_owner != this) return false;
  deferred_.push_back(ep);
  return true;
}

Error Stack::Register(const std::shared_ptr<Endpoint>& ep) {
  if (closed_.load()) return kErrStackClosed;
  std::lock_guard lock(table_mu_);
  auto [it, inserted] = table_.emplace(ep->ID(), ep);
  if (!inserted) return kErrDuplicateEndpoint;
  return Error();
}

void Stack::Unregister(const Endpoint* ep) {
  std::lock_guard lock(table_mu_);
  auto it = table_.find(ep->ID());
  // The tuple may since belong to a newer endpoint, which a late call from the old one must not
  // remove.
  if (it != table_.end() && it->second.get() == ep) table_.erase(it);
}

std::shared_ptr<Endpoint> Stack::Lookup(const TupleKey& key) const {
  std::lock_guard lock(table_mu_);
  auto it = table_.find(key);
  return it == table_.end() ? nullptr : it->second;
}

// Refuses once closed, so Wait is not overtaken by new threads. A finished thread cannot join
// itself; it leaves its id in finished_, and the next Spawn or Wait joins it.
bool Stack::Spawn(std::function<void()> fn) {
  std::lock_guard lock(threads_mu_);
  if (closed_.load()) return false;
  ReapThreadsLocked();
  ++running_;
  threads_.emplace_back([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // drop captured references before signalling the end
    std::lock_guard l(threads_mu_);
    finished_.push_back(std::this_thread::get_id());
    --running_;
    threads_cv_.notify_all();
  });
  return true;
}

// Joining under threads_mu_ does not deadlock: an id can be seen here only after its thread has
// released that lock for the last time.
void Stack::ReapThreadsLocked() {
  for (auto id : finished_) {
    for (auto it = threads_.begin(); it != threads_.end(); ++it) {
      if (it->get_id() == id) {
        it->join();
        threads_.erase(it);
        break;
      }
    }
  }
  finished_.clear();
}

Seq Stack::GenerateISN(const TupleKey& key) const {
  // RFC 6528: a keyed hash of the tuple plus a clock ticking every 4 microseconds.
  uint8_t input[32 + 16 + 16 + 4];
  std::memcpy(input, isn_secret_, 32);
  std::memcpy(input + 32, key.local.bytes.data(), 16);
  std::memcpy(input + 48, key.remote.bytes.data(), 16);
  input[64] = uint8_t(key.local_port >> 8), input[65] = uint8_t(key.local_port);
  input[66] = uint8_t(key.remote_port >> 8), input[67] = uint8_t(key.remote_port);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(input, sizeof input, digest);
  uint32_t f;
  std::memcpy(&f, digest, 4);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now().time_since_epoch()).count();
  // Only the low 32 bits count, so the clock part wraps after about 4.8 hours. For the same tuple,
  // 1000 microseconds later gives a number 250 higher.
  return f + uint32_t(micros / 4);
}

void Stack::SendReset(const Segment& seg) {
  if (seg.has(kRST)) return;
  OutSegment s;
  // A peer that sent an acknowledgement gets that number as the reset's sequence. Otherwise the
  // sequence is 0 and the whole segment is acknowledged: seq 1000 and length 1 give 1001.
  if (seg.has(kACK)) {
    s.seq = seg.ack;
    s.flags = kRST;
  } else {
    s.seq = 0;
    s.ack = seg.seq + seg.length();
    s.flags = kRST | kACK;
  }
  std::vector<Packet> out;
  out.push_back(BuildSegment(seg.key, s));  // moved in: a braced list would copy it
  resets_.fetch_add(1);
  Send(out);
}

void Stack::Inbound(uint16_t protocol, Packet packet) {
  (void)protocol;  // the version nibble decides; the link's protocol only mirrors it
  std::lock_guard lock(queue_mu_);
  if (closed_.load()) return;
  if (EnqueueLocked(std::move(packet)) && inbound_.size() == 1) queue_cv_.notify_one();
}

void Stack::InboundBatch(std::vector<Packet>& packets, bool here) {
  std::unique_lock lock(queue_mu_);
  if (closed_.load()) return;
  const bool was_empty = inbound_.empty();
  for (auto& p : packets) EnqueueLocked(std::move(p));
  if (inbound_.empty()) return;
  if (!here || processing_) {
    // A running round loops back for the queue; an idle dispatcher needs waking.
    if (was_empty && !processing_) queue_cv_.notify_one();
    return;
  }
  // Nobody is working: this thread runs the round itself, which saves the dispatcher's
  // wake-up and finds the packets still in this core's cache.
  BeginRoundLocked();
  lock.unlock();
  RunRound();
  lock.lock();
  EndRoundLocked();
}

// Counts capacity, not size, as that is the memory held. The queue alone has the inbound_bytes
// limit (at 1000 with 900 queued, a 200-byte buffer is dropped); the charge also covers the batch
// being processed.
bool Stack::EnqueueLocked(Packet&& packet) {
  if (inbound_bytes_ + packet.capacity() > options_.inbound_bytes ||
      !ChargeLocked(inbound_bytes_ + batch_bytes_ + packet.capacity())) {
    inbound_dropped_.fetch_add(1);
    return false;
  }
  inbound_bytes_ += packet.capacity();
  inbound_.push_back(std::move(packet));
  return true;
}

// With a step of 100, 100 charged and 130 held, it asks for 100 more and, if refused, for the
// exact 30. The owner's function runs under queue_mu_, so it must not call anything that takes
// that lock.
bool Stack::ChargeLocked(size_t held) {
  if (!options_.reserve_memory || int64_t(held) <= charged_) return true;
  const int64_t need = int64_t(held) - charged_;
  // Whole steps keep the owner's lock off the per-packet path; near the owner's limit
  // the exact amount may still fit.
  const int64_t step = (need + kInboundChargeStep - 1) / kInboundChargeStep * kInboundChargeStep;
  for (int64_t n : {step, need}) {
    if (options_.reserve_memory(n)) {
      charged_ += n;
      return true;
    }
  }
  return false;
}

// Keeps whole steps, so small swings do not reach the owner: with a step of 100, 300 charged and
// 130 held, 100 goes back. With nothing held, all of it does.
void Stack::TrimChargeLocked() {
  const int64_t held = int64_t(inbound_bytes_ + batch_bytes_);
  const int64_t keep = (held + kInboundChargeStep - 1) / kInboundChargeStep * kInboundChargeStep;
  if (charged_ > keep && options_.release_memory) {
    options_.release_memory(charged_ - keep);
    charged_ = keep;
  }
}

void Stack::DispatchLoop() {
  std::unique_lock lock(queue_mu_);
  for (;;) {
    if (closed_.load()) return;
    if (processing_) {
      // Asks EndRoundLocked for a wake-up. Without it, a round on another thread that ends with an
      // empty queue would leave this one asleep, and timers would not fire.
      turn_wanted_ = true;
      queue_cv_.wait(lock);
      continue;
    }
    if (inbound_.empty() && !room_ &&
        (timers_.empty() || timers_.begin()->first > std::chrono::steady_clock::now())) {
      if (timers_.empty()) {
        queue_cv_.wait(lock);
      } else {
        const TimePoint next = timers_.begin()->first;  // a copy: the queue may change while waiting
        queue_cv_.wait_until(lock, next);
      }
      continue;
    }
    BeginRoundLocked();
    lock.unlock();
    RunRound();
    lock.lock();
    EndRoundLocked();
  }
}

// The caller holds queue_mu_ and has seen processing_ false. The queue trades places with the
// emptied batch of the last round; its bytes move to batch_bytes_ and stay charged until
// EndRoundLocked.
void Stack::BeginRoundLocked() {
  processing_ = true;
  round_.batch.swap(inbound_);
  round_.spares = round_link_;
  batch_bytes_ = inbound_bytes_;
  inbound_bytes_ = 0;
  round_.room = room_;
  room_ = false;
  if (round_.room) {
    // The endpoints listed until now are served first in this round; the link opens
    // to everybody together with taking the list.
    round_.waiters.swap(link_waiters_);
    if (round_link_) round_link_->OpenRoom();
  }
}

void Stack::RunRound(std::optional<TimePoint> now) {
  round_runner = this;
  if (round_.room) WakeLinkWaiters();
  batch_owner = this;
  bool accepting;
  {
    std::lock_guard lock(mu_);
    accepting = link_ && promiscuous_;  // no address is assigned: only promiscuous mode accepts
  }
  if (accepting) {
    for (const auto& p : round_.batch) HandlePacket(p);
    FlushTCPRun();
  }
  // Cleared before the loop, so an endpoint that tries to defer while being flushed is refused
  // instead of growing the list being walked.
  batch_owner = nullptr;
  for (auto& ep : deferred_) ep->FlushDeferred();
  deferred_.clear();
  if (round_.spares) round_.spares->ReturnSpares(round_.batch);
  round_.batch.clear();
  // Timers come last, so a segment in this batch can still cancel or move one, and the clock is
  // read after the batch's work.
  RunTimers(now ? *now : std::chrono::steady_clock::now());
  round_runner = nullptr;
}

// Endpoints are called without queue_mu_, which WaitForLinkRoom and ScheduleTimer take. If A gets
// nothing, B wants more and D was listed meanwhile, the new order is A, D, B; finished and
// destroyed ones drop out.
void Stack::WakeLinkWaiters() {
  round_.room = false;
  for (auto& w : round_.waiters) {
    auto ep = w.lock();
    if (!ep) continue;
    switch (ep->OnLinkRoom()) {
      case LinkRoomAnswer::kDone:
        break;
      case LinkRoomAnswer::kNoneTaken:
        round_.starved.push_back(std::move(w));
        break;
      case LinkRoomAnswer::kWantsMore:
        round_.served.push_back(std::move(w));
        break;
    }
  }
  round_.waiters.clear();
  if (round_.starved.empty() && round_.served.empty()) return;
  std::lock_guard lock(queue_mu_);
  // Waiting again, in turn: those that got nothing, those listed meanwhile, those that got room.
  round_.starved.insert(round_.starved.end(), std::make_move_iterator(link_waiters_.begin()),
                        std::make_move_iterator(link_waiters_.end()));
  round_.starved.insert(round_.starved.end(), std::make_move_iterator(round_.served.begin()),
                        std::make_move_iterator(round_.served.end()));
  link_waiters_.swap(round_.starved);
  round_.starved.clear();
  round_.served.clear();
}

void Stack::EndRoundLocked() {
  processing_ = false;
  batch_bytes_ = 0;  // the round's batch is done
  TrimChargeLocked();
  // What arrived during the round may have had its wake-up spent while processing_ was set. The
  // dispatcher and Wait share the condition variable, so waking just one could pick the wrong one.
  if (closed_.load() || turn_wanted_ || !inbound_.empty() || room_) {
    turn_wanted_ = false;
    queue_cv_.notify_all();  // the dispatcher, or Wait
  }
}

// `now` is fixed for the whole call: a timer set again for later waits for another round, one set
// for `now` or earlier fires in this one.
void Stack::RunTimers(TimePoint now) {
  for (;;) {
    std::shared_ptr<Endpoint> ep;
    {
      std::lock_guard lock(queue_mu_);
      if (timers_.empty() || timers_.begin()->first > now) return;
      TimerSlot* slot = timers_.begin()->second.slot;
      // Disarmed, with its node saved, before the lock is released, so that OnTimer can arm the
      // same slot again without an allocation.
      slot->armed = false;
      slot->spare = timers_.extract(timers_.begin());
      ep = std::exchange(slot->spare.mapped().ep, {}).lock();
    }
    if (ep) ep->OnTimer(now);
  }
}

void Stack::HandlePacket(const Packet& packet) {
  auto ip = ReadIP(packet);
  if (!ip || (ip->src.is_v4() && !options_.ipv4) || (ip->src.is_v6() && !options_.ipv6)) {
    malformed_.fetch_add(1);
    return;
  }
  switch (ip->protocol) {
    case kProtoTCP:
      HandleTCP(*ip);
      break;
    case kProtoICMP:
    case kProtoICMPv6:
      FlushTCPRun();  // what came before reaches its endpoint first
      HandleICMP(*ip);
      break;
    default:
      break;
  }
}

void Stack::HandleTCP(const IPView& ip) {
  auto seg = ParseSegment(ip, options_.tcp_checksums_verified);
  if (!seg || !seg->checksum_ok) {
    malformed_.fetch_add(1);
    return;
  }
  // A bulk flow's segments come in runs: one table look-up and one lock of the endpoint
  // for the run, instead of one each per segment (its pump contends for that lock).
  std::vector<Segment>& run = round_.tcp_run;
  // A run ends at another tuple, so A A B A makes three runs and the order between tuples holds;
  // 100 segments in a row from one flow make runs of 64 and 36.
  if (!run.empty() && (run.size() >= kMaxTCPRun || !(run.front().key == seg->key))) FlushTCPRun();
  run.push_back(*seg);
}

void Stack::FlushTCPRun() {
  std::span<const Segment> rest(round_.tcp_run);
  while (!rest.empty()) {
    size_t handled = 1;
    if (auto ep = Lookup(rest.front().key)) {
      std::function<void()> post;
      // The endpoint must report at least 1, or the loop would not end. If it takes 2 of 5, the
      // other 3 are looked up again and may find a new endpoint or none.
      handled = ep->HandleSegments(rest, &post);
      if (post) post();
    } else {
      DeliverUnmatched(rest.front());
    }
    // What an endpoint left (it closed, or handed its tuple on) is looked up again.
    rest = rest.subspan(handled);
  }
  round_.tcp_run.clear();
}

void Stack::DeliverUnmatched(const Segment& seg) {
  if (!Routable(seg.key.remote)) return;  // no route back to the sender: nothing can answer
  std::shared_ptr<const std::function<bool(const Segment&)>> handler;
  {
    std::lock_guard lock(mu_);
    handler = handler_;
  }
  // Called without mu_, so the handler may use stack methods that lock it. True means it took the
  // segment.
  if (handler && (*handler)(seg)) return;
  SendReset(seg);
}

void Stack::HandleICMP(const IPView& ip) {
  const ByteSpan m = ip.payload;
  if (m.size() < 8 + 20) return;
  uint32_t mtu = 0;
  if (ip.protocol == kProtoICMP) {
    if (ChecksumFinish(ChecksumAdd(0, m)) != 0) return;
    if (m[0] != 3 || m[1] != 4) return;  // fragmentation needed
    mtu = (uint32_t{m[6]} << 8) | m[7];
  } else {
    uint32_t sum = PseudoHeaderSum(ip.src, ip.dst, kProtoICMPv6, uint32_t(m.size()));
    if (ChecksumFinish(ChecksumAdd(sum, m)) != 0) return;
    if (m[0] != 2) return;  // packet too big
    mtu = (uint32_t{m[4]} << 24) | (uint32_t{m[5]} << 16) | (uint32_t{m[6]} << 8) | m[7];
  }
  auto quoted = ReadIP(m.subspan(8), true);
  // The first 8 bytes of the quoted TCP header hold both ports, and a quote may stop there.
  if (!quoted || quoted->protocol != kProtoTCP || quoted->payload.size() < 8) return;
  // The quoted packet went from the stack to the client.
  TupleKey key;
  key.local = quoted->src;
  key.remote = quoted->dst;
  key.local_port = uint16_t((quoted->payload[0] << 8) | quoted->payload[1]);
  key.remote_port = uint16_t((quoted->payload[2] << 8) | quoted->payload[3]);
  pmtu_.fetch_add(1);
  if (auto ep = Lookup(key)) ep->OnPathMTU(mtu);
}

void Stack::Close() {
  if (closed_.exchange(true)) return;
  {
    // Taking the lock keeps the dispatcher from missing the wake-up between its check of closed_
    // and its wait.
    std::lock_guard lock(queue_mu_);
    inbound_.clear();
    inbound_bytes_ = 0;
    queue_cv_.notify_all();
  }
  // Works on a copy of the table: an endpoint that unregisters itself needs table_mu_.
  for (const auto& e : RegisteredEndpoints()) e.endpoint->Abort();
  std::lock_guard lock(table_mu_);
  table_.clear();
}

// Close has to come first, as the dispatcher leaves its loop only when closed_ is set. Not for a
// thread started by Spawn, which would wait for its own end.
void Stack::Wait() {
  if (dispatcher_.joinable()) {
    if (dispatcher_.get_id() == std::this_thread::get_id()) {
      dispatcher_.detach();
    } else {
      dispatcher_.join();
    }
  }
  std::unique_lock lock(threads_mu_);
  threads_cv_.wait(lock, [&] { return running_ == 0; });
  ReapThreadsLocked();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  std::unique_lock q(queue_mu_);
  // A thread delivering packets may still be running a round (unless it is this one).
  if (round_runner != this) queue_cv_.wait(q, [&] { return !processing_; });
  // Marks the slots unarmed so that a later CancelTimer returns early instead of erasing through
  // an iterator that is gone.
  for (auto& [when, entry] : timers_) entry.slot->armed = false;
  timers_.clear();
  link_waiters_.clear();
  // No round runs any more: no inbound packet is held.
  inbound_.clear();
  inbound_bytes_ = batch_bytes_ = 0;
  TrimChargeLocked();
}

}  // namespace velora::netstack
