/*
 * Negotiates interface identifiers over IPv6CP and then reads router advertisements. Start draws
 * the local identifier and sends a request; Handle answers the server's requests and follows the
 * replies to ours, until both sides are acknowledged. Addresses refuses packets before that point,
 * because it checks the sender and builds the results from the two agreed identifiers. A new Start
 * clears the acknowledgements and the DNS list.
 */
#include "internal/ipv6ppp/client.h"

#include <openssl/rand.h>

#include <algorithm>

namespace velora::ipv6ppp {
namespace {

constexpr uint8_t kOptInterfaceID = 1;
constexpr uint8_t kOptInterfaceIDLen = 10;
constexpr size_t kMaxDNS = 16;

bool AllZero(std::span<const uint8_t> b) {
  return std::all_of(b.begin(), b.end(), [](uint8_t v) { return v == 0; });
}

// Type, length, then the identifier; the length of 10 includes the two leading bytes.
std::array<uint8_t, 10> IDOption(const InterfaceID& id) {
  std::array<uint8_t, 10> opt{kOptInterfaceID, kOptInterfaceIDLen};
  std::copy(id.begin(), id.end(), opt.begin() + 2);
  return opt;
}

// The data is exactly one Interface-Identifier option.
std::optional<InterfaceID> SingleIDOption(std::span<const uint8_t> data) {
  if (data.size() != kOptInterfaceIDLen || data[0] != kOptInterfaceID ||
      data[1] != kOptInterfaceIDLen) {
    return std::nullopt;
  }
  InterfaceID id;
  std::copy(data.begin() + 2, data.end(), id.begin());
  return id;
}

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Uses just the first 8 bytes of `upper64`, so a whole 16-byte prefix may be passed; fewer than 8
// would be read past the end.
IPv6Address Join(std::span<const uint8_t> upper64, const InterfaceID& id) {
  IPv6Address a{};
  std::copy(upper64.begin(), upper64.begin() + 8, a.begin());
  std::copy(id.begin(), id.end(), a.begin() + 8);
  return a;
}

IPv6Address LinkLocal(const InterfaceID& id) {
  const uint8_t prefix[8] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0};
  return Join(prefix, id);
}

}  // namespace

// RAND_bytes returns 1 on success; any other result becomes an error, so Start stops before it
// sends anything.
Error SystemRandom(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error::New("cryptographic random source failed");
  }
  return Error();
}

bool IsIPv4Mapped(const IPv6Address& a) {
  return AllZero(std::span(a).first(10)) && a[10] == 0xff && a[11] == 0xff;
}

bool IsGlobalUnicast(const IPv6Address& a) {
  if (AllZero(a)) return false;                                   // unspecified
  if (AllZero(std::span(a).first(15)) && a[15] == 1) return false;  // loopback
  if (a[0] == 0xff) return false;                                 // multicast
  // The mask keeps the top two bits, so fe80 to febf match and fec0 does not.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;        // link-local
  return true;
}

// Adds big-endian 16-bit words of the pseudo-header (addresses, length, next header 58) and the
// message, an odd last byte counting as the high half of a word. Carries are folded back at the
// end: 0x1fffe becomes 0xffff, whose complement is 0.
uint16_t ICMPv6Checksum(const IPv6Address& src, const IPv6Address& dst,
                        std::span<const uint8_t> message) {
  uint64_t sum = 0;
  auto add = [&sum](std::span<const uint8_t> b) {
    for (size_t i = 0; i + 1 < b.size(); i += 2) sum += (uint32_t{b[i]} << 8) | b[i + 1];
    if (b.size() % 2) sum += uint32_t{b.back()} << 8;
  };
  add(src);
  add(dst);
  const uint32_t len = static_cast<uint32_t>(message.size());
  sum += (len >> 16) + (len & 0xffff) + 58;
  add(message);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xffff);
}

Error Client::SendRequest(const SendFunc& send) {
  auto opt = IDOption(local_);
  return send(1, id_, opt);
}

Error Client::Start(const SendFunc& send) {
  if (Error err = random_(local_); err) return err;
  // An all-zero identifier is not a usable one, as the checks in Handle also hold.
  if (AllZero(local_)) local_[7] = 1;
  // A new identifier for this round makes replies to an earlier request stale; it wraps from 255
  // to 0.
  ++id_;
  started_ = true;
  dns_.clear();
  acked_ = false;
  peer_acked_ = false;
  if (Error err = SendRequest(send); err) return err;
  if (!early_request_) return Error();
  // Taken out before it is handled, so a later Start cannot answer it again. Our own request has
  // gone out by now, and started_ is set, so Handle answers instead of storing it once more.
  EarlyRequest early = std::move(*early_request_);
  early_request_.reset();
  return Handle(1, early.id, early.data, send);
}

