/*
 * Converts IPv4 addresses, masks and prefix lengths between text, bytes and 32-bit numbers. The
 * parsers accept a text only as a whole and return nullopt for anything else, so callers get no
 * partial result. ParseIPv4Form chooses between the dotted and the IPv6 parser by looking for a
 * colon, and the IPv6 parser hands a dotted tail back to the dotted one. Byte arrays are in
 * network order, first part first, and the mask functions work on the number built from them.
 */
#include "desktop/network/routes/ipv4_text.h"

#include <cstdio>
#include <vector>

namespace velora {

std::optional<IPv4Bytes> ParseDottedIPv4(std::string_view text) {
  IPv4Bytes out{};
  size_t part = 0;
  size_t i = 0;
  while (part < 4) {
    size_t start = i;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      value = value * 10 + (text[i] - '0');
      // Checking after each digit keeps value small, so a long run of digits can't overflow it.
      if (value > 255) return std::nullopt;
      ++i;
    }
    const size_t digits = i - start;
    if (digits == 0 || digits > 3 || (digits > 1 && text[start] == '0')) return std::nullopt;
    out[part++] = static_cast<uint8_t>(value);
    if (part < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  // In "1.2.3.4.5" the loop stops at the fourth dot, and this check refuses the rest.
  if (i != text.size()) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view text) {
  // Groups before and after "::"; an embedded dotted IPv4 tail counts as two groups.
  std::vector<uint16_t> head, tail;
  bool compressed = false;
  size_t i = 0;
  if (text.size() >= 2 && text.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
    if (i == text.size()) return std::array<uint8_t, 16>{};
  } else if (!text.empty() && text[0] == ':') {
    return std::nullopt;
  }
  while (i < text.size()) {
    // Chosen anew for each group: once "::" has been seen, groups go to the tail.
    std::vector<uint16_t>& groups = compressed ? tail : head;
    size_t end = text.find(':', i);
    std::string_view piece = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (piece.find('.') != std::string_view::npos) {
      if (end != std::string_view::npos) return std::nullopt;
      auto v4 = ParseDottedIPv4(piece);
      if (!v4) return std::nullopt;
      groups.push_back(static_cast<uint16_t>(((*v4)[0] << 8) | (*v4)[1]));
      groups.push_back(static_cast<uint16_t>(((*v4)[2] << 8) | (*v4)[3]));
      i = text.size();
      break;
    }
    // Four hex digits at most, so value fits 16 bits. An empty piece means a stray colon, as in
    // ":::".
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    uint16_t value = 0;
    for (char c : piece) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return std::nullopt;
      value = static_cast<uint16_t>(value * 16 + d);
    }
    groups.push_back(value);
    if (end == std::string_view::npos) {
      i = text.size();
      break;
    }
    i = end + 1;
    // One colon is already consumed, so another one here completes "::", which may occur once.
    if (i < text.size() && text[i] == ':') {
      if (compressed) return std::nullopt;
      compressed = true;
      ++i;
    } else if (i == text.size()) {
      return std::nullopt;  // trailing single colon
    }
  }
  const size_t total = head.size() + tail.size();
  // "::" has to stand for at least one group, which leaves room for seven written ones.
  if (compressed ? total > 7 : total != 8) return std::nullopt;
  std::array<uint8_t, 16> out{};
  size_t pos = 0;
  for (uint16_t g : head) {
    out[pos++] = static_cast<uint8_t>(g >> 8);
    out[pos++] = static_cast<uint8_t>(g);
  }
  pos = 16 - 2 * tail.size();
  for (uint16_t g : tail) {
    out[pos++] = static_cast<uint8_t>(g >> 8);
    out[pos++] = static_cast<uint8_t>(g);
  }
  return out;
}

std::optional<IPv4Bytes> ParseIPv4Form(std::string_view text) {
  if (text.find(':') == std::string_view::npos) return ParseDottedIPv4(text);
  auto v6 = ParseIPv6(text);
  if (!v6) return std::nullopt;
  for (int i = 0; i < 10; ++i) {
    if ((*v6)[i] != 0) return std::nullopt;
  }
  if ((*v6)[10] != 0xff || (*v6)[11] != 0xff) return std::nullopt;
  return IPv4Bytes{(*v6)[12], (*v6)[13], (*v6)[14], (*v6)[15]};
}

std::string FormatIPv4(const IPv4Bytes& b) {
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return text;
}

uint32_t IPv4ToU32(const IPv4Bytes& b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

IPv4Bytes U32ToIPv4(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}

std::optional<int> ContiguousMaskLength(const IPv4Bytes& mask) {
  const uint32_t m = IPv4ToU32(mask);
  const uint32_t inverted = ~m;
  if ((inverted & (inverted + 1)) != 0) return std::nullopt;  // zeros must be a low run
  int ones = 0;
  for (uint32_t v = m; v != 0; v <<= 1) ++ones;
  return ones;
}

IPv4Bytes MaskFromLength(int length) {
  // Lengths outside 0..32 are clamped, which also avoids a shift by 32 or more. For 24, 0xffffffff
  // >> 24 is 0xff, and its complement is 255.255.255.0.
  return U32ToIPv4(length <= 0 ? 0 : (length >= 32 ? 0xffffffffu : ~(0xffffffffu >> length)));
}

std::optional<int> ParsePrefixLength(std::string_view text, int max) {
  // Three digits at most, so value stays below 1000 whatever max is.
  if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

}  // namespace velora
