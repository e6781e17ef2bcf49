// The command runner of managed-mode work (gateway, route ownership, tunnel IPv6
// routes) and the PowerShell command builder it is fed by.
//
// A PowerShell script becomes one hidden, non-interactive command whose script travels
// as -EncodedCommand (UTF-16LE, Base64), so no text of the script is ever parsed by a
// command line. The default runner starts each command with a 15 second limit and
// reports failures with the command, the cause and the trimmed output.
//
// gatewayExecRunner keeps no state; Run may be called from several threads at once.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "desktop/foundation/os/process.h"
#include "internal/runtime/context.h"

namespace velora {

// Put directly in front of every script: cmdlet errors terminate (non-zero exit),
// progress output is silenced, output is UTF-8 without a byte-order mark.
inline constexpr const char* kGatewayPowerShellPrelude =
    "$ErrorActionPreference='Stop';$ProgressPreference='SilentlyContinue';"
    "[Console]::OutputEncoding=[System.Text.UTF8Encoding]::new($false);";

inline constexpr std::chrono::seconds kGatewayCommandTimeout{15};

// Prelude + script as UTF-16LE, in standard Base64 with padding.
std::string encodePowerShellCommand(const std::string& script);

// Windows PowerShell (full path in `system_dir`) with "-NoLogo", "-NoProfile",
// "-NonInteractive", "-EncodedCommand" and the encoded script; no input.
gatewayCommand gatewayPowerShell(const std::string& system_dir, const std::string& script);
// The same with the system folder of this machine.
gatewayCommand gatewayPowerShell(const std::string& script);

// Quotes text as a PowerShell single-quoted literal. Every character that PowerShell
// takes for a single quote (the ASCII one and U+2018 to U+201B) is doubled, so the
// text can never end the literal.
std::string powerShellQuote(const std::string& text);

// "<program> [<args joined by blanks>]: <cause> (<output trimmed>)", with the cause kept.
Error commandFailure(const gatewayCommand& command, const Error& cause, const std::string& output);

class gatewayRunner {
 public:
  virtual ~gatewayRunner() = default;
  // Combined output; on failure also the error.
  virtual CommandOutput Run(const Ctx& ctx, const gatewayCommand& command) = 0;
};

class gatewayExecRunner : public gatewayRunner {
 public:
  CommandOutput Run(const Ctx& ctx, const gatewayCommand& command) override;
};

}  // namespace velora
