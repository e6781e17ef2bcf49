/*
 * Reduces an account service origin to one canonical text, checks identifiers and tokens, and
 * derives a key from origin, owner and device. canonicalExitOrigin takes the text apart step by
 * step and refuses it at the first part that breaks a rule. The key is a hash of the exact bytes,
 * so two spellings of one origin give two keys unless both went through canonicalExitOrigin first.
 */
#include "ternwick/accountapi/exit_identifiers.h"

#include <openssl/sha.h>

#include <cctype>

#include "ternwick/exitcodes/public_codes.h"

namespace velora::ternwick::accountapi {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Result<std::string> canonicalExitOrigin(const std::string& text) {
  if (text.empty()) return std::string(kDefaultExitOrigin);
  const Error bad = exitcodes::kInvalidOptions;
  const size_t sep = text.find("://");
  if (sep == std::string::npos || lower(text.substr(0, sep)) != "https") return bad;
  std::string rest = text.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string::npos) return bad;
  std::string authority = rest, path;
  if (const size_t slash = rest.find('/'); slash != std::string::npos) {
    authority = rest.substr(0, slash);
    path = rest.substr(slash);
  }
  if (!path.empty() && path != "/") return bad;
  if (authority.find('@') != std::string::npos || authority.empty()) return bad;
  std::string host, port;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return bad;
    host = authority.substr(0, close + 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad;
      port = after.substr(1);
      if (port.empty()) return bad;
    }
    if (host.size() <= 2) return bad;
  } else {
    // The split is at the first colon, so an IPv6 address without brackets is refused by the host
    // or port checks below.
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return bad;
    }
    if (host.empty()) return bad;
  }
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '%' || c == '"' || c == '<' || c == '>') return bad;
  }
  if (!port.empty()) {
    // Five digits keep value at 99999 or less, so it cannot overflow before the range check.
    if (port.size() > 5) return bad;
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return bad;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return bad;
    // Going through the number drops leading zeros: "00443" becomes "443", which is then left out
    // as the https default.
    port = std::to_string(value);
  }
  std::string out = "https://" + lower(host);
  if (!port.empty() && port != "443") out += ":" + port;
  return out;
}

bool exitValidID(const std::string& text) {
  if (text.empty() || text.size() > 128) return false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return false;
    if (!std::isalnum(u) && c != '_' && c != ':' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string exitIdentityKey(const std::string& origin, const std::string& owner, const std::string& device) {
  std::string input = origin;
  // The NUL keeps the parts apart: owner "ab" with device "c" must not hash like "a" with "bc".
  input.push_back('\0');
  input += owner;
  input.push_back('\0');
  input += device;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

bool exitValidToken(const std::string& text) {
  // The explicit length 3 keeps the NUL in the set; without it the literal would end before that
  // byte.
  return !text.empty() && text.size() <= 1024 && text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace velora::ternwick::accountapi
