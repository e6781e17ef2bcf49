#include "ternwick/netstack/link.h"

#include <algorithm>
#include <utility>

namespace velora::netstack {
namespace {
// The link whose DeliverInbound this thread is in: what the stack queues meanwhile is
// announced to the readers once, when the batch is done, instead of once per write.
thread_local const ChannelLink* delivering = nullptr;
thread_local bool unannounced = false;
}  // namespace

ChannelLink::QuietWrites::QuietWrites(const ChannelLink& link)
    : previous_(std::exchange(delivering, &link)), previousUnannounced_(std::exchange(unannounced, false)) {}

ChannelLink::QuietWrites::~QuietWrites() {
  // A hold inside another hands on what it saw, so the outer one still takes it.
  const bool queued = unannounced;
  delivering = previous_;
  unannounced = previousUnannounced_ || (previous_ && queued);
}

bool ChannelLink::QuietWrites::Queued() const { return unannounced; }

size_t ChannelLink::QueueLength() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool ChannelLink::HasRoom() const {
  std::lock_guard lock(mu_);
  return !closed_ && queue_.size() + reserved_ < capacity_;
}

size_t ChannelLink::Reserve(size_t want) {
  std::lock_guard lock(mu_);
  if (closed_) return 0;
  const size_t used = queue_.size() + reserved_;
  // While a writer waits for room, nobody else takes what reads free: the waiters are
  // served first, once half the queue is free, instead of losing each freed slot to
  // whoever asks next.
  const size_t got = used >= capacity_ || want_room_ ? 0 : std::min(want, capacity_ - used);
  reserved_ += got;
  if (got == 0) want_room_ = true;
  return got;
}

void ChannelLink::SetWriteObserver(std::function<void(size_t, size_t, bool, size_t)> fn) {
  std::lock_guard lock(mu_);
  on_write_ = std::move(fn);
}

size_t ChannelLink::WritePackets(std::vector<Packet>& packets, size_t reserved) {
  size_t accepted = 0;
  std::function<void()> room;
  bool closed = false;
  size_t queued = 0;
  {
    std::lock_guard lock(mu_);
    reserved_ -= std::min(reserved, reserved_);
    for (auto& p : packets) {
      if (closed_ || queue_.size() + reserved_ >= capacity_) break;
      queue_.push_back(std::move(p));
      ++accepted;
    }
    if (accepted < packets.size()) {
      dropped_ += packets.size() - accepted;
      want_room_ = true;
    } else if (queue_.size() == 0 && reserved_ <= capacity_ / 2) {
      // Slots reserved and left unused: no read may come to announce them.
      room = RoomFreedLocked();
    }
    closed = closed_;
    queued = queue_.size();
  }
  if (on_write_) on_write_(packets.size(), accepted, closed, queued);
  if (accepted) {
    if (delivering == this) {
      unannounced = true;
    } else {
      cv_.notify_all();
    }
  }
  if (room) room();
  return accepted;
}

void ChannelLink::SetRoomCallback(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  on_room_ = std::move(fn);
}

void ChannelLink::SetInboundSink(std::function<void(uint16_t, Packet)> fn,
                                 std::function<void(std::vector<Packet>&, bool)> batch) {
  auto one = std::make_shared<const std::function<void(uint16_t, Packet)>>(std::move(fn));
  auto many = std::make_shared<const std::function<void(std::vector<Packet>&, bool)>>(std::move(batch));
  std::lock_guard lock(mu_);
  inbound_ = std::move(one);
  inbound_batch_ = std::move(many);
}

void ChannelLink::InjectInbound(std::vector<Packet>& packets) { PassInbound(packets, false); }

void ChannelLink::DeliverInbound(std::vector<Packet>& packets, bool announce) {
  delivering = this;
  PassInbound(packets, true);
  delivering = nullptr;
  if (std::exchange(unannounced, false) && announce) cv_.notify_all();
}

void ChannelLink::PassInbound(std::vector<Packet>& packets, bool here) {
  std::shared_ptr<const std::function<void(std::vector<Packet>&, bool)>> sink;
  {
    std::lock_guard lock(mu_);
    if (!closed_) sink = inbound_batch_;
  }
  if (sink && *sink) (*sink)(packets, here);
  packets.clear();
}

void ChannelLink::InjectInbound(uint16_t protocol, Packet packet) {
  std::shared_ptr<const std::function<void(uint16_t, Packet)>> sink;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    sink = inbound_;
  }
  if (sink && *sink) (*sink)(protocol, std::move(packet));
}

