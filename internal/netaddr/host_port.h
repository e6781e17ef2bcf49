// The "host:port" form of addresses, with one rule for IPv6: a literal with a colon in
// it stands in brackets whenever a port follows ("[2001:db8::1]:443"), as a colon could
// otherwise belong to either.
//
// Stateless; any thread may call any function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velora::netaddr {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // may be empty ("1.1.1.1:")
};

// nullopt when there is no port separator, a colon in a host without brackets, or stray
// brackets.
std::optional<HostPort> SplitHostPort(std::string_view text);

// The host of an address whose port may be missing: "host:port", "[v6]:port" and "[v6]"
// give the host; a text with more than one colon and no brackets is a bare IPv6 literal
// and a text without a colon a bare host, both given whole. nullopt for stray brackets.
std::optional<std::string> HostOfAddress(std::string_view text);

// `host` as it stands before ":port" or in a URL: in brackets when it holds a colon.
std::string BracketHost(std::string_view host);

// "host:port" with the host bracketed as above.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);

// A port of decimal digits only, 0 to 65535; nullopt otherwise (signs, spaces, empty).
std::optional<uint16_t> ParsePort(std::string_view text);

// The decimal value of a port text with an optional sign; a text that is not a number
// (or overflows) counts as 0.
long long PortNumber(std::string_view text);

}  // namespace velora::netaddr
