// The remote rules URL (policies_url) as the client reads it: http or https, a host, no
// user information; and the form it takes in logs and error texts (scheme, host, port
// and path only: no user information, query or fragment).
#pragma once

#include <optional>
#include <string>

namespace velora {

struct RemotePolicyUrl {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // lower case, without brackets or port
  std::string port;    // as written, "" when none
  std::string path;    // "" or starting with "/"
};

// Nothing for another scheme, a missing host or user information.
std::optional<RemotePolicyUrl> ParseRemotePolicyUrl(const std::string& url);

// "scheme://host[:port]/path" of the URL, "[invalid URL]" when it does not parse as one.
std::string RemotePolicyUrlLabel(const std::string& url);

}  // namespace velora