Error Client::Handle(uint8_t code, uint8_t id, std::span<const uint8_t> data,
                     const SendFunc& send) {
  if (!started_) {
    // The packet is bounded by the PPP frame it came in, and only the latest is kept.
    if (code == 1) early_request_ = EarlyRequest{id, std::vector<uint8_t>(data.begin(), data.end())};
    return Error();
  }
  std::optional<InterfaceID> option = SingleIDOption(data);
  switch (code) {
    case 1: {  // the server's Configure-Request
      // Anything but a single identifier option is rejected (code 4) with the whole data sent
      // back.
      if (!option) return send(4, id, data);
      if (AllZero(*option) || *option == local_) {
        // The server now proposes an unusable identifier, so an earlier agreement no longer
        // counts.
        peer_acked_ = false;
        InterfaceID suggestion = local_;
        // Inverting the last byte guarantees a value different from ours: 0x88 becomes 0x77. If
        // ours is seven zeros and 0xff, the result is all zero, hence the next check.
        suggestion[7] = static_cast<uint8_t>(~suggestion[7]);
        if (AllZero(suggestion)) suggestion[0] = 1;
        auto nak = IDOption(suggestion);
        return send(3, id, nak);
      }
      peer_ = *option;
      peer_acked_ = true;
      return send(2, id, data);
    }
    case 2:  // Configure-Ack
      // An answer to an older request is ignored, not treated as an error.
      if (id != id_) return Error();
      if (!option || *option != local_) return Error::New("mismatched_ipv6cp_ack");
      acked_ = true;
      return Error();
    case 3:  // Configure-Nak
      if (id != id_) return Error();
      // The suggestion must be non-zero and differ from the identifier already acknowledged for
      // the server, or both ends would share one address.
      if (!option || AllZero(*option) || (peer_acked_ && *option == peer_)) {
        return Error::New("invalid_ipv6cp_identifier");
      }
      local_ = *option;
      acked_ = false;
      // The changed identifier goes out under a new number, so a late Ack of the old request is
      // dropped.
      ++id_;
      return SendRequest(send);
    // Configure-Reject, Terminate-Request and Terminate-Ack end the negotiation whatever their
    // identifier.
    case 4:
    case 5:
    case 6:
      return Error::New("ipv6cp_rejected");
    default:
      return Error();
  }
}

std::optional<RouterAddresses> Client::Addresses(std::span<const uint8_t> p) {
  if (!acked_ || !peer_acked_) return std::nullopt;
  // 56 bytes are the 40-byte IPv6 header and the 16 fixed bytes of an advertisement.
  if (p.size() < 56 || (p[0] >> 4) != 6) return std::nullopt;
  if (((size_t{p[4]} << 8) | p[5]) != p.size() - 40) return std::nullopt;
  // Next header 58 is ICMPv6. Routers lower the hop limit, so 255 shows that the packet was not
  // forwarded from another link.
  if (p[6] != 58 || p[7] != 255) return std::nullopt;
  if (p[40] != 134 || p[41] != 0) return std::nullopt;
  IPv6Address src, dst;
  std::copy(p.begin() + 8, p.begin() + 24, src.begin());
  std::copy(p.begin() + 24, p.begin() + 40, dst.begin());
  if (src != LinkLocal(peer_)) return std::nullopt;
  const IPv6Address all_nodes{0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (dst != all_nodes && dst != LinkLocal(local_)) return std::nullopt;
  if (ICMPv6Checksum(src, dst, p.subspan(40)) != 0) return std::nullopt;

  std::optional<RouterAddresses> found;
  // Collected apart from dns_, so a fault in a later option leaves the old list as it was.
  std::vector<IPv6Address> dns;
  size_t off = 56;
  while (off < p.size()) {
    // A zero length would keep `off` in place and loop forever.
    if (p.size() - off < 2 || p[off + 1] == 0) return std::nullopt;
    const size_t len = size_t{p[off + 1]} * 8;
    if (len > p.size() - off) return std::nullopt;
    const uint8_t* opt = p.data() + off;
    // A prefix that fails the checks below leaves `found` empty, so a later prefix option can
    // still be used.
    if (opt[0] == 3 && len == 32 && !found) {
      const uint32_t valid = Be32(opt + 4), preferred = Be32(opt + 8);
      IPv6Address prefix;
      std::copy(opt + 16, opt + 32, prefix.begin());
      if (opt[2] == 64 && (opt[3] & 0x40) && preferred != 0 && preferred <= valid &&
          IsGlobalUnicast(prefix) && !IsIPv4Mapped(prefix)) {
        found = RouterAddresses{Join(prefix, local_), Join(prefix, peer_)};
      }
    } else if (opt[0] == 25 && opt[1] >= 3 && (opt[1] % 2) == 1 && Be32(opt + 4) != 0) {
      // Addresses start after 8 bytes: a length of 3 units is 24 bytes and holds one address, 5
      // units hold two.
      for (size_t a = 8; a + 16 <= len && dns.size() < kMaxDNS; a += 16) {
        IPv6Address addr;
        std::copy(opt + a, opt + a + 16, addr.begin());
        if (IsGlobalUnicast(addr) && !IsIPv4Mapped(addr) &&
            std::find(dns.begin(), dns.end(), addr) == dns.end()) {
          dns.push_back(addr);
        }
      }
    }
    off += len;
  }
  // Without a usable prefix the DNS servers are dropped too.
  if (!found) return std::nullopt;
  dns_ = std::move(dns);
  return found;
}

}  // namespace velora::ipv6ppp
