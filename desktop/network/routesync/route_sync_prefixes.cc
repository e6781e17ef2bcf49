/*
 * Turns prefix texts into masked prefixes with one canonical spelling, and supplies the
 * comparisons the route layer uses for conflicts and ownership. A grant is split by family: IPv6
 * entries are checked here, while IPv4 entries go through the gateway's rule. The first bad entry
 * fails the whole set, so a caller never gets a partial list. Masking underlies nearly everything,
 * because two prefixes count as the same route when their masked texts are equal.
 */
#include "desktop/network/routesync/route_sync_prefixes.h"

#include <algorithm>

#include "desktop/foundation/gateway_rules.h"
#include "desktop/network/physical/ip_text.h"
#include "internal/runtime/format.h"

namespace velora {

namespace {

int familyBits(const netaddr::IPAddr& a) { return a.is4 ? 32 : 128; }

std::optional<netaddr::IPPrefix> parsePrefix(const std::string& text) {
  std::optional<netaddr::IPPrefix> p = netaddr::ParseIPPrefix(text);
  // The slash is required in the text itself, so a bare address is refused however the parser
  // treats it; a zone is refused as well.
  if (!p || !p->addr.zone.empty() || text.find('/') == std::string::npos) return std::nullopt;
  return p;
}

Error parseFailure(const std::string& text) { return Errorf("invalid IP prefix %q", text); }

}  // namespace

netaddr::IPPrefix routeSyncMasked(const netaddr::IPPrefix& prefix) {
  netaddr::IPPrefix out = prefix;
  out.addr.zone.clear();
  out.addr.bytes = netaddr::MaskBytes(prefix.addr.bytes, prefix.bits);
  return out;
}

std::string routeSyncPrefixText(const netaddr::IPPrefix& prefix) {
  const netaddr::IPPrefix m = routeSyncMasked(prefix);
  return FormatIP(m.addr) + "/" + std::to_string(m.bits);
}

bool routeSyncOverlaps(const netaddr::IPPrefix& a, const netaddr::IPPrefix& b) {
  if (a.addr.is4 != b.addr.is4) return false;
  const int bits = std::min(a.bits, b.bits);
  return netaddr::MaskBytes(a.addr.bytes, bits) == netaddr::MaskBytes(b.addr.bytes, bits);
}

bool routeSyncContains(const netaddr::IPPrefix& prefix, const netaddr::IPAddr& address) {
  if (prefix.addr.is4 != address.is4) return false;
  return netaddr::MaskBytes(prefix.addr.bytes, prefix.bits) == netaddr::MaskBytes(address.bytes, prefix.bits);
}

bool routeSyncIsHost(const netaddr::IPPrefix& prefix) { return prefix.bits == familyBits(prefix.addr); }

Result<std::vector<routeSyncPrefix>> routeSyncIPv4GatewayPrefixes(const std::vector<std::string>& texts) {
  // The gateway section's own rule, so both refuse the same prefixes with the same words.
  Result<std::vector<netaddr::IPPrefix>> checked = gatewayPrefixes(texts);
  if (!checked.ok()) return checked.error();
  std::vector<routeSyncPrefix> out;
  out.reserve(checked->size());
  for (const netaddr::IPPrefix& p : *checked) out.push_back({routeSyncMasked(p), routeSyncPrefixText(p)});
  return out;
}

Result<std::vector<routeSyncPrefix>> routeSyncPrefixes(const std::vector<std::string>& texts) {
  if (texts.size() > kRouteSyncMaxRoutes) return Error::New("route snapshot exceeds 512 routes");
  static const netaddr::IPPrefix kGlobal = *netaddr::ParseIPPrefix("2000::/3");
  static const netaddr::IPPrefix kUnique = *netaddr::ParseIPPrefix("fc00::/7");
  std::vector<std::string> v4;
  std::vector<routeSyncPrefix> v6;
  for (const std::string& text : texts) {
    std::optional<netaddr::IPPrefix> p = parsePrefix(text);
    if (!p) return parseFailure(text);
    if (p->addr.is4) {
      v4.push_back(text);
      continue;
    }
    const bool masked = routeSyncMasked(*p).addr.bytes == p->addr.bytes;
    // The length tests keep out prefixes wider than the allowed range: fc00::/6 is canonical and
    // its address lies in fc00::/7, yet it reaches beyond it.
    const bool scoped = (p->bits >= 3 && routeSyncContains(kGlobal, p->addr)) ||
                        (p->bits >= 7 && routeSyncContains(kUnique, p->addr));
    if (!masked || !scoped) return Errorf("invalid scoped IPv6 prefix %s", text);
    routeSyncPrefix entry{routeSyncMasked(*p), routeSyncPrefixText(*p)};
    // A repeated prefix overlaps itself, so duplicates are refused too. The limit of 512 above
    // bounds this pairwise search.
    for (const routeSyncPrefix& earlier : v6) {
      if (routeSyncOverlaps(entry.prefix, earlier.prefix)) {
        return Errorf("overlapping IPv6 grants %s and %s", entry.text, earlier.text);
      }
    }
    v6.push_back(std::move(entry));
  }
  if (v4.size() > kRouteSyncMaxRoutesPerFamily || v6.size() > kRouteSyncMaxRoutesPerFamily) {
    return Error::New("route snapshot exceeds 256 routes for one address family");
  }
  // IPv4 is checked last, so an IPv6 error is reported first, but its entries still lead the
  // result.
  Result<std::vector<routeSyncPrefix>> out = routeSyncIPv4GatewayPrefixes(v4);
  if (!out.ok()) return out.error();
  for (routeSyncPrefix& p : v6) out->push_back(std::move(p));
  return out;
}

}  // namespace velora
