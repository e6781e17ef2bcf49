// A session command of the exit control service: one order to serve a remote client's
// session through a relay. Only the record and the identifier rule live here for now.
//
// A Command carries credentials (the one-time token, the user name): every formatted
// form of it is the fixed text "[exit command]".
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace velora::ternwick::control {

struct Command {
  std::string Command;                  // "command"
  std::string SessionID;                // "session_id"
  std::string LeaseID;                  // "lease_id"
  std::string AccountID;                // "account_id"
  std::string GatewayID;                // "gateway_id"
  std::string DeviceID;                 // "device_id"
  std::string AssignedIP;               // "assigned_ip"
  std::string Username;                 // "username"
  std::string DataHost;                 // "middle_data_host": the relay to dial
  int64_t DataPort = 0;                 // "middle_data_port"
  std::string OneTimeToken;             // "one_time_token": this session's credential at the relay
  int64_t ExpiresInMS = 0;              // "expires_in_ms"
  std::string StreamType;               // "stream_type"
  std::string PublicCertificateSHA256;  // "public_certificate_sha256": 64 hex digits

  // The only text form: never the fields.
  std::string String() const { return "[exit command]"; }
};

inline std::ostream& operator<<(std::ostream& os, const Command&) { return os << "[exit command]"; }

// 1 to 128 bytes, each an ASCII letter or digit or one of "_", ":", "-", ".".
bool ValidID(std::string_view text);

}  // namespace velora::ternwick::control
