// Test helpers for the Windows gateway backend: a journal of a Windows NAT gateway and a
// runner that reads each PowerShell command back to its script and answers by the first
// rule whose text the script contains.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/foundation/os/gateway_runner.h"
#include "desktop/network/gateway/gateway_test_state.h"
#include "desktop/network/gateway/gateway_windows_state.h"
#include "desktop/network/routesync/route_sync_worker_frames.h"

namespace velora::gatewaytest {

inline windowsGatewayState WindowsRecord() {
  return {"638400000000000000", "192.168.50.10/32", kWindowsNATInternalOnly,
          {{"Velora VPN", 7, "Disabled", ""}, {"Ethernet 2", 3, "Enabled", ""}}};
}

inline gatewayState WindowsState(const std::string& mode = "nat") {
  gatewayState s = LinuxState({"10.8.0.0/24"});
  s.version = 2;
  s.owner = "0a1b000000000000";
  s.spec.platform = "windows";
  s.spec.tun = "Velora VPN";
  s.spec.config.Mode = mode;
  s.spec.config.LANInterface = "Ethernet 2";
  s.forwarding_before = "0";
  setWindowsGatewayRecord(&s, WindowsRecord());
  return s;
}

// The script of an encoded PowerShell command, without the fixed prelude.
inline std::string ScriptOf(const gatewayCommand& command) {
  if (command.Args.size() != 5) return "";
  std::optional<std::string> utf16 = routeSyncBase64Decode(command.Args[4]);
  if (!utf16) return "";
  std::string script;
  for (size_t i = 0; i + 1 < utf16->size(); i += 2) {
    const unsigned code = static_cast<unsigned char>((*utf16)[i]) | static_cast<unsigned char>((*utf16)[i + 1]) << 8;
    if (code < 0x80) script += static_cast<char>(code);
    else script += "?";  // the tests' answers never depend on other characters
  }
  const std::string prelude = kGatewayPowerShellPrelude;
  if (script.rfind(prelude, 0) == 0) script.erase(0, prelude.size());
  return script;
}

class ScriptRunner : public gatewayRunner {
 public:
  // Answers scripts containing `needle` (first matching rule wins; none: empty success).
  void Answer(std::string needle, CommandOutput out) {
    std::lock_guard lock(mu_);
    rules_.emplace_back(std::move(needle), std::move(out));
  }
  CommandOutput Run(const Ctx&, const gatewayCommand& command) override {
    const std::string script = ScriptOf(command);
    std::lock_guard lock(mu_);
    scripts_.push_back(script);
    for (const auto& [needle, out] : rules_) {
      if (script.find(needle) != std::string::npos) return out;
    }
    return {};
  }
  std::vector<std::string> scripts() {
    std::lock_guard lock(mu_);
    return scripts_;
  }
  size_t count(const std::string& needle) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const std::string& s : scripts_) n += s.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, CommandOutput>> rules_;
  std::vector<std::string> scripts_;
};

}  // namespace velora::gatewaytest
