// The control service's enrollment URL, the base of its siblings (route sync, gateway
// reports): HTTPS, or plain HTTP only to this machine.
#pragma once

#include <string>

#include "internal/runtime/result.h"

namespace velora {

// "<control URL>/api/v1/devices/enroll" (the path cleaned), or the rule's error: a
// host, no user information, query (not even a bare "?"), fragment or opaque part;
// "https", or "http" to "localhost" or a literal loopback address.
Result<std::string> enrollmentEndpoint(const std::string& controlURL);

// The parts of an absolute http(s) URL as the enrollment rule reads it.
struct ControlUrlParts {
  std::string scheme;     // lower case
  std::string authority;  // host and port as written
  std::string host;       // without brackets and port
  std::string path;       // as written ("" when none)
};
// Parses an "http(s)://authority/path" text; false for anything else (user
// information, query, fragment, opaque form, white space or control bytes included).
bool splitControlUrl(const std::string& url, ControlUrlParts* out);

// `path` joined with `child` and cleaned (".", ".." and doubled slashes removed); the
// result starts with "/".
std::string joinCleanUrlPath(const std::string& path, const std::string& child);

}  // namespace velora
