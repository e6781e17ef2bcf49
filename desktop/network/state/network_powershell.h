// The network code's PowerShell runner ("-Command" form) and its bounded command runner.
//
// A script runs as Windows PowerShell (by full path in the system folder) with
// "-NoProfile", "-NonInteractive", "-Command" and a fixed prelude in front of the
// script; the process is hidden and limited to 20 seconds. Scripts put outside text
// only inside single-quoted literals (powerShellQuote). Callers may inject a runner for
// the whole script or for the command (tests, alternative back ends).
//
// Stateless: each call starts its own process; any thread. Callers that must not
// interleave their changes hold their own locks.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "desktop/foundation/os/process.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

// 148 bytes, ending in one blank: cmdlet errors terminate with a non-zero exit,
// progress output is silenced, the console writes UTF-8 without a byte-order mark.
inline constexpr const char* kNetworkPowerShellPrelude =
    "$ErrorActionPreference = 'Stop'; $ProgressPreference = 'SilentlyContinue'; "
    "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false); ";

inline constexpr std::chrono::seconds kNetworkCommandTimeout{20};

// Runs (standard input, program, arguments) and returns combined output and error.
using NetworkCommandFn =
    std::function<CommandOutput(const std::string& input, const std::string& program, const std::vector<std::string>& args)>;
// Runs a bare script (no prelude) and returns its output or an error.
using NetworkPowerShellFn = std::function<Result<std::string>(const std::string& script)>;

// Replacement operations a network manager may carry; empty members use the system.
struct NetworkCommandHooks {
  NetworkCommandFn dnsCommandFn;
  NetworkPowerShellFn windowsPowerShellFn;
};

// The four arguments of a script: "-NoProfile", "-NonInteractive", "-Command", prelude + script.
std::vector<std::string> networkPowerShellArgs(const std::string& script);

// The injected command runner, else a hidden process limited to 20 seconds (with
// `input` on its standard input when not empty).
CommandOutput runDNSCommand(const NetworkCommandHooks& hooks, const std::string& input, const std::string& program,
                            const std::vector<std::string>& args);

// The injected PowerShell runner with the bare script, else PowerShell through
// runDNSCommand. Failure: "Windows network command: <cause>; output: <trimmed output>".
Result<std::string> windowsPowerShell(const NetworkCommandHooks& hooks, const std::string& script);

}  // namespace velora
