/*
 * Makes and tests the names, rules and ownership records by which the guard knows its own rule.
 * The name is the key to the rest: it is drawn at random, stored in the file, and turned back into
 * the full wanted rule whenever a read-back has to be compared. Nothing but a version and that
 * name is stored, so a change to the wanted rule makes rules installed earlier count as changed.
 */
#include "desktop/network/ipv6guard/ipv6_guard_rule.h"

#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <array>
#include <cctype>

#include "desktop/foundation/os/state_files.h"
#include "desktop/foundation/os/state_store.h"
#include "internal/netaddr/ip_address.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

const Error kErrInvalidState = Error::New("invalid Windows IPv6 guard ownership state");

// The canonical text of an IPv6 prefix without host bits, else nothing.
std::optional<std::string> CleanIPv6Prefix(const std::string& text) {
  auto prefix = netaddr::ParseIPPrefix(TrimmedString(text));
  if (!prefix || prefix->addr.is4 || prefix->addr.Is4In6()) return std::nullopt;
  // Host bits are refused, not masked away: "::1/1" masks to "::", which differs from "::1", so
  // the result is nothing.
  if (netaddr::MaskBytes(prefix->addr.bytes, prefix->bits) != prefix->addr.bytes) return std::nullopt;
  return netaddr::FormatIPAddr(prefix->addr) + "/" + std::to_string(prefix->bits);
}

}  // namespace

bool validWindowsIPv6RuleName(std::string_view name) {
  // The length test leaves exactly 32 characters after the 10 of the prefix for the loop to check.
  if (name.size() != kWindowsIPv6RuleNameLength || !name.starts_with(kWindowsIPv6RulePrefix)) return false;
  for (char c : name.substr(kWindowsIPv6RulePrefix.size())) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Result<std::string> newWindowsIPv6RuleName() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return Error::New("cryptographic random source failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kWindowsIPv6RulePrefix);
  for (unsigned char b : raw) {
    // High half first, so byte 0xa3 becomes "a3" and 16 bytes give the 32 digits.
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

windowsIPv6Rule desiredWindowsIPv6Rule(const std::string& name) {
  windowsIPv6Rule rule;
  rule.Name = name;
  rule.Description = "Corvel IPv6 bypass guard; owner=" + name;
  rule.Group = "Corvel";
  rule.Direction = "Outbound";
  rule.Action = "Block";
  rule.Enabled = "True";
  rule.Profile = "Any";
  // The two halves of the address space: first bit 0 and first bit 1.
  rule.RemoteAddress = {"::/1", "8000::/1"};
  rule.Protocol = "Any";
  rule.Active = true;
  rule.Unrestricted = true;
  return rule;
}

bool windowsIPv6RemoteAddressesCoverAll(const std::vector<std::string>& prefixes) {
  if (prefixes.empty() || prefixes.size() > 2) return false;
  std::vector<std::string> clean;
  for (const std::string& text : prefixes) {
    auto prefix = CleanIPv6Prefix(text);
    if (!prefix) return false;
    clean.push_back(*prefix);
  }
  if (clean.size() == 1) return clean[0] == "::/0";
  // Either order is accepted, but the same half twice is not, as it leaves the other half open.
  return (clean[0] == "::/1" && clean[1] == "8000::/1") || (clean[0] == "8000::/1" && clean[1] == "::/1");
}

// Addresses are compared by coverage, not by text: a read-back of ::/0 equals the desired pair of
// halves. The other texts must agree exactly, including case.
bool sameWindowsIPv6Rule(const windowsIPv6Rule& a, const windowsIPv6Rule& b) {
  return a.Name == b.Name && a.Description == b.Description && a.Group == b.Group && a.Direction == b.Direction &&
         a.Action == b.Action && a.Enabled == b.Enabled && a.Profile == b.Profile && a.Protocol == b.Protocol &&
         windowsIPv6RemoteAddressesCoverAll(a.RemoteAddress) && windowsIPv6RemoteAddressesCoverAll(b.RemoteAddress) &&
         a.Unrestricted && b.Unrestricted;
}

bool acceptableWindowsIPv6Rule(const windowsIPv6Rule& rule) {
  return validWindowsIPv6RuleName(rule.Name) && sameWindowsIPv6Rule(rule, desiredWindowsIPv6Rule(rule.Name));
}

Result<std::optional<windowsIPv6GuardState>> readWindowsIPv6GuardState(const std::string& path) {
  windowsIPv6GuardState state;
  // Replaces the default of 1, so that a file without a version, or with 1.0, ends at 0 and is
  // refused below.
  state.Version = 0;
  Error err = readNetworkState(path, [&](const nlohmann::json& value) -> Error {
    if (Error keys = CheckStateKeys(value, {"version", "rule_name"})) return keys;
    if (value.contains("version")) {
      // Anything but an integer is a wrong version.
      if (value.at("version").is_number_integer()) state.Version = value.at("version").get<int64_t>();
    }
    if (value.contains("rule_name")) state.RuleName = value.at("rule_name").get<std::string>();
    return Error();
  });
  // Only a missing file means that nothing is owned. Another read error must not look the same, or
  // install would draw a second name and lose the first.
  if (err.Is(kErrStateFileNotExist)) return std::optional<windowsIPv6GuardState>();
  if (err) return err;
  if (state.Version != 1 || !validWindowsIPv6RuleName(state.RuleName)) return kErrInvalidState;
  return std::optional<windowsIPv6GuardState>(state);
}

Error writeWindowsIPv6GuardState(const std::string& path, const windowsIPv6GuardState& state) {
  return writeNetworkState(path, nlohmann::json{{"version", state.Version}, {"rule_name", state.RuleName}});
}

}  // namespace velora
