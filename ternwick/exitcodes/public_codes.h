// The public codes of the network exit that the physical path, the machine lock, the
// account API and the state store return: error values whose text is the code itself,
// compared by identity.
//
// The exit runtime owns the full list of codes; these are the ones the host side needs.
// When the runtime's own code values are present, these names become aliases of them.
#pragma once

#include "internal/runtime/error.h"

namespace velora::ternwick::exitcodes {

inline const Error kInvalidOptions = Error::New("invalid_options");
inline const Error kClosed = Error::New("closed");
inline const Error kAlreadyRunning = Error::New("already_running");
inline const Error kIdentityConflict = Error::New("identity_conflict");
inline const Error kIdentityRequired = Error::New("identity_required");
inline const Error kIdentityExpired = Error::New("identity_expired");
inline const Error kCredentialUnavailable = Error::New("credential_unavailable");
inline const Error kAuthorizationRevoked = Error::New("authorization_revoked");
inline const Error kProtocolRejected = Error::New("protocol_rejected");
inline const Error kBackendUnavailable = Error::New("backend_unavailable");
inline const Error kPhysicalNetworkUnavailable = Error::New("physical_network_unavailable");
inline const Error kPhysicalNetworkChanged = Error::New("physical_network_changed");
inline const Error kBindingFailed = Error::New("binding_failed");
inline const Error kInternalFailure = Error::New("internal_failure");

}  // namespace velora::ternwick::exitcodes