std::optional<Packet> ChannelLink::ReadOutbound(const Ctx& ctx) {
  std::vector<Packet> one;
  if (!ReadOutbound(ctx, one, 1)) return std::nullopt;
  return std::move(one.front());
}

bool ChannelLink::ReadOutbound(const Ctx& ctx, std::vector<Packet>& out, size_t max) {
  std::function<void()> room;
  {
    std::unique_lock lock(mu_);
    WaitLocked(lock, ctx);
    if (closed_ || queue_.empty() || max == 0) return false;
    room = TakeLocked(out, max);
  }
  if (room) room();
  return true;
}

std::function<void()> ChannelLink::TakeLocked(std::vector<Packet>& out, size_t max) {
  while (max-- > 0 && !queue_.empty()) {
    out.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  if (queue_.size() + reserved_ <= capacity_ / 2) return RoomFreedLocked();
  return nullptr;
}

std::function<void()> ChannelLink::RoomFreedLocked() {
  if (!want_room_ || room_announced_) return nullptr;
  if (!on_room_) {
    want_room_ = false;  // nobody lists waiters: the room is anybody's
    return nullptr;
  }
  // Still refused to everybody until the waiters' owner opens it (OpenRoom): a sender
  // busy on another thread would otherwise take the room before the waiters are served.
  room_announced_ = true;
  return on_room_;
}

void ChannelLink::OpenRoom() {
  std::lock_guard lock(mu_);
  want_room_ = false;
  room_announced_ = false;
}

void ChannelLink::WaitLocked(std::unique_lock<std::mutex>& lock, const Ctx& ctx) {
  if (!queue_.empty() || closed_ || ctx->Done()) return;
  // Only a reader that has to wait registers for the context's end, and unregisters
  // without the link lock, which the registered callback takes.
  lock.unlock();
  {
    ScopedOnDone wake(ctx, [this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    lock.lock();
    cv_.wait(lock, [&] { return closed_ || !queue_.empty() || ctx->Done(); });
    lock.unlock();
  }
  lock.lock();
}

bool ChannelLink::WaitOutbound(const Ctx& ctx) {
  std::unique_lock lock(mu_);
  WaitLocked(lock, ctx);
  return !closed_ && !ctx->Done();
}

size_t ChannelLink::TakeOutbound(std::vector<Packet>& out, size_t max) {
  const size_t before = out.size();
  std::function<void()> room;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    room = TakeLocked(out, max);
  }
  if (room) room();
  return out.size() - before;
}

void ChannelLink::KeepSpares(size_t bytes) {
  std::lock_guard lock(mu_);
  spare_limit_ = bytes;
}

void ChannelLink::TakeSpares(std::vector<Packet>& out, size_t max) {
  std::lock_guard lock(mu_);
  while (max-- > 0 && !spares_.empty()) {
    spare_bytes_ -= spares_.back().capacity();
    out.push_back(std::move(spares_.back()));
    spares_.pop_back();
  }
}

void ChannelLink::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    queue_.clear();
    spares_.clear();
    spare_bytes_ = spare_limit_ = 0;
    inbound_ = nullptr;
    inbound_batch_ = nullptr;
    on_room_ = nullptr;
  }
  cv_.notify_all();
}

bool ChannelLink::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

uint64_t ChannelLink::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace velora::netstack
