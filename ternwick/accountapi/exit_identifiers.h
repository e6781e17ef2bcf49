// The rules that the account API client, the host and its state store share for
// origins, identifiers and identity keys.
#pragma once

#include <string>

#include "internal/runtime/result.h"

namespace velora::ternwick::accountapi {

// The account service origin used when none is given (a build-time setting).
inline constexpr const char* kDefaultExitOrigin = "https://exit-account.kestrune.net:8443";

// "https://host[:port]" in lower case without ":443", path, query or fragment; anything
// else is invalid_options. "" stands for the default origin.
Result<std::string> canonicalExitOrigin(const std::string& text);
// 1 to 128 bytes of ASCII letters, digits, "_", ":", "-", ".".
bool exitValidID(const std::string& text);
// 64 lower-case hex digits of SHA-256(origin NUL owner NUL device).
std::string exitIdentityKey(const std::string& origin, const std::string& owner, const std::string& device);
// 1 to 1,024 bytes without CR, LF or NUL.
bool exitValidToken(const std::string& text);

}  // namespace velora::ternwick::accountapi
