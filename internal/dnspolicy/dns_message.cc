#include "internal/dnspolicy/dns_message.h"

#include <cstdint>
#include <limits>

#include "internal/runtime/format.h"

namespace velora::dnspolicy {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint32_t kDefaultMinTTL = 300;

uint32_t ReadUint32(DnsBytes msg, size_t offset) {
  return (static_cast<uint32_t>(msg[offset]) << 24) | (static_cast<uint32_t>(msg[offset + 1]) << 16) |
         (static_cast<uint32_t>(msg[offset + 2]) << 8) | static_cast<uint32_t>(msg[offset + 3]);
}

}  // namespace

Result<DnsHeader> parseDnsHeader(DnsBytes msg) {
  if (msg.size() < kDnsHeaderSize) return Error::New(Sprintf("dns packet too short: %d", msg.size()));
  DnsHeader h;
  h.ID = ReadUint16(msg, 0);
  h.Flags = ReadUint16(msg, 2);
  h.QDCount = ReadUint16(msg, 4);
  h.ANCount = ReadUint16(msg, 6);
  h.NSCount = ReadUint16(msg, 8);
  h.ARCount = ReadUint16(msg, 10);
  return h;
}

namespace {

// The one walk over a name's labels and pointers. `Visit` is called with the offset of
// every length byte before it is read and returns Stop when the rest of the name is
// already known to be well formed, Loop when the walk must have gone round, or Go;
// `onLabel` receives each label. Returns the offset after the name as parseDnsName does,
// with `stoppedAt` set to where a Stop came.
enum class WalkStep { Go, Stop, Loop };

template <class Visit, class OnLabel>
Result<size_t> WalkDnsName(DnsBytes msg, size_t offset, Visit visit, OnLabel onLabel, size_t* stoppedAt) {
  size_t pos = offset;
  size_t next = 0;
  bool jumped = false;
  for (;;) {
    if (pos >= msg.size()) return Error::New("name extends beyond packet");
    const WalkStep step = visit(pos);
    if (step == WalkStep::Loop) return Error::New("name has circular reference");
    if (step == WalkStep::Stop) {
      *stoppedAt = pos;
      return jumped ? next : SIZE_MAX;  // SIZE_MAX: the caller finds the end itself
    }
    const uint8_t len = msg[pos];
    if (len == 0) return jumped ? next : pos + 1;
    if (len >= 0xC0) {
      if (pos + 1 >= msg.size()) return Error::New("pointer extends beyond packet");
      if (!jumped) next = pos + 2;
      jumped = true;
      pos = static_cast<size_t>(ReadUint16(msg, pos) & 0x3FFF);
      continue;
    }
    if (len > 63) return Error::New("invalid DNS label");
    if (pos + 1 + len > msg.size()) return Error::New("label extends beyond packet");
    onLabel(pos + 1, len);
    pos += 1 + len;
  }
}

}  // namespace

Result<DnsNameRead> parseDnsName(DnsBytes msg, size_t offset) {
  // A name without a loop reads each offset at most once, so more reads than the
  // message has bytes prove a loop; this needs no table sized by the message.
  std::string name;
  size_t reads = 0;
  size_t unused = 0;
  auto next = WalkDnsName(
      msg, offset, [&](size_t) { return ++reads > msg.size() ? WalkStep::Loop : WalkStep::Go; },
      [&](size_t at, size_t len) {
        name.append(reinterpret_cast<const char*>(msg.data() + at), len);
        name.push_back('.');
      },
      &unused);
  if (!next.ok()) return next.error();
  if (name.empty()) name.push_back('.');  // the root name
  return DnsNameRead{std::move(name), *next};
}

Result<size_t> DnsNameSkipper::Skip(size_t offset) {
  path_.clear();
  size_t stoppedAt = 0;
  auto next = WalkDnsName(
      msg_, offset,
      [&](size_t pos) {
        // A name read before: its offsets are all known, so no loop either.
        if (known_[pos]) return WalkStep::Stop;
        if (path_.size() >= msg_.size()) return WalkStep::Loop;
        path_.push_back(pos);
        return WalkStep::Go;
      },
      [](size_t, size_t) {}, &stoppedAt);
  if (!next.ok()) return next;
  for (size_t p : path_) known_[p] = true;
  return *next == SIZE_MAX ? inlineEnd(stoppedAt) : *next;
}

size_t DnsNameSkipper::inlineEnd(size_t pos) const {
  for (;;) {
    const uint8_t len = msg_[pos];
    if (len == 0) return pos + 1;
    if (len >= 0xC0) return pos + 2;
    pos += 1 + len;
  }
}

Result<DnsQuestionRead> parseDnsQuestion(DnsBytes msg) {
  if (msg.size() < kDnsHeaderSize) return Error::New("packet too short");
  auto read = parseDnsName(msg, kDnsHeaderSize);
  if (!read.ok()) return read.error();
  const size_t at = read->next;
  if (msg.size() < at || msg.size() - at < 4) return Error::New("question section too short");
  DnsQuestionRead out;
  out.question.Name = std::move(read->name);
  out.question.QType = ReadUint16(msg, at);
  out.question.QClass = ReadUint16(msg, at + 2);
  out.next = at + 4;
  return out;
}

Result<DnsAnswerAddresses> extractAnswerIPs(DnsBytes msg) {
  if (msg.size() < kDnsHeaderSize) return Error::New("response too short");
  const uint16_t qdcount = ReadUint16(msg, 4);
  const uint16_t ancount = ReadUint16(msg, 6);
  DnsNameSkipper names(msg);
  size_t offset = kDnsHeaderSize;
  for (uint16_t i = 0; i < qdcount; ++i) {
    auto next = names.Skip(offset);
    if (!next.ok()) return next.error();
    offset = *next + 4;
  }
  DnsAnswerAddresses out;
  uint32_t minTTL = std::numeric_limits<uint32_t>::max();
  for (uint16_t i = 0; i < ancount && offset < msg.size(); ++i) {
    auto owner = names.Skip(offset);
    if (!owner.ok()) break;
    offset = *owner;
    if (msg.size() - offset < kDnsRecordFixedSize) break;
    const uint16_t type = ReadUint16(msg, offset);
    const uint32_t ttl = ReadUint32(msg, offset + 4);
    const uint16_t rdlength = ReadUint16(msg, offset + 8);
    offset += kDnsRecordFixedSize;
    if (ttl < minTTL) minTTL = ttl;
    if (msg.size() - offset < rdlength) break;
    if ((type == kTypeA && rdlength == 4) || (type == kTypeAAAA && rdlength == 16)) {
      out.ips.emplace_back(msg.begin() + offset, msg.begin() + offset + rdlength);
    }
    offset += rdlength;
  }
  out.minTTL = minTTL == std::numeric_limits<uint32_t>::max() ? kDefaultMinTTL : minTTL;
  return out;
}

int getRCode(DnsBytes msg) {
  if (msg.size() < 4) return -1;
  return msg[3] & kDnsRCodeBits;
}

void setTransactionID(std::span<uint8_t> msg, uint16_t id) {
  if (msg.size() < 2) return;
  msg[0] = static_cast<uint8_t>(id >> 8);
  msg[1] = static_cast<uint8_t>(id & 0xFF);
}

}  // namespace velora::dnspolicy
