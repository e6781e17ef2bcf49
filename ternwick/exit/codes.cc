/*
 * Maps errors to a fixed vocabulary of public result codes. CodeError attaches a code as payload,
 * CodeOf reads it back, and PublicCode narrows the answer so that a code outside the table leaves
 * as internal_failure.
 */
#include "ternwick/exit/codes.h"

#include <array>

namespace velora::ternwick::exit {
namespace {

// The size is fixed at 20 and must grow with the list: a slot left without an initialiser would be
// an empty view, and IsPublicCode("") would then answer true.
constexpr std::array<std::string_view, 20> kPublicCodes = {
    kInvalidOptions,         kClosed,
    kAlreadyRunning,         kIdentityConflict,
    kIdentityRequired,       kIdentityExpired,
    kCredentialUnavailable,  kAuthorizationRevoked,
    kAdministratorDisabled,  kRuntimeReplaced,
    kBackendCapabilityRequired, kProtocolRejected,
    kProtocolUnavailable,    kBackendUnavailable,
    kPhysicalNetworkUnavailable, kPhysicalNetworkChanged,
    kBindingFailed,          kAuthenticationFailed,
    kUnsupportedPlatform,    kInternalFailure,
};

}  // namespace

Error CodeError(std::string_view code) { return Error::WithPayload(std::string(code), CodeMark{std::string(code)}); }

std::string CodeOf(const Error& err) {
  const CodeMark* mark = err.As<CodeMark>();
  return mark ? mark->code : std::string();
}

bool IsPublicCode(std::string_view code) {
  for (std::string_view c : kPublicCodes) {
    if (c == code) return true;
  }
  return false;
}

std::string PublicCode(const Error& err) {
  const std::string code = CodeOf(err);
  // An uncoded error and a success both give an empty code here, so both fall through to
  // internal_failure.
  if (!code.empty() && code != kInternalFailure && IsPublicCode(code)) return code;
  return std::string(kInternalFailure);
}

bool IsAuthCode(std::string_view code) {
  return code == kIdentityRequired || code == kIdentityExpired || code == kCredentialUnavailable ||
         code == kAuthorizationRevoked;
}

}  // namespace velora::ternwick::exit
