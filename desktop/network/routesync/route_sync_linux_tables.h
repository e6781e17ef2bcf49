// The Linux route tables of the route ownership service: the `ip` commands that add,
// delete and read owned routes (protocol 242, the session metric), the reader of
// `ip -N -j route show` output and the check that policy routing holds only the
// kernel's default rules. Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "desktop/foundation/os/process.h"
#include "desktop/network/routesync/route_sync_os_route.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr const char* kRouteSyncLinuxProtocol = "242";

// "-6" for a prefix text containing ":", else "-4".
std::string routeSyncLinuxFamily(const std::string& prefix_text);

// ip -4|-6 route add|delete <prefix> dev <tun> proto 242 metric <metric>
gatewayCommand routeSyncLinuxRouteCommand(const std::string& ip_program, const std::string& prefix_text,
                                          bool remove, const std::string& tun, uint32_t metric);
// ip -N -j <family> route show table all [exact <prefix>]
gatewayCommand routeSyncLinuxTableCommand(const std::string& ip_program, const std::string& family,
                                          const std::string& exact_prefix = "");
// ip -N -j <family> rule show
gatewayCommand routeSyncLinuxRulesCommand(const std::string& ip_program, const std::string& family);

// Rows of one family ("-6", anything else is IPv4) from the JSON output of `ip`.
Result<std::vector<routeSyncOSRoute>> parseRouteSyncLinuxFamily(const std::string& output, const std::string& family);

// Success only for exactly the kernel's default rules (0/local, 32766/main,
// 32767/default; IPv6 may lack 32767).
Error validateRouteSyncLinuxFamilyRules(const std::string& output, bool ipv6);

// The boot identity: /proc/sys/kernel/random/boot_id, trimmed.
Result<std::string> routeSyncLinuxBootID();

}  // namespace velora
