// The IPv6 capture routes of one session: the tunnel's prefixes through the adapter,
// added in batches, verified against the system's route table and repaired when one
// goes missing. A route of another table, protocol, metric or interface on one of the
// prefixes is a conflict, never ours.
//
// The system side is IPv6RouteSystem: rtnetlink on Linux (main table, route protocol
// 233 read back as "NetMgmt", the main table read back as "ActiveStore"), PowerShell
// route cmdlets on Windows. Tests use a fake.
//
// verify holds the record's lock for the whole check and repair, so the route monitor
// and the route check never interleave on one record. Other members are immutable.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr size_t kIPv6RouteBatch = 64;

// One IPv6 route as the system holds it.
struct ipv6OSRoute {
  std::string Prefix;
  std::string Device;
  std::string Gateway;   // "::" on-link
  std::string Protocol;  // "NetMgmt" for routes of this program
  uint32_t Metric = 0;
  std::string Table;     // "ActiveStore" for the live table
  bool Complex = false;  // several next hops or a next-hop object
  int64_t IfIndex = 0;
  friend bool operator==(const ipv6OSRoute&, const ipv6OSRoute&) = default;
};

// One IPv6 address of an interface as a prefix ("2001:db8:1::10/64").
struct ipv6InterfaceAddress {
  int64_t IfIndex = 0;
  std::string Prefix;
  friend bool operator==(const ipv6InterfaceAddress&, const ipv6InterfaceAddress&) = default;
};

class IPv6RouteSystem {
 public:
  virtual ~IPv6RouteSystem() = default;
  virtual Result<std::vector<ipv6OSRoute>> List(const Ctx& ctx) = 0;
  // Every IPv6 address of every interface, zones dropped.
  virtual Result<std::vector<ipv6InterfaceAddress>> Addresses(const Ctx& ctx) = 0;
  // Adds on-link routes through the interface, all or up to the first failure.
  virtual Error Add(const Ctx& ctx, const std::vector<std::string>& prefixes, int64_t ifIndex, int metric) = 0;
};

// The platform's route system (Windows: the "-EncodedCommand" runner).
std::shared_ptr<IPv6RouteSystem> platformIPv6RouteSystem();

class desktopIPv6Routes {
 public:
  desktopIPv6Routes(std::string device, std::string address, int64_t ifIndex, std::set<std::string> prefixes,
                    int metric, std::shared_ptr<IPv6RouteSystem> system);

  // Adds in list order, kIPv6RouteBatch at a time; stops at the first failing batch.
  Error add(const Ctx& ctx, const std::vector<std::string>& prefixes);
  // "IPv6 tunnel route %s is missing" (the first in sorted order) when prefixes are
  // missing after the optional repair.
  Error verify(const Ctx& ctx, bool repair);
  // The record's prefixes without a route of ours, sorted; "conflicting IPv6 tunnel
  // route %s" for a foreign or second route on a prefix.
  Result<std::vector<std::string>> missing(const Ctx& ctx);
  bool owns(const ipv6OSRoute& row) const;

  const std::string& device() const { return device_; }
  const std::string& address() const { return address_; }
  int64_t ifIndex() const { return ifIndex_; }
  int metric() const { return metric_; }
  const std::set<std::string>& prefixes() const { return prefixes_; }

 private:
  const std::string device_;
  const std::string address_;
  const int64_t ifIndex_;
  const std::set<std::string> prefixes_;
  const int metric_;
  const std::shared_ptr<IPv6RouteSystem> system_;
  std::mutex mu_;
};

}  // namespace velora
