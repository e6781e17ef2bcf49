/*
 * Rebuilds whole IP datagrams from fragments within a budget of bytes and groups. add() finds or
 * opens the group for the fragment's key, checks the fragment against what the group holds, stores
 * a copy and, once no gap is left, joins the pieces and parses the result. A contradiction goes
 * through poisonLocked, which swaps the group for a mark that refuses the key for a while. Methods
 * ending in Locked need mu_ held, and a charge to used_ must be given back when its group or mark
 * goes.
 */
#include "ternwick/packetgateway/reassembler.h"

#include <algorithm>
#include <cstring>

#include "ternwick/netstack/checksum.h"
#include "ternwick/packetgateway/errors.h"

namespace velora::packetgateway {
namespace {

// Flat charges for a group, a piece and a poison mark, on top of the bytes held, so that many tiny
// fragments also use up the budget.
constexpr int64_t kGroupCost = 384, kPieceCost = 96, kPoisonCost = 128;

std::chrono::nanoseconds Nanos(int64_t n) { return std::chrono::nanoseconds(n); }

}  // namespace

size_t fragmentKeyHash::operator()(const fragmentKey& k) const {
  netstack::TupleKey t{k.src, 0, k.dst, 0};
  return netstack::TupleKeyHash{}(t) ^ (size_t{k.id} * 0x9e3779b97f4a7c15ull) ^ k.protocol;
}

void reassembler::chargeLocked(int64_t n) {
  used_ += n;
  peak_ = std::max(peak_, used_);
}

// Erases the group first, which frees a slot and at least 384 bytes, enough for the mark's 128.
// Without room the key gets no mark. The caller's reference to the group is dead afterwards, so
// add() returns this error at once.
Error reassembler::poisonLocked(TimePoint now, const fragmentKey& key) {
  if (auto it = groups_.find(key); it != groups_.end()) {
    used_ -= it->second.cost;
    groups_.erase(it);
  }
  if (!poisoned_.count(key) &&
      int64_t(groups_.size() + poisoned_.size()) < limits_.FragmentGroups &&
      freeLocked() >= kPoisonCost) {
    poisoned_[key] = now + Nanos(limits_.FragmentTTL);
    chargeLocked(kPoisonCost);
  }
  ++dropped_;
  return kErrPacketRejected;
}

Result<std::optional<std::vector<uint8_t>>> reassembler::add(TimePoint now, const parsedPacket& p) {
  std::lock_guard lock(mu_);
  const bool v4 = p.src.is_v4();
  // IPv6 leaves the protocol out, so fragments of one id that name different protocols meet in one
  // group and poison it.
  fragmentKey key{p.src, p.dst, v4 ? uint32_t{p.id} : p.fragmentID, v4 ? p.protocol : uint8_t{0}};
  const size_t fixed = v4 ? 20 : 40;
  Bytes options = p.header.subspan(std::min(fixed, p.header.size()));

  if (auto it = poisoned_.find(key); it != poisoned_.end() && now < it->second) {
    return kErrPacketRejected;
  }
  auto git = groups_.find(key);
  if (git == groups_.end()) {
    if (int64_t(groups_.size() + poisoned_.size()) >= limits_.FragmentGroups) {
      ++dropped_;
      return kErrPacketRejected;
    }
    int64_t cost = kGroupCost + int64_t(options.size());
    if (freeLocked() < cost) return poisonLocked(now, key);
    fragmentGroup g;
    g.born = now;
    g.next = p.protocol;
    g.options.assign(options.begin(), options.end());
    g.cost = cost;
    chargeLocked(cost);
    git = groups_.emplace(key, std::move(g)).first;
  }
  fragmentGroup& g = git->second;
  // The age counts from the first fragment to arrive and is not renewed by later ones.
  if (now - g.born >= Nanos(limits_.FragmentTTL) || g.next != p.protocol ||
      !std::equal(options.begin(), options.end(), g.options.begin(), g.options.end())) {
    return poisonLocked(now, key);
  }
  const int start = p.offset;
  const int stop = start + static_cast<int>(p.payload.size());
  // Once the end is known, nothing may pass it, and a fragment with more to follow must stop short
  // of it.
  if (g.end >= 0 && (stop > g.end || (p.more && stop >= g.end))) return poisonLocked(now, key);
  if (!p.more && g.end >= 0 && stop != g.end) return poisonLocked(now, key);

  auto pos = std::lower_bound(g.pieces.begin(), g.pieces.end(), start,
                              [](const fragmentPiece& x, int s) { return x.start < s; });
  if (pos != g.pieces.end() && pos->start == start) {
    if (pos->data.size() == p.payload.size() && pos->more == p.more &&
        std::equal(p.payload.begin(), p.payload.end(), pos->data.begin())) {
      return std::optional<std::vector<uint8_t>>();  // duplicate
    }
    return poisonLocked(now, key);
  }
  // Held pieces are sorted and do not overlap, so checking the two neighbours is enough. With 0 to
  // 552 held, a piece starting at 544 is refused because 552 > 544.
  if (pos != g.pieces.begin()) {
    auto prev = std::prev(pos);
    if (prev->start + int(prev->data.size()) > start) return poisonLocked(now, key);
  }
  if (pos != g.pieces.end() && pos->start < stop) return poisonLocked(now, key);
  // The last fragment may arrive late, so the pieces already held must fit the end it sets.
  if (!p.more) {
    for (const auto& piece : g.pieces) {
      int piece_end = piece.start + int(piece.data.size());
      if (piece_end > stop || (piece.more && piece_end >= stop)) return poisonLocked(now, key);
    }
  }
  int64_t cost = kPieceCost + int64_t(p.payload.size()) + (start == 0 ? int64_t(p.header.size()) : 0);
  if (int64_t(g.pieces.size()) >= limits_.FragmentPieces || freeLocked() < cost) {
    return poisonLocked(now, key);
  }
  if (!p.more) g.end = stop;
  if (start == 0) {
    g.header.assign(p.header.begin(), p.header.end());
    if (!v4) g.header[size_t(p.nextHeaderAt)] = p.protocol;
  }
  g.pieces.insert(pos, fragmentPiece{start, std::vector<uint8_t>(p.payload.begin(), p.payload.end()), p.more});
  g.cost += cost;
  chargeLocked(cost);

  if (g.header.empty() || g.end < 0) return std::optional<std::vector<uint8_t>>();
  // Pieces of 552, 552 and 368 bytes take reach to 552, 1104 and 1472; a gap makes a start differ
  // from reach.
  int reach = 0;
  for (const auto& piece : g.pieces) {
    if (piece.start != reach) return std::optional<std::vector<uint8_t>>();
    reach += int(piece.data.size());
  }
  if (reach != g.end) return std::optional<std::vector<uint8_t>>();
  const size_t hl = g.header.size();
  // Both length fields have 16 bits, but IPv6 does not count its fixed 40 bytes.
  if ((v4 && hl + size_t(g.end) > 65535) || (!v4 && hl + size_t(g.end) - 40 > 65535)) {
    return poisonLocked(now, key);
  }
  std::vector<uint8_t> out = g.header;
  out.reserve(hl + size_t(g.end));
  for (const auto& piece : g.pieces) out.insert(out.end(), piece.data.begin(), piece.data.end());
  if (v4) {
    out[2] = uint8_t(out.size() >> 8);
    out[3] = uint8_t(out.size());
    out[6] = out[7] = 0;
    out[10] = out[11] = 0;
    uint16_t sum = netstack::ChecksumFinish(netstack::ChecksumAdd(0, {out.data(), hl}));
    out[10] = uint8_t(sum >> 8);
    out[11] = uint8_t(sum);
  } else {
    size_t len = out.size() - 40;
    out[4] = uint8_t(len >> 8);
    out[5] = uint8_t(len);
  }
  // Released before the parse, so a malformed result leaves no charge and no mark.
  used_ -= g.cost;
  groups_.erase(git);
  // Fragments can assemble into a datagram that is malformed as a whole (an IPv6
  // fragment header that announces a hop-by-hop header, for one): drop it here rather
  // than hand it on.
  if (!parseIP(out).ok()) {
    ++dropped_;
    return kErrPacketRejected;
  }
  return std::optional<std::vector<uint8_t>>(std::move(out));
}

void reassembler::expire(TimePoint now) {
  std::lock_guard lock(mu_);
  for (auto it = groups_.begin(); it != groups_.end();) {
    if (now - it->second.born >= Nanos(limits_.FragmentTTL)) {
      used_ -= it->second.cost;
      ++expired_;
      it = groups_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = poisoned_.begin(); it != poisoned_.end();) {
    if (!(it->second > now)) {
      used_ -= kPoisonCost;
      it = poisoned_.erase(it);
    } else {
      ++it;
    }
  }
}

void reassembler::close() {
  std::lock_guard lock(mu_);
  groups_.clear();
  poisoned_.clear();
  used_ = 0;
}

ReassemblerStats reassembler::stats() const {
  std::lock_guard lock(mu_);
  return {used_, peak_, dropped_, expired_, groups_.size(), poisoned_.size()};
}

}  // namespace velora::packetgateway
