/*
 * Converts addresses between text, raw bytes and IPAddr, leaving the literal syntax to inet_pton
 * and inet_ntop. ParseIPAddr picks the family and sets is4, which tells whether 4 or 16 of the
 * bytes count. ParseIPPrefix builds on it and checks the bit count against that family. An
 * IPv4-mapped address stays IPv6 throughout, with its IPv4 part in bytes 12 to 15.
 */
#include "internal/netaddr/ip_address.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>

namespace velora::netaddr {
namespace {

bool Is4In6Bytes(const std::array<uint8_t, 16>& b) {
  for (int i = 0; i < 10; ++i) {
    if (b[i] != 0) return false;
  }
  return b[10] == 0xFF && b[11] == 0xFF;
}

}  // namespace

bool IPAddr::Is4In6() const { return !is4 && Is4In6Bytes(bytes); }

bool IPAddr::IsUnspecified() const {
  const size_t n = is4 ? 4 : 16;
  return std::all_of(bytes.begin(), bytes.begin() + n, [](uint8_t b) { return b == 0; });
}

bool IPAddr::IsMulticast() const {
  // The first byte of IPv4 multicast is 224 to 239: 239 is 0xEF and passes, 240 is 0xF0 and does
  // not. A mapped address starts with a zero byte, so it needs the case of its own below.
  if (is4) return (bytes[0] & 0xF0) == 0xE0;
  if (Is4In6()) return (bytes[12] & 0xF0) == 0xE0;
  return bytes[0] == 0xFF;
}

namespace {
// inet_pton needs a terminated string; a literal is short, and so is a zone (an
// interface's name or index). The two are bounded apart: the address's own text may
// grow when formatted again ("::1:2" becomes "::0.1.0.2"), and a bound on the sum would
// then refuse what this parser once accepted.
constexpr size_t kMaxLiteral = 64;
constexpr size_t kMaxZone = 64;
}  // namespace

std::optional<IPAddr> ParseIPAddr(std::string_view text) {
  if (text.empty()) return std::nullopt;
  IPAddr out;
  if (text.find(':') == std::string_view::npos) {
    if (text.size() > kMaxLiteral) return std::nullopt;
    std::string s(text);
    if (inet_pton(AF_INET, s.c_str(), out.bytes.data()) != 1) return std::nullopt;
    out.is4 = true;
    return out;
  }
  std::string_view host = text;
  if (size_t pct = text.find('%'); pct != std::string_view::npos) {
    const std::string_view zone = text.substr(pct + 1);
    if (zone.empty() || zone.size() > kMaxZone) return std::nullopt;
    out.zone = std::string(zone);
    host = text.substr(0, pct);
  }
  if (host.size() > kMaxLiteral) return std::nullopt;
  std::string s(host);
  if (inet_pton(AF_INET6, s.c_str(), out.bytes.data()) != 1) return std::nullopt;
  return out;
}

std::string FormatIPAddr(const IPAddr& address) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(address.is4 ? AF_INET : AF_INET6, address.bytes.data(), buf, sizeof buf) == nullptr) return {};
  std::string text(buf);
  if (!address.is4 && !address.zone.empty()) text += "%" + address.zone;
  return text;
}

std::optional<IPAddr> IPAddrFromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != 4 && bytes.size() != 16) return std::nullopt;
  IPAddr out;
  out.is4 = bytes.size() == 4;
  std::copy(bytes.begin(), bytes.end(), out.bytes.begin());
  return out;
}

std::optional<IPPrefix> ParseIPPrefix(std::string_view text) {
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = ParseIPAddr(text.substr(0, slash));
  if (!addr || !addr->zone.empty()) return std::nullopt;
  std::string_view digits = text.substr(slash + 1);
  // Three digits keep the sum at 999 or less, so it cannot overflow before the range check.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  int bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (addr->is4 ? 32 : 128)) return std::nullopt;
  return IPPrefix{*addr, bits};
}

// Bits count from the top of byte 0, which suits IPv4 in the first four bytes as well. With bits
// 20, bytes 0 and 1 stay whole, byte 2 is masked with 0xF0 and the rest become zero.
std::array<uint8_t, 16> MaskBytes(const std::array<uint8_t, 16>& bytes, int bits) {
  std::array<uint8_t, 16> out{};
  for (int i = 0; i < 16; ++i) {
    const int keep = std::clamp(bits - i * 8, 0, 8);
    const uint8_t mask = static_cast<uint8_t>(keep == 0 ? 0 : 0xFF << (8 - keep));
    out[i] = bytes[i] & mask;
  }
  return out;
}

}  // namespace velora::netaddr
