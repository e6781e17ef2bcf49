/*
 * Checks the adapter, brings it up and lists routes by running the system's own command-line
 * programs and passing on the runner's result. The bring-up and its log line take their arguments
 * from one list, so the two cannot drift apart.
 */
#include "desktop/foundation/os/system_programs.h"
#include "desktop/network/state/network_powershell.h"
#include "desktop/tunnel/session/adapter_recovery_ops.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// The name stays inside one list element, so a space in it does not split the argument here.
std::vector<std::string> ShowArgs(const std::string& name) { return {"interface", "show", "interface", "name=" + name}; }
std::vector<std::string> UpArgs(const std::string& name) {
  return {"interface", "set", "interface", "name=" + name, "admin=enabled"};
}

class NetshRecoveryOps : public AdapterRecoveryOps {
 public:
  Error CheckAdapter(const std::string& name) override {
    return runDNSCommand({}, "", windowsNetshPath(), ShowArgs(name)).error;
  }
  std::string BringUpCommandLine(const std::string& name) override {
    std::string line = "netsh";
    // For "tun0" the line is "netsh interface set interface name=tun0 admin=enabled"; it is joined
    // without quotes, for reading in the log.
    for (const std::string& arg : UpArgs(name)) line += " " + arg;
    return line;
  }
  Error BringAdapterUp(const std::string& name) override {
    return runDNSCommand({}, "", windowsNetshPath(), UpArgs(name)).error;
  }
  Result<std::string> RouteTable() override {
    CommandOutput out = runDNSCommand({}, "", windowsRoutePath(), {"PRINT", "-4"});
    if (out.error) return out.error;
    return out.output;
  }
};

}  // namespace

std::shared_ptr<AdapterRecoveryOps> NewSystemAdapterRecoveryOps() { return std::make_shared<NetshRecoveryOps>(); }

}  // namespace velora
