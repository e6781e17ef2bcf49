// Splitting "host:port" and "[v6]:port" texts the way the configuration writes them.
//
// Stateless; any thread may call any function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velora::netaddr {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // may be empty ("1.1.1.1:")
};

// nullopt when there is no port separator, too many colons outside brackets, or stray
// brackets.
std::optional<HostPort> SplitHostPort(std::string_view text);

// The decimal value of a port text with an optional sign; a text that is not a number
// (or overflows) counts as 0.
long long PortNumber(std::string_view text);

}  // namespace velora::netaddr
