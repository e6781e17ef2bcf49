/*
 * Chooses between the native boot identity and one read by PowerShell through the given runner.
 */
#include "desktop/network/state/route_sync_boot_id.h"

#include "desktop/foundation/os/boot_id.h"

namespace velora {

LegacyBootID routeSyncWindowsLegacyBootID(const Ctx& ctx, gatewayRunner& runner) {
  CommandOutput out = runner.Run(ctx, gatewayPowerShell(kLegacyBootIDScript));
  const char* space = " \t\r\n\v\f";
  size_t begin = out.output.find_first_not_of(space);
  // The + 1 turns an end index into a length: "  638\r\n" starts at 2, ends at 4, giving 3
  // characters.
  std::string text =
      begin == std::string::npos ? "" : out.output.substr(begin, out.output.find_last_not_of(space) - begin + 1);
  return {text, out.error};
}

Result<std::string> routeSyncWindowsBootID(const Ctx& ctx, gatewayRunner& runner) {
  if (dynamic_cast<gatewayExecRunner*>(&runner) != nullptr) return currentBootID(ctx);
  LegacyBootID legacy = routeSyncWindowsLegacyBootID(ctx, runner);
  if (legacy.error) return legacy.error;
  return legacy.text;
}

}  // namespace velora
