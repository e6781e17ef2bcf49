// The exit's public result codes. A code is also an error value: its text is the code
// itself, and it stays recognisable through any wrapping (PublicCode finds it).
#pragma once

#include <string>
#include <string_view>

#include "internal/runtime/error.h"

namespace velora::ternwick::exit {

inline constexpr std::string_view kInvalidOptions = "invalid_options";
inline constexpr std::string_view kClosed = "closed";
inline constexpr std::string_view kAlreadyRunning = "already_running";
inline constexpr std::string_view kIdentityConflict = "identity_conflict";
inline constexpr std::string_view kIdentityRequired = "identity_required";
inline constexpr std::string_view kIdentityExpired = "identity_expired";
inline constexpr std::string_view kCredentialUnavailable = "credential_unavailable";
inline constexpr std::string_view kAuthorizationRevoked = "authorization_revoked";
inline constexpr std::string_view kAdministratorDisabled = "administrator_disabled";
inline constexpr std::string_view kRuntimeReplaced = "runtime_replaced";
inline constexpr std::string_view kBackendCapabilityRequired = "backend_capability_required";
inline constexpr std::string_view kProtocolRejected = "protocol_rejected";
inline constexpr std::string_view kProtocolUnavailable = "protocol_unavailable";
inline constexpr std::string_view kBackendUnavailable = "backend_unavailable";
inline constexpr std::string_view kPhysicalNetworkUnavailable = "physical_network_unavailable";
inline constexpr std::string_view kPhysicalNetworkChanged = "physical_network_changed";
inline constexpr std::string_view kBindingFailed = "binding_failed";
inline constexpr std::string_view kAuthenticationFailed = "authentication_failed";
inline constexpr std::string_view kUnsupportedPlatform = "unsupported_platform";
inline constexpr std::string_view kInternalFailure = "internal_failure";

// The payload that marks an error as a code.
struct CodeMark {
  std::string code;
};

// An error whose text is `code` and which carries it as a code.
Error CodeError(std::string_view code);
// The code carried anywhere in the chain of `err`, or "" when none.
std::string CodeOf(const Error& err);
// Whether `code` is one of the twenty public codes.
bool IsPublicCode(std::string_view code);
// The public code of an error: the code found in its chain when it is one of the
// nineteen public codes other than "internal_failure"; "internal_failure" otherwise
// (also for success).
std::string PublicCode(const Error& err);
// Codes that put a stopped run into "auth_required".
bool IsAuthCode(std::string_view code);

}  // namespace velora::ternwick::exit
