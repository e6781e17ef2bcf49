/*
 * Chooses the default route that physical traffic should use and turns it into a profile, then
 * proves that profile against the live adapter table. Routes are joined to adapters by interface
 * index, reduced to candidates with a usable source, sorted by preference and tried until one has
 * a DNS server it can reach. The identity check reads the table afresh on each call, so it also
 * serves later to notice that an interface has changed.
 */
#include "ternwick/physical/capture.h"

#include <algorithm>
#include <cctype>

#include "ternwick/exitcodes/public_codes.h"

namespace velora::ternwick::physical {
namespace {

// Makes names comparable whatever their case or surrounding braces: {AB-1} and ab-1 both become
// ab-1. The cast to unsigned char is needed because tolower is undefined for negative values.
std::string foldName(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '{' || s[b] == '}')) ++b;
  while (e > b && (s[e - 1] == '{' || s[e - 1] == '}')) --e;
  std::string out = s.substr(b, e - b);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool usableSource(const AdapterAddress& a, bool ipv6) {
  if (ipv6 != a.addr.is_v6() || !a.preferred) return false;
  return !isIPv6LinkLocal(a.addr) && isGlobalUnicast(a.addr) && !isIPv4Mapped(a.addr);
}

// The adapter pointer refers into the table read by capturePhysicalPath, so a candidate must not
// outlive that table.
struct candidate {
  const Adapter* adapter;
  uint32_t index;
  IPAddr source, gateway;
  uint64_t metric;
  bool ipv6;
};

}  // namespace

Result<Profile> capturePhysicalPath(const Ctx& ctx, SystemNetwork& system) {
  if (Error err = ctx->Err()) return err;
  auto adapters = system.Adapters();
  auto routes = system.Routes();
  if (!adapters.ok() || !routes.ok()) return exitcodes::kPhysicalNetworkUnavailable;

  std::vector<candidate> candidates;
  for (const RouteRow& r : *routes) {
    if (r.prefix != 0 || r.nextHop.len == 0 || r.destination.len == 0) continue;
    const bool ipv6 = r.destination.is_v6();
    const Adapter* match = nullptr;
    int matches = 0;
    for (const Adapter& a : *adapters) {
      if (a.up && a.hardware && (ipv6 ? a.index6 : a.index4) == r.index) {
        match = &a;
        ++matches;
      }
    }
    // An index that matches no adapter, or more than one, cannot be tied to an interface, so the
    // route is dropped.
    if (matches != 1) continue;
    std::vector<std::string> sources;
    for (const AdapterAddress& a : match->addresses) {
      if (usableSource(a, ipv6)) sources.push_back(a.addr.ToString());
    }
    if (sources.empty()) continue;
    std::sort(sources.begin(), sources.end());
    const uint64_t metric = uint64_t{r.metric} + (ipv6 ? match->metric6 : match->metric4);
    candidates.push_back({match, r.index, *IPAddr::Parse(sources.front()), IPAddr{r.nextHop, ""}, metric, ipv6});
  }
  // Family outweighs metric: an IPv4 route with metric 50 precedes an IPv6 route with metric 5.
  std::stable_sort(candidates.begin(), candidates.end(), [](const candidate& a, const candidate& b) {
    if (a.ipv6 != b.ipv6) return !a.ipv6;
    if (a.metric != b.metric) return a.metric < b.metric;
    return a.index < b.index;
  });
  for (const candidate& c : candidates) {
    // A DNS server is kept only if this interface has a candidate route of the server's family;
    // with IPv4 alone, 2001:db8::53 is dropped.
    bool want4 = false, want6 = false;
    for (const candidate& other : candidates) {
      if (other.index != c.index) continue;
      (other.ipv6 ? want6 : want4) = true;
    }
    std::vector<IPAddr> resolvers;
    for (const IPAddr& d : c.adapter->dns) {
      if ((d.addr.is_v4() ? want4 : want6) && std::find(resolvers.begin(), resolvers.end(), d) == resolvers.end()) {
        resolvers.push_back(d);
      }
    }
    if (resolvers.empty()) continue;
    Profile p;
    p.InterfaceGUID = c.adapter->name;
    p.InterfaceIndex = c.index;
    p.Source = c.source;
    p.Gateway = c.gateway;
    p.DNS = resolvers;
    p.MTU = c.adapter->mtu;
    for (const candidate& other : candidates) {
      if (other.index == c.index && other.ipv6) {
        p.SourceIPv6 = other.source;
        break;
      }
    }
    // A failure here ends the search instead of moving on to the next candidate.
    if (Error err = p.Validate()) return err;
    if (Error err = verifyIdentity(system, p)) return err;
    return p;
  }
  return exitcodes::kPhysicalNetworkUnavailable;
}

Error verifyIdentity(SystemNetwork& system, const Profile& profile) {
  auto adapters = system.Adapters();
  if (!adapters.ok()) return exitcodes::kPhysicalNetworkUnavailable;
  const bool ipv6 = profile.Source.addr.is_v6();
  for (const Adapter& a : *adapters) {
    // The first adapter with the index decides the result; later ones are not looked at.
    if ((ipv6 ? a.index6 : a.index4) != profile.InterfaceIndex) continue;
    if (foldName(a.name) != foldName(profile.InterfaceGUID) || !a.up) return exitcodes::kPhysicalNetworkChanged;
    for (const AdapterAddress& addr : a.addresses) {
      if (addr.addr == profile.Source.addr) return {};
    }
    return exitcodes::kPhysicalNetworkChanged;
  }
  return exitcodes::kPhysicalNetworkChanged;
}

}  // namespace velora::ternwick::physical
