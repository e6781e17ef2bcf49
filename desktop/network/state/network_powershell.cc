/*
 * Turns a script into a PowerShell command line and runs it within a time limit, with two places
 * where a caller's hook can step in. A hook for whole scripts is tried first; otherwise the script
 * goes through the general command runner, where the command hook sees the full argument list with
 * the prelude.
 */
#include "desktop/network/state/network_powershell.h"

#include "desktop/foundation/os/system_programs.h"
#include "internal/runtime/context.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"

namespace velora {
std::vector<std::string> networkPowerShellArgs(const std::string& script) {
  return {"-NoProfile", "-NonInteractive", "-Command", std::string(kNetworkPowerShellPrelude) + script};
}

CommandOutput runDNSCommand(const NetworkCommandHooks& hooks, const std::string& input, const std::string& program,
                            const std::vector<std::string>& args) {
  if (hooks.dnsCommandFn) return hooks.dnsCommandFn(input, program, args);
  Ctx bounded = Context::WithTimeout(Context::Background(), kNetworkCommandTimeout);
  CommandOutput out = runProcess(bounded, gatewayCommand{program, args, input});
  // Ends the timeout context once the process is done, rather than leaving it pending for the rest
  // of the 20 seconds.
  bounded->Cancel();
  return out;
}

Result<std::string> windowsPowerShell(const NetworkCommandHooks& hooks, const std::string& script) {
  if (hooks.windowsPowerShellFn) return hooks.windowsPowerShellFn(script);
  CommandOutput out = runDNSCommand(hooks, "", windowsPowerShellPath(), networkPowerShellArgs(script));
  // %w keeps the cause in the chain, so callers can still test for a deadline. On failure the
  // output appears only inside the message.
  if (out.error) return Errorf("Windows network command: %w; output: %s", out.error, TrimmedString(out.output));
  return out.output;
}

}  // namespace velora
