/*
 * Turns a caller's Config into one that is ready to use, or refuses it. checkConfig works on its
 * own copy, so the caller's Config stays as it was. Addresses, sizes and profiles are checked
 * first; then the limits are normalized, because the session budget is checked against or created
 * from their MemoryBytes.
 */
#include "ternwick/packetgateway/config.h"

#include "ternwick/packetgateway/errors.h"

namespace velora::packetgateway {
namespace {

constexpr uint64_t kMaxFeedBandwidth = 1'000'000'000;
constexpr uint64_t kMaxNativeReceive = 4'194'304;
constexpr int64_t kMinNativeReceive = 65'536;

bool clientIPv4(const Address& a) { return a.is_v4() && globalUnicast(a); }

bool inZeroNetwork(const Address& a) { return a.is_v4() && a.bytes[0] == 0; }

}  // namespace

Result<Config> checkConfig(const Ctx& ctx, Config c, const EmitFunc& emit) {
  const Error rejected = kErrPacketRejected;
  if (!ctx || ctx->Done()) return rejected;
  if (!clientIPv4(c.ClientIP)) return rejected;
  if (!c.DialContext || !emit) return rejected;
  if (c.MTU < 576 || c.MTU > 4087) return rejected;
  if (!validResourceProfile(c.ResourceProfile) || !validTCPSendProfile(c.TCPSendProfile) ||
      c.CongestionProfile > 1 || (c.ResourceProfile != 0 && c.TCPSendProfile != 0)) {
    return rejected;
  }
  // The cast turns a negative value into a huge one (-1 becomes 2^64 - 1), so the upper bound
  // refuses it as well.
  const uint64_t feed = static_cast<uint64_t>(c.TCPFeedBandwidthBitsPerSecond);
  if (feed > kMaxFeedBandwidth || (feed != 0 && c.ResourceProfile == 0)) return rejected;
  if (c.TCPSendPressureProbe && (c.ResourceProfile == 0 || feed == 0)) return rejected;
  const uint64_t native = static_cast<uint64_t>(c.NativeTCPReceiveBufferBytes);
  // Zero means unset; any other size must be 65,536 to 4,194,304 and needs a resource profile.
  if (native > kMaxNativeReceive ||
      (native != 0 && (c.NativeTCPReceiveBufferBytes < kMinNativeReceive || c.ResourceProfile == 0))) {
    return rejected;
  }
  if (c.ClientIPv6 || c.GatewayIPv6) {
    if (!c.ClientIPv6 || !c.GatewayIPv6) return rejected;
    const Address& client = *c.ClientIPv6;
    const Address& gateway = *c.GatewayIPv6;
    if (!client.is_v6() || !gateway.is_v6() || v4Mapped(client) || v4Mapped(gateway)) return rejected;
    // 1280 is the smallest link MTU that IPv6 permits, so the IPv4 minimum of 576 is not enough
    // here.
    if (!globalUnicast(client) || !globalUnicast(gateway) || client == gateway || c.MTU < 1280) return rejected;
  }
  Result<packetgateway::Limits> normalized = NormalizeResourceLimits(c.ResourceProfile, c.Limits);
  if (!normalized.ok()) return normalized.error();
  c.Limits = *normalized;
  if (c.TargetMTU == 0) c.TargetMTU = 1500;
  if (c.TargetMTU < 576 || c.TargetMTU > 65535) return rejected;
  if (c.GatewayIP.len == 0 && c.ClientIP.is_v4()) c.GatewayIP = v4FromNumber(v4Number(c.ClientIP) - 1);
  // ICMP errors leave from GatewayIP: it follows the client-address rule and may not be
  // in 0.0.0.0/8 (a defaulted 1.0.0.0 - 1 would be 0.255.255.255).
  if (!clientIPv4(c.GatewayIP) || inZeroNetwork(c.GatewayIP) || c.GatewayIP == c.ClientIP) return rejected;
  if (!c.Policy) c.Policy = std::make_shared<PublicPolicy>(c.DNS, c.LocalAddresses, c.LocalPrefixes);
  // A given budget must lie strictly below the host's, so that session bytes are charged to the
  // host too; passing the host budget itself is refused.
  if (c.Budget) {
    if (c.Budget->limit() < 1 || c.Budget->limit() > c.Limits.MemoryBytes) return rejected;
    if (c.HostBudget && !c.Budget->IsBelow(c.HostBudget.get())) return rejected;
  } else if (c.HostBudget) {
    c.Budget = packetgateway::Budget::NewChild(c.HostBudget, c.Limits.MemoryBytes);
  } else {
    c.Budget = packetgateway::Budget::NewRoot(c.Limits.MemoryBytes);
  }
  return c;
}

}  // namespace velora::packetgateway
