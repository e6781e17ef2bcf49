#include "desktop/network/routes/route_spec.h"

#include "desktop/network/routes/ipv4_text.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"

namespace velora {
std::string FormatPlusV(const windowsRouteSpec& spec) {
  return Sprintf("{Destination:%s Netmask:%s Gateway:%s InterfaceIndex:%d Metric:%d}", spec.Destination,
                 spec.Netmask, spec.Gateway, spec.InterfaceIndex, spec.Metric);
}

Result<std::vector<windowsRouteSpec>> newWindowsSplitDefaultRoutes(int interfaceIndex, std::optional<int> metric) {
  if (interfaceIndex <= 0) return Errorf("invalid Windows interface index %d", interfaceIndex);
  const int m = metric.value_or(1);
  if (m < 0 || m > 65535) return Errorf("invalid Windows route metric %d", m);
  return std::vector<windowsRouteSpec>{{"0.0.0.0", "128.0.0.0", "0.0.0.0", interfaceIndex, m},
                                       {"128.0.0.0", "128.0.0.0", "0.0.0.0", interfaceIndex, m}};
}

Result<std::pair<std::string, std::string>> windowsIPv4Target(const std::string& target) {
  const size_t slash = target.find('/');
  if (slash == std::string::npos) {
    auto addr = ParseIPv4Form(target);
    if (!addr) return Errorf("invalid Windows IPv4 route target %q", target);
    return std::make_pair(FormatIPv4(*addr), std::string("255.255.255.255"));
  }
  const std::string address = target.substr(0, slash);
  const std::string length = target.substr(slash + 1);
  if (address.find(':') != std::string::npos) {
    auto v6 = ParseIPv6(address);
    auto len = ParsePrefixLength(length, 128);
    if (!v6 || !len) return Errorf("invalid Windows IPv4 route target %q", target);
    // Mask the 16-byte address; the network is IPv4-mapped only with a length of 96+.
    for (int bit = *len; bit < 128; ++bit) (*v6)[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
    bool mapped = (*v6)[10] == 0xff && (*v6)[11] == 0xff;
    for (int i = 0; i < 10; ++i) mapped = mapped && (*v6)[i] == 0;
    if (!mapped) return Errorf("invalid Windows IPv4 route target %q", target);
    return Errorf("invalid Windows IPv4 netmask for %q", target);
  }
  auto addr = ParseDottedIPv4(address);
  auto len = ParsePrefixLength(length, 32);
  if (!addr || !len) return Errorf("invalid Windows IPv4 route target %q", target);
  const IPv4Bytes mask = MaskFromLength(*len);
  return std::make_pair(FormatIPv4(U32ToIPv4(IPv4ToU32(*addr) & IPv4ToU32(mask))), FormatIPv4(mask));
}

Result<windowsRouteSpec> newWindowsRouteSpec(std::string target, std::string gateway, int interfaceIndex,
                                             int metric) {
  target = TrimmedString(std::move(target));
  gateway = TrimmedString(std::move(gateway));
  if (target.empty()) return Error::New("Windows route target is empty");
  auto gw = ParseIPv4Form(gateway);
  if (gateway.empty() || !gw) return Errorf("invalid Windows route gateway %q", gateway);
  if (interfaceIndex < 0) return Errorf("invalid Windows interface index %d", interfaceIndex);
  if (metric < 0) return Errorf("invalid Windows route metric %d", metric);
  auto dest = windowsIPv4Target(target);
  if (!dest.ok()) return dest.error();
  return windowsRouteSpec{dest->first, dest->second, FormatIPv4(*gw), interfaceIndex, metric};
}

Error validateWindowsRouteSpec(const windowsRouteSpec& spec) {
  if (!ParseIPv4Form(spec.Destination)) return Errorf("invalid Windows route destination %q", spec.Destination);
  if (!ParseIPv4Form(spec.Netmask)) return Errorf("invalid Windows route netmask %q", spec.Netmask);
  if (!ParseIPv4Form(spec.Gateway)) return Errorf("invalid Windows route gateway %q", spec.Gateway);
  if (spec.InterfaceIndex < 0) return Errorf("invalid Windows interface index %d", spec.InterfaceIndex);
  if (spec.Metric < 0) return Errorf("invalid Windows route metric %d", spec.Metric);
  return {};
}

Result<std::string> windowsRoutePrefix(const windowsRouteSpec& spec) {
  if (Error err = validateWindowsRouteSpec(spec)) return err;
  const IPv4Bytes mask = *ParseIPv4Form(spec.Netmask);
  auto length = ContiguousMaskLength(mask);
  if (!length) return Errorf("Windows route netmask %q is not contiguous", spec.Netmask);
  const uint32_t network = IPv4ToU32(*ParseIPv4Form(spec.Destination)) & IPv4ToU32(mask);
  return Sprintf("%s/%d", FormatIPv4(U32ToIPv4(network)), *length);
}

Result<std::string> routePrefix(const std::string& prefix) {
  if (prefix == "default") return std::string("0.0.0.0/0");
  const size_t slash = prefix.find('/');
  if (slash == std::string::npos) {
    auto addr = ParseDottedIPv4(prefix);
    if (!addr) return Errorf("invalid IPv4 route %q", prefix);
    return FormatIPv4(*addr) + "/32";
  }
  auto addr = ParseDottedIPv4(std::string_view(prefix).substr(0, slash));
  auto len = ParsePrefixLength(std::string_view(prefix).substr(slash + 1), 32);
  if (!addr || !len) return Errorf("invalid IPv4 route %q", prefix);
  const uint32_t network = IPv4ToU32(*addr) & IPv4ToU32(MaskFromLength(*len));
  return Sprintf("%s/%d", FormatIPv4(U32ToIPv4(network)), *len);
}

Error ownedRoute::validate() const {
  auto canonical = routePrefix(Prefix);
  if (!canonical.ok() || *canonical != Prefix) return Errorf("invalid recorded route prefix %q", Prefix);
  const bool badInterface = Interface.empty() || Index <= 0 ||
                            Interface.find_first_of(" /\\\t\r\n") != std::string::npos || Interface[0] == '-';
  if (badInterface) return Errorf("invalid recorded route interface %q", Interface);
  if (!Gateway.empty() && !ParseDottedIPv4(Gateway)) return Errorf("invalid recorded gateway %q", Gateway);
  return {};
}

}  // namespace velora
