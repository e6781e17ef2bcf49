// The macOS route tables of the route ownership service: the `route` commands that add,
// delete and look up owned routes, the readers of `netstat -rn` and `route get` output and
// the tolerance of host routes that the kernel clones from an owned route. Pure apart
// from the callbacks the clone test is given; any thread.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/foundation/os/process.h"
#include "desktop/network/routesync/route_sync_os_route.h"
#include "desktop/network/routesync/route_sync_prefixes.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr const char* kRouteSyncDarwinRouteProgram = "/sbin/route";
inline constexpr const char* kRouteSyncDarwinNetstatProgram = "/usr/sbin/netstat";

// ("-host", canonical address) for a host prefix, else ("-net", the text unchanged).
std::pair<std::string, std::string> routeSyncDarwinTarget(const std::string& prefix_text);
// "-n", action, ["-inet6"], kind, target.
std::vector<std::string> routeSyncDarwinArgs(const std::string& action, const std::string& prefix_text);
// route <args> -interface <tun> -proto1 -proto2 -lock -hopcount <metric>
gatewayCommand routeSyncDarwinRouteCommand(const std::string& prefix_text, bool remove, const std::string& tun,
                                           uint32_t metric);
// netstat -rn -f inet|inet6
gatewayCommand routeSyncDarwinTableCommand(bool ipv6);

// The flags of a lookup or table row: brackets trimmed, split at ",".
std::vector<std::string> routeSyncDarwinFlagList(const std::string& flags);

// A netstat destination ("default", "10", "172.16", "10.1/24", "fe80::1%lo0") as a prefix.
Result<netaddr::IPPrefix> routeSyncDarwinPrefix(const std::string& destination);
Result<std::vector<routeSyncOSRoute>> parseRouteSyncDarwinRoutes(const std::string& output);
Result<routeSyncOSRoute> parseRouteSyncDarwinExact(const std::string& output, const std::string& target);

// Whether the table row `r` is a host route macOS cloned from the owned route of `p`.
// `status` is p's journal status; `exact` looks a prefix up; `owned` is the ownership
// test; `run` runs one command.
Result<bool> routeSyncDarwinKernelClone(const routeSyncPrefix& p, const routeSyncOSRoute& r,
                                        const std::vector<routeSyncOSRoute>& table, const std::string& status,
                                        const std::string& tun, uint32_t metric,
                                        const std::function<Result<routeSyncOSRoute>(const std::string&)>& exact,
                                        const std::function<CommandOutput(const gatewayCommand&)>& run,
                                        const std::function<bool(const routeSyncOSRoute&)>& owned = nullptr);

}  // namespace velora
