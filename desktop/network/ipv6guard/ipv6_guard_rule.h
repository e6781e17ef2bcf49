// The persistent IPv6 leak guard's records: the ownership file that names the owned rule,
// the rule as read back from the system, the rule this program wants, and the tests that
// decide whether a read-back is still exactly ours.
//
// Pure functions except the ownership file reader and writer (private state files).
// Any thread; the callers hold the guard lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr std::string_view kWindowsIPv6RulePrefix = "SSTP-IPv6-";
inline constexpr size_t kWindowsIPv6RuleNameLength = 42;

// The ownership file "windows-ipv6-guard-v1.json".
struct windowsIPv6GuardState {
  int64_t Version = 1;
  std::string RuleName;
};

// The owned rule as the backend reads it back.
struct windowsIPv6Rule {
  std::string Name;
  std::string Description;
  std::string Group;
  std::string Direction;
  std::string Action;
  std::string Enabled;
  std::string Profile;
  std::vector<std::string> RemoteAddress;
  std::string Protocol;
  bool Active = false;        // exactly one rule of the name in the effective policy
  bool Unrestricted = false;  // no condition beyond the remote addresses

  friend bool operator==(const windowsIPv6Rule&, const windowsIPv6Rule&) = default;
};

// "SSTP-IPv6-" and 32 hexadecimal digits (either case), 42 characters in all.
bool validWindowsIPv6RuleName(std::string_view name);
// A fresh name from 16 bytes of the system's cryptographic random source.
Result<std::string> newWindowsIPv6RuleName();
// The rule wanted for an owned name.
windowsIPv6Rule desiredWindowsIPv6Rule(const std::string& name);
// One or two IPv6 prefixes (no host bits, not IPv4-mapped): ::/0 alone, or ::/1 with 8000::/1.
bool windowsIPv6RemoteAddressesCoverAll(const std::vector<std::string>& prefixes);
// Read-back `a` against desired `b`: equal texts, both cover all IPv6, both unrestricted.
// `Active` is not compared.
bool sameWindowsIPv6Rule(const windowsIPv6Rule& a, const windowsIPv6Rule& b);

// A rule that a backend may create or delete: a valid name and exactly the desired rule.
bool acceptableWindowsIPv6Rule(const windowsIPv6Rule& rule);

// The ownership file: none when it does not exist; "invalid Windows IPv6 guard ownership
// state" for a wrong version or name.
Result<std::optional<windowsIPv6GuardState>> readWindowsIPv6GuardState(const std::string& path);
Error writeWindowsIPv6GuardState(const std::string& path, const windowsIPv6GuardState& state);

}  // namespace velora
