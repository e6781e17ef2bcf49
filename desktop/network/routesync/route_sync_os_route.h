// One row of an OS route table as the route ownership service reads it, whatever the
// platform: Windows rows from the route inventory, Linux rows from `ip -j`, macOS rows
// from netstat and route get. Plain data.
#pragma once

#include <cstdint>
#include <string>

#include "internal/netaddr/ip_address.h"

namespace velora {

struct routeSyncOSRoute {
  bool Exists = false;  // false stands for no row at all
  netaddr::IPPrefix Prefix;
  std::string Device;
  std::string Gateway;
  std::string Protocol;
  uint32_t Metric = 0;
  std::string Flags;
  std::string Table;
  std::string Scope;
  std::string PreferredSource;
  std::string Type;
  bool Complex = false;  // anything beyond a plain route: never owned, never tolerated
  int64_t IfIndex = 0;
};

}  // namespace velora
