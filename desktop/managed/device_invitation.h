// Device invitations: a small JSON file from an administrator carrying what enrollment
// needs (one-time token, control URL, account, SSTP server and port, optional name).
//
// decodeDeviceInvitation tells three cases apart: a valid invitation; content that is
// not an invitation at all (so the caller can try other formats); and a damaged
// invitation ("invalid device invitation", without naming the rule). Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr const char* kDeviceInvitationKind = "velorix-device-invitation";
inline constexpr size_t kDeviceInvitationLimit = 16384;

struct GUIDeviceInvitation {
  std::string kind;        // "kind"
  int64_t version = 0;     // "version"
  std::string token;       // "token"
  std::string controlURL;  // "control_url"
  std::string accountID;   // "account_id"
  std::string server;      // "server"
  int64_t port = 0;        // "port"
  std::optional<std::string> name;  // "name", may be absent
};

extern const Error errInvalidDeviceInvitation;

// None and no error for content that is not an invitation.
Result<std::optional<GUIDeviceInvitation>> decodeDeviceInvitation(std::string_view content);

// A host name or IP address a device may be sent to: not loopback, unspecified or
// localhost; labels of 1 to 63 letters, digits and "-", not starting or ending in "-".
bool invitationHostValid(std::string_view host);

}  // namespace velora
