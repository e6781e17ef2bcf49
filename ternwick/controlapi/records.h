// What the control service sends and the rules it must keep: the registration record,
// the account list of a sync, the session command, and their validators.
//
// Replies are decoded leniently as to members: unknown members are ignored, names match
// regardless of letter case, missing members keep their zero values; a member of the
// wrong JSON type makes the reply undecodable, and so does an object with two member
// names that differ only in letter case (which of them counts would be a guess).
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/runtime/result.h"
#include "ternwick/controlapi/account.h"
#include "ternwick/internal/control/command.h"

namespace velora::ternwick::controlapi {

inline constexpr size_t kMaxAccounts = 256;
inline constexpr char kRuntimeFencing[] = "runtime_fencing_v1";

struct Registration {
  std::string GatewayID;            // "gateway_id"
  std::string DeviceID;             // "device_id"
  bool Enabled = false;             // "enabled"
  bool DeviceAuthenticated = false; // "device_authenticated"
  bool DataTLS = false;             // "data_tls"
  std::string RuntimeID;            // "runtime_id"
  int64_t RuntimeProtocol = 0;      // "runtime_protocol"
  std::vector<std::string> Capabilities;  // "capabilities"

  bool HasCapability(std::string_view name) const;
  // kErrProtocolInvalid for identity or state rules, kErrCapabilityRequired for the
  // runtime protocol and capability.
  Error Validate(std::string_view expected_device_id) const;
};

// kErrProtocolInvalid for anything undecodable.
Result<Registration> DecodeRegistration(std::string_view body);
// {"accounts":[...]}: at most 256, every account valid, or kErrProtocolInvalid.
Result<std::vector<Account>> DecodeAccounts(std::string_view body);
Result<control::Command> DecodeCommand(std::string_view body);

// Whether the command may be served for `registration` and `account` at `now`.
Error ValidateCommand(const control::Command& command, const Registration& registration, const Account& account,
                      std::chrono::system_clock::time_point now);

// A dotted-quad IPv4 address other than 0.0.0.0 and outside 224.0.0.0/4.
bool UsableIPv4(std::string_view text);
// RFC 3339 date-time ("2026-01-02T03:04:05.5+01:00"); nothing when malformed.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text);

}  // namespace velora::ternwick::controlapi
