// Test double of the IPv6 route table: an in-memory list of rows and addresses; Add
// appends owned rows and may fail on the N-th call. Not thread-safe.
#pragma once

#include <vector>

#include "desktop/network/ipv6routes/ipv6_tunnel_routes.h"

namespace velora {

// An in-memory route table; Add appends owned rows and may fail on the N-th call.
class FakeRouteSystem : public IPv6RouteSystem {
 public:
  Result<std::vector<ipv6OSRoute>> List(const Ctx&) override {
    ++lists;
    return rows;
  }
  Result<std::vector<ipv6InterfaceAddress>> Addresses(const Ctx&) override { return addresses; }
  Error Add(const Ctx&, const std::vector<std::string>& prefixes, int64_t ifIndex, int metric) override {
    batches.push_back(prefixes);
    if (fail_at == batches.size()) return Error::New("New-NetRoute failed");
    for (const auto& p : prefixes) {
      rows.push_back(Row(p, ifIndex, metric));
      rows.back().Device = device;
    }
    return Error();
  }
  static ipv6OSRoute Row(const std::string& prefix, int64_t ifIndex = 12, int metric = 5) {
    return {prefix, "velora", "::", "NetMgmt", static_cast<uint32_t>(metric), "ActiveStore", false, ifIndex};
  }
  std::string device = "velora";  // the name added rows carry
  std::vector<ipv6OSRoute> rows;
  std::vector<ipv6InterfaceAddress> addresses;
  std::vector<std::vector<std::string>> batches;
  size_t fail_at = 0;
  int lists = 0;
};

}  // namespace velora
