// Boot identity as the route ownership service reads it: the native identity
// (boot_id.h) when its commands run through the default runner, and otherwise the
// older form, the last boot time in 100-nanosecond ticks since 0001-01-01 UTC, read
// through the service's own runner (so a substituted runner sees every query).
// Stateless; any thread, as far as the runner allows.
#pragma once

#include <string>

#include "desktop/foundation/os/gateway_runner.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

// The encoded PowerShell script that prints the tick count of the last boot in UTC.
inline constexpr const char* kLegacyBootIDScript =
    "$boot=(Get-CimInstance -ClassName Win32_OperatingSystem -ErrorAction Stop).LastBootUpTime;"
    "[Console]::Out.Write([string]$boot.ToUniversalTime().Ticks)";

// The runner's output with surrounding white space removed, and the runner's error.
struct LegacyBootID {
  std::string text;
  Error error;
};
LegacyBootID routeSyncWindowsLegacyBootID(const Ctx& ctx, gatewayRunner& runner);

// The native identity for the default runner (gatewayExecRunner); the legacy one otherwise.
Result<std::string> routeSyncWindowsBootID(const Ctx& ctx, gatewayRunner& runner);

}  // namespace velora
