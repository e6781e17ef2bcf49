// IPv4 text parsing shared by the route specs.
//
// Accepts dotted IPv4 text and IPv4-mapped IPv6 text ("::ffff:192.0.2.1"), which both
// have an IPv4 form. Pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velora {

using IPv4Bytes = std::array<uint8_t, 4>;

// Dotted IPv4 only (four decimal parts 0..255, no leading zeros).
std::optional<IPv4Bytes> ParseDottedIPv4(std::string_view text);
// Dotted IPv4, or IPv6 text whose address is IPv4-mapped.
std::optional<IPv4Bytes> ParseIPv4Form(std::string_view text);
// Parses any IPv6 text into 16 bytes.
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view text);
std::string FormatIPv4(const IPv4Bytes& b);
uint32_t IPv4ToU32(const IPv4Bytes& b);
IPv4Bytes U32ToIPv4(uint32_t v);
// The length of a contiguous mask, or nullopt when the one-bits are not contiguous.
std::optional<int> ContiguousMaskLength(const IPv4Bytes& mask);
IPv4Bytes MaskFromLength(int length);
// A decimal prefix length without sign or leading zeros, at most `max`.
std::optional<int> ParsePrefixLength(std::string_view text, int max);

}  // namespace velora
