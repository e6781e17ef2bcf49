// What the route recovery of a connection does to the system: check that the tunnel
// adapter exists, bring it up, and read the IPv4 route table for the debug log.
//
// Linux (adapter_recovery_ops_linux.cc): rtnetlink link lookup and bring-up, the route
// table from a dump. Windows (adapter_recovery_ops_win.cc): "netsh" and "route" by full
// path through the 20 s bounded command runner. Stateless; any thread.
#pragma once

#include <memory>
#include <string>

#include "internal/runtime/result.h"

namespace velora {

class AdapterRecoveryOps {
 public:
  virtual ~AdapterRecoveryOps() = default;
  // An error when the adapter `name` does not exist (or cannot be read).
  virtual Error CheckAdapter(const std::string& name) = 0;
  // The command line that BringAdapterUp stands for, for the log.
  virtual std::string BringUpCommandLine(const std::string& name) = 0;
  virtual Error BringAdapterUp(const std::string& name) = 0;
  // The IPv4 route table as text.
  virtual Result<std::string> RouteTable() = 0;
};

std::shared_ptr<AdapterRecoveryOps> NewSystemAdapterRecoveryOps();

}  // namespace velora
