// IP address text as the uplink code reads and writes it: parse (IPv4, IPv6 with an
// optional zone) and the standard text form back. Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/netaddr/ip_address.h"

namespace velora {

using netaddr::IPAddr;

std::optional<IPAddr> ParseIP(std::string_view text);
// Dotted IPv4, or RFC 5952 IPv6 with "%zone" when it has one.
std::string FormatIP(const IPAddr& addr);
// The IPv4 address of an IPv4 or IPv4-mapped text, else nothing.
std::optional<IPAddr> ParseIPv4Like(std::string_view text);

bool IsLoopback(const IPAddr& a);
bool IsLinkLocalUnicast(const IPAddr& a);  // fe80::/10 (IPv6 only)
// Global unicast: not unspecified, loopback, multicast or link-local (unique local counts).
bool IsGlobalUnicast(const IPAddr& a);

}  // namespace velora
