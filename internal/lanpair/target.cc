/*
 * Turns a target into its request bytes and back. Encoding and parsing both apply the same address
 * and port rule, so a target refused by one is refused by the other. A reader first gets the total
 * length from the two leading bytes, then passes exactly that many bytes to the parser, which
 * derives the length again and checks it.
 */
#include "internal/lanpair/target.h"

#include "internal/netaddr/host_port.h"

namespace velora::lanpair {
namespace {

const Error kErrTargetRule = Error::New("LAN pairing target requires a unicast address and port");

bool GlobalUnicast4(const netaddr::IPAddr& a) {
  // 1..223 excludes 0/8, multicast, class E and the broadcast; loopback and link-local follow.
  if (a.bytes[0] < 1 || a.bytes[0] > 223) return false;
  if (a.bytes[0] == 127) return false;
  if (a.bytes[0] == 169 && a.bytes[1] == 254) return false;
  return true;
}

bool GlobalUnicast6(const netaddr::IPAddr& a) {
  if (!a.zone.empty() || a.Is4In6()) return false;
  // The mask ignores the lowest bit of the first byte, so 0xfc and 0xfd both match.
  const bool unique_local = (a.bytes[0] & 0xfe) == 0xfc;
  // The top three bits must be 001, which is 0x20 to 0x3f: 3fff::1 passes, 4000::1 does not.
  const bool global = (a.bytes[0] & 0xe0) == 0x20;
  return unique_local || global;
}

}  // namespace

Error CheckTarget(const netaddr::IPAddr& address, uint16_t port) {
  const bool unicast = address.is4 ? GlobalUnicast4(address) : GlobalUnicast6(address);
  if (!unicast || port == 0) return kErrTargetRule;
  return {};
}

Result<std::vector<uint8_t>> EncodeTarget(const Target& target) {
  // The rule runs before the protocol check, so a target that breaks both reports the rule's
  // error.
  if (Error err = CheckTarget(target.Address, target.Port)) return err;
  uint8_t protocol = 0;
  if (target.Protocol == "tcp") {
    protocol = 6;
  } else if (target.Protocol == "udp") {
    protocol = 17;
  } else {
    return Error::New("LAN pairing target protocol must be TCP or UDP");
  }
  std::vector<uint8_t> out{static_cast<uint8_t>(target.Address.is4 ? 1 : 2), protocol};
  const auto bytes = target.Address.Bytes();
  out.insert(out.end(), bytes.begin(), bytes.end());
  // High byte first: port 443 becomes 0x01, 0xBB.
  out.push_back(static_cast<uint8_t>(target.Port >> 8));
  out.push_back(static_cast<uint8_t>(target.Port));
  return out;
}

Result<size_t> RequestLength(std::span<const uint8_t> head) {
  if (head.size() < 2 || (head[0] != 1 && head[0] != 2)) return Error::New("invalid LAN pairing request version");
  if (head[1] != 6 && head[1] != 17) return Error::New("invalid LAN pairing request protocol");
  // Two leading bytes, the address and two port bytes: 2 + 4 + 2 = 8 or 2 + 16 + 2 = 20.
  return size_t{head[0] == 1 ? 8u : 20u};
}

Result<Target> ParseTarget(std::span<const uint8_t> request) {
  // This also proves that at least two bytes are present, which the indexing below relies on.
  Result<size_t> length = RequestLength(request);
  if (!length.ok()) return length.error();
  if (request.size() != *length) return Error::New("invalid LAN pairing request length");
  const size_t address_bytes = *length - 4;
  std::optional<netaddr::IPAddr> address = netaddr::IPAddrFromBytes(request.subspan(2, address_bytes));
  if (!address) return kErrTargetRule;
  Target target;
  target.Protocol = request[1] == 6 ? "tcp" : "udp";
  target.Address = *address;
  // The port is the last two bytes, at indexes 6 and 7 for IPv4 and 18 and 19 for IPv6.
  target.Port = static_cast<uint16_t>((request[*length - 2] << 8) | request[*length - 1]);
  if (Error err = CheckTarget(target.Address, target.Port)) return err;
  return target;
}

std::string FormatEndpoint(const netaddr::IPAddr& address, uint16_t port) {
  return netaddr::JoinHostPort(netaddr::FormatIPAddr(address), port);
}

}  // namespace velora::lanpair
