// The control service's answer to an enrollment: the device record and its credentials,
// decoded from JSON and checked against what was asked for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

struct Device {
  std::string ID;             // "id"
  std::string AccountID;      // "account_id"
  std::string Name;           // "name"
  std::string Role;           // "role"
  std::string Username;       // "username"
  std::string FixedIP;        // "fixed_ip"
  std::string ClientVersion;  // "client_version"
  int64_t CredentialVersion = 0;  // "credential_version"
  int64_t CreatedAt = 0;          // "created_at"
  int64_t LastSeenAt = 0;         // "last_seen_at"
  int64_t RevokedAt = 0;          // "revoked_at"
};

struct Credentials {
  std::string Username;  // "username"
  std::string Password;  // "password"
};

struct EnrollmentResponse {
  Device device;             // "device"
  Credentials credentials;  // "credentials"
};

inline constexpr size_t kEnrollmentResponseLimit = 65536;

// Decodes one JSON object; members of the wrong type, or a text that is not one JSON
// value, give "enrollment_response_invalid". Unknown members and nulls are ignored.
Result<EnrollmentResponse> DecodeEnrollmentResponse(std::string_view body);

// The answer's checks; "enrollment_response_invalid", or
// "enrollment_gateway_role_unsupported" for a gateway when only a client may enroll.
Error ValidateEnrollment(const EnrollmentResponse& response, const std::string& account, const std::string& name,
                         const std::string& clientVersion, bool clientOnly);

}  // namespace velora
