/*
 * Reads the adapters, addresses, resolvers and routes of a Linux machine and pins sockets to one
 * interface. Adapters() groups the getifaddrs list by interface name, then calls Routes() to find
 * the gateways. Routes() parses the kernel's text tables, whose IPv4 and IPv6 forms differ in byte
 * order and number base. Nothing is cached between calls, so two calls may see different network
 * states.
 */
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "internal/runtime/format.h"
#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/physical/system_network.h"

namespace velora::ternwick::physical {
namespace {

int prefixOf(const sockaddr* mask) {
  if (!mask) return -1;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

uint32_t interfaceMTU(const std::string& name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  ifreq req{};
  // The zeroed request and the limit of IFNAMSIZ - 1 keep the copied name null-terminated even
  // when it has to be cut.
  std::strncpy(req.ifr_name, name.c_str(), IFNAMSIZ - 1);
  const int rc = ::ioctl(fd, SIOCGIFMTU, &req);
  ::close(fd);
  return rc == 0 && req.ifr_mtu > 0 ? static_cast<uint32_t>(req.ifr_mtu) : 0;
}

// In sysfs the device entry ties an interface to the bus device behind it; software interfaces
// such as lo have none.
bool sysfsHardware(const std::string& name) {
  struct stat st {};
  return ::stat(("/sys/class/net/" + name + "/device").c_str(), &st) == 0;
}

// A file that can't be opened gives an empty list. Lines with fewer than two words, other keywords
// and addresses that don't parse are skipped, so one bad line doesn't lose the rest.
std::vector<IPAddr> resolverServers(const std::string& path) {
  std::vector<IPAddr> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, value;
    if (!(words >> keyword >> value) || keyword != "nameserver") continue;
    if (auto a = IPAddr::Parse(value)) out.push_back(*a);
  }
  return out;
}

// The routing files of the namespace the calling thread is in.
std::string netFile(const char* name) {
  // /proc/net follows the process's main thread, which may sit in another network namespace than
  // the caller, so it is just the fallback.
  struct stat st {};
  if (::stat("/proc/thread-self/net", &st) == 0) return std::string("/proc/thread-self/net/") + name;
  return std::string("/proc/net/") + name;
}

netstack::Address hexAddress(const std::string& hex, bool littleEndianV4) {
  uint8_t b[16];
  const size_t n = hex.size() / 2;
  if ((n != 4 && n != 16) || hex.size() % 2 != 0) return {};
  for (size_t i = 0; i < n; ++i) {
    unsigned v = 0;
    if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) return {};
    b[i] = static_cast<uint8_t>(v);
  }
  if (n == 4) {
    if (littleEndianV4) std::swap(b[0], b[3]), std::swap(b[1], b[2]);
    return netstack::Address::V4(b);
  }
  return netstack::Address::V6(b);
}

class linuxSystemNetwork : public SystemNetwork {
 public:
  explicit linuxSystemNetwork(SystemNetworkOptions o) : options_(std::move(o)) {
    if (!options_.isHardware) options_.isHardware = sysfsHardware;
  }

