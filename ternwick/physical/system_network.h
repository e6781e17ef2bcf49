// What the physical path reads of the machine's network: its adapters with their
// addresses, the route table and the DNS servers, and the one socket option that pins
// a socket to an interface. One implementation per platform (system_network_linux.cc:
// getifaddrs, the route files of the calling thread's namespace and the resolver file;
// system_network_win.cc: IP Helper).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/runtime/result.h"
#include "ternwick/physical/profile.h"

namespace velora::ternwick::physical {

struct AdapterAddress {
  netstack::Address addr;
  int prefix = -1;  // on-link prefix length; -1 when the system gave none
  bool preferred = true;
};

struct Adapter {
  std::string name;  // Linux: the interface name; Windows: the GUID text
  uint32_t index4 = 0, index6 = 0;  // Linux: both the interface index
  bool up = false;                  // operational state up
  bool hardware = false;            // a physical adapter (not a tunnel or virtual device)
  uint32_t mtu = 0;
  uint32_t metric4 = 0, metric6 = 0;
  std::vector<AdapterAddress> addresses;
  std::vector<IPAddr> dns;       // per-adapter DNS servers (Linux: the resolver file's, on every adapter)
  std::vector<IPAddr> gateways;  // next hops of the adapter's default routes
};

struct RouteRow {
  uint32_t index = 0;
  netstack::Address destination;
  int prefix = 0;
  netstack::Address nextHop;
  uint32_t metric = 0;
};

class SystemNetwork {
 public:
  virtual ~SystemNetwork() = default;
  // The adapter table in the system's order; dns and gateways are filled too.
  virtual Result<std::vector<Adapter>> Adapters() = 0;
  virtual Result<std::vector<RouteRow>> Routes() = 0;
  // Pins a socket to the interface of `profile` for destinations of `profile.Source`'s
  // family (Linux: SO_BINDTODEVICE; Windows: IP_UNICAST_IF / IPV6_UNICAST_IF).
  virtual Error BindInterface(intptr_t socket, const Profile& profile) = 0;
};

struct SystemNetworkOptions {
  // The resolver file that names the DNS servers (Linux).
  std::string resolverFile = "/etc/resolv.conf";
  // Whether the named adapter is a physical one; unset: the platform's own test.
  std::function<bool(const std::string& name)> isHardware;
};

std::shared_ptr<SystemNetwork> NewSystemNetwork(SystemNetworkOptions options = {});

}  // namespace velora::ternwick::physical
