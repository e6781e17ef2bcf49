// The public codes of the network exit that the physical path, the machine lock, the
// account API and the state store return: error values whose text is the code itself,
// compared by identity.
//
// The exit runtime owns the full list of codes; these are the ones the host side needs.
// Each carries the runtime's code mark, so the runtime reads them as its own codes.
#pragma once

#include "internal/runtime/error.h"
#include "ternwick/exit/codes.h"

namespace velora::ternwick::exitcodes {

inline Error publicCode(std::string_view code) {
  return Error::WithPayload(std::string(code), exit::CodeMark{std::string(code)});
}

inline const Error kInvalidOptions = publicCode(exit::kInvalidOptions);
inline const Error kClosed = publicCode(exit::kClosed);
inline const Error kAlreadyRunning = publicCode(exit::kAlreadyRunning);
inline const Error kIdentityConflict = publicCode(exit::kIdentityConflict);
inline const Error kIdentityRequired = publicCode(exit::kIdentityRequired);
inline const Error kIdentityExpired = publicCode(exit::kIdentityExpired);
inline const Error kCredentialUnavailable = publicCode(exit::kCredentialUnavailable);
inline const Error kAuthorizationRevoked = publicCode(exit::kAuthorizationRevoked);
inline const Error kProtocolRejected = publicCode(exit::kProtocolRejected);
inline const Error kBackendUnavailable = publicCode(exit::kBackendUnavailable);
inline const Error kPhysicalNetworkUnavailable = publicCode(exit::kPhysicalNetworkUnavailable);
inline const Error kPhysicalNetworkChanged = publicCode(exit::kPhysicalNetworkChanged);
inline const Error kBindingFailed = publicCode(exit::kBindingFailed);
inline const Error kProtocolUnavailable = publicCode(exit::kProtocolUnavailable);
inline const Error kUnsupportedPlatform = publicCode(exit::kUnsupportedPlatform);
inline const Error kInternalFailure = publicCode(exit::kInternalFailure);

}  // namespace velora::ternwick::exitcodes
