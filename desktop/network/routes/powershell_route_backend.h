// `windowsPowerShellRouteBackend`: the owned-route backend that works through
// PowerShell's NetTCPIP cmdlets, used when the network manager carries a PowerShell or
// command-runner override. It offers only the single-route interface (no batch
// operations, no boot identity), so the journal takes its non-batch path.
//
// Every text put into a script is a single-quoted literal with single quotes doubled;
// numbers are decimal. The same inputs always give the same script text. Thread-safe
// as far as the runner is.
#pragma once

#include <functional>
#include <string>

#include "desktop/network/routes/route_backend.h"

namespace velora {

// Runs one script and returns its output, or an error carrying the output.
using PowerShellRunner = std::function<Result<std::string>(const std::string& script)>;


// Script fragment: exactly one adapter (hidden ones included) has the route's interface
// index and its GUID is the route's; otherwise it raises "Windows route adapter identity
// changed".
std::string windowsRouteAdapterCheck(const windowsOwnedRoute& route);
// Script fragment: $exact holds the active-store IPv4 routes with the route's prefix,
// interface, next hop, metric and protocol NetMgmt.
std::string windowsRouteExactQuery(const windowsOwnedRoute& route);

class windowsPowerShellRouteBackend final : public windowsOwnedRouteBackend {
 public:
  explicit windowsPowerShellRouteBackend(PowerShellRunner run) : run_(std::move(run)) {}
  Error Add(const windowsOwnedRoute& route) override;
  Error Delete(const windowsOwnedRoute& route) override;
  Result<std::vector<windowsOwnedRoute>> List() override;

  // Parses the listing script's output (a compressed JSON array of route records).
  static Result<std::vector<windowsOwnedRoute>> ParseRouteTable(std::string_view output);

 private:
  PowerShellRunner run_;
};

}  // namespace velora