  Result<std::vector<Adapter>> Adapters() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return exitcodes::kPhysicalNetworkUnavailable;
    std::vector<Adapter> adapters;
    std::map<std::string, size_t> byName;
    // An interface recurs in this list once per address, so the first entry creates the adapter
    // and later ones add to it. byName holds positions, not pointers, because push_back may move
    // the adapters.
    for (ifaddrs* it = list; it; it = it->ifa_next) {
      const std::string name = it->ifa_name ? it->ifa_name : "";
      auto found = byName.find(name);
      if (found == byName.end()) {
        Adapter a;
        a.name = name;
        a.index4 = a.index6 = ::if_nametoindex(name.c_str());
        a.up = (it->ifa_flags & IFF_UP) && (it->ifa_flags & IFF_RUNNING);
        a.hardware = options_.isHardware(name);
        a.mtu = interfaceMTU(name);
        found = byName.emplace(name, adapters.size()).first;
        adapters.push_back(std::move(a));
      }
      const sockaddr* sa = it->ifa_addr;
      // The adapter is already recorded here, so an interface without an address is still listed.
      if (!sa) continue;
      AdapterAddress entry;
      if (sa->sa_family == AF_INET) {
        entry.addr = netstack::Address::V4(
            {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr), 4});
      } else if (sa->sa_family == AF_INET6) {
        entry.addr = netstack::Address::V6(
            {reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr), 16});
      } else {
        continue;
      }
      entry.prefix = prefixOf(it->ifa_netmask);
      adapters[found->second].addresses.push_back(entry);
    }
    ::freeifaddrs(list);
    const std::vector<IPAddr> dns = resolverServers(options_.resolverFile);
    auto routes = Routes();
    for (Adapter& a : adapters) {
      a.dns = dns;
      // An unreadable route table leaves the gateways empty instead of failing the whole call.
      // Comparing index4 covers IPv6 routes too, since both indexes were set to the same value.
      if (!routes.ok()) continue;
      for (const RouteRow& r : *routes) {
        if (r.index == a.index4 && r.prefix == 0 && r.nextHop.len != 0) a.gateways.push_back(IPAddr{r.nextHop, ""});
      }
    }
    return adapters;
  }

  Result<std::vector<RouteRow>> Routes() override {
    std::vector<RouteRow> rows;
    std::ifstream v4(netFile("route"));
    // The IPv4 table is required, whereas an IPv6 table that can't be opened just adds no rows.
    if (!v4) return exitcodes::kPhysicalNetworkUnavailable;
    std::string line;
    std::getline(v4, line);  // header
    while (std::getline(v4, line)) {
      std::istringstream f(line);
      std::string iface, dest, gw, flags, refcnt, use, metric, mask;
      if (!(f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
      RouteRow r;
      r.index = ::if_nametoindex(iface.c_str());
      r.destination = hexAddress(dest, true);
      const netstack::Address m = hexAddress(mask, true);
      r.prefix = 0;
      for (size_t i = 0; i < m.len; ++i) r.prefix += __builtin_popcount(m.bytes[i]);
      const netstack::Address next = hexAddress(gw, true);
      // A gateway of all zeros marks an on-link route. Its nextHop stays unset, which is how
      // Adapters() tells it from a route with a gateway.
      if (next.len == 4 && (next.bytes[0] | next.bytes[1] | next.bytes[2] | next.bytes[3]) != 0) r.nextHop = next;
      r.metric = static_cast<uint32_t>(std::strtoul(metric.c_str(), nullptr, 10));
      rows.push_back(r);
    }
    std::ifstream v6(netFile("ipv6_route"));
    while (v6 && std::getline(v6, line)) {
      std::istringstream f(line);
      std::string dest, dlen, src, slen, next, metric, refcnt, use, flags, iface;
      if (!(f >> dest >> dlen >> src >> slen >> next >> metric >> refcnt >> use >> flags >> iface)) continue;
      if (iface == "lo") continue;
      const unsigned long fl = std::strtoul(flags.c_str(), nullptr, 16);
      if (fl & 0x0200) continue;  // RTF_REJECT: the kernel's unreachable entries
      RouteRow r;
      r.index = ::if_nametoindex(iface.c_str());
      r.destination = hexAddress(dest, false);
      // This table writes its numbers in hex: a length of 40 is a /64, and a metric of 00000400 is
      // 1024. The IPv4 metric above is decimal.
      r.prefix = static_cast<int>(std::strtoul(dlen.c_str(), nullptr, 16));
      const netstack::Address hop = hexAddress(next, false);
      bool zero = true;
      for (size_t i = 0; i < hop.len; ++i) zero = zero && hop.bytes[i] == 0;
      if (!zero) r.nextHop = hop;
      r.metric = static_cast<uint32_t>(std::strtoul(metric.c_str(), nullptr, 16));
      rows.push_back(r);
    }
    return rows;
  }

  Error BindInterface(intptr_t socket, const Profile& profile) override {
    const std::string& name = profile.InterfaceGUID;
    // An empty name would clear the socket's device binding instead of setting one, and a name
    // must leave room for its terminator within IFNAMSIZ.
    if (name.empty() || name.size() >= IFNAMSIZ) return exitcodes::kBindingFailed;
    if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_BINDTODEVICE, name.c_str(),
                     static_cast<socklen_t>(name.size())) != 0) {
      return exitcodes::kBindingFailed;
    }
    return {};
  }

 private:
  SystemNetworkOptions options_;
};

}  // namespace

std::shared_ptr<SystemNetwork> NewSystemNetwork(SystemNetworkOptions options) {
  return std::make_shared<linuxSystemNetwork>(std::move(options));
}

}  // namespace velora::ternwick::physical
