/*
 * Turns a control URL into the address that takes the enrollment request, and refuses plain HTTP
 * unless the host is localhost or a loopback literal. enrollmentEndpoint has splitControlUrl cut
 * the text into parts, judges the scheme against the host, then puts scheme and authority before
 * the path that joinCleanUrlPath built. The bare host serves only the loopback rule; the authority
 * goes into the result as written. No state is kept between calls and no name is resolved.
 */
#include "desktop/managed/enrollment_endpoint.h"

#include <algorithm>
#include <vector>

#include "internal/netaddr/ip_address.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool ValidScheme(const std::string& s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

bool IsLoopbackLiteral(const std::string& host) {
  std::optional<netaddr::IPAddr> ip = netaddr::ParseIPAddr(host);
  if (!ip || !ip->zone.empty()) return false;
  if (ip->is4) return ip->bytes[0] == 127;
  if (ip->Is4In6()) return ip->bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip->bytes[i] != 0) return false;
  }
  return ip->bytes[15] == 1;
}

// The host of an authority ("name", "name:port", "[v6]:port"); false when malformed.
bool HostOf(const std::string& authority, std::string* host) {
  std::string port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    *host = authority.substr(1, close - 1);
    const std::string rest = authority.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return false;
    if (!rest.empty()) port = rest.substr(1);
    if (!netaddr::ParseIPAddr(*host) || host->find(':') == std::string::npos) return false;
  } else {
    // Splits at the first colon, so an unbracketed IPv6 address such as ::1 leaves a colon in the
    // port and fails the digit check below.
    const size_t colon = authority.find(':');
    *host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  // The digit check above and the length test here must come before std::stoi, which throws on an
  // empty text or an overflow. An empty port, as in "host:", passes.
  if (port.size() > 5 || (!port.empty() && std::stoi(port) > 65535)) return false;
  return !host->empty();
}

}  // namespace

bool splitControlUrl(const std::string& url, ControlUrlParts* out) {
  for (char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return false;
  }
  if (url.find_first_of("?#") != std::string::npos) return false;
  const size_t colon = url.find(':');
  if (colon == std::string::npos) return false;
  ControlUrlParts parts;
  parts.scheme = Lower(url.substr(0, colon));
  if (!ValidScheme(parts.scheme)) return false;
  // Without "//" the URL is opaque ("https:host/path").
  if (url.compare(colon + 1, 2, "//") != 0) return false;
  const size_t start = colon + 3;
  const size_t slash = url.find('/', start);
  parts.authority = url.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
  parts.path = slash == std::string::npos ? "" : url.substr(slash);
  if (parts.authority.find('@') != std::string::npos) return false;
  if (!HostOf(parts.authority, &parts.host)) return false;
  *out = std::move(parts);
  return true;
}

std::string joinCleanUrlPath(const std::string& path, const std::string& child) {
  std::vector<std::string> segments;
  // Both texts feed one segment list, so ".." in child can remove a segment of path; at the root
  // it removes nothing. "/a/../b/" with "api" gives "/b/api".
  auto walk = [&](const std::string& text) {
    size_t pos = 0;
    while (pos <= text.size()) {
      const size_t next = std::min(text.find('/', pos), text.size());
      const std::string segment = text.substr(pos, next - pos);
      if (segment == "..") {
        if (!segments.empty()) segments.pop_back();
      } else if (!segment.empty() && segment != ".") {
        segments.push_back(segment);
      }
      pos = next + 1;
    }
  };
  walk(path);
  walk(child);
  std::string joined;
  for (const std::string& s : segments) joined += "/" + s;
  return joined.empty() ? "/" : joined;
}

Result<std::string> enrollmentEndpoint(const std::string& controlURL) {
  ControlUrlParts parts;
  if (!splitControlUrl(controlURL, &parts)) {
    return Error::New("control-url must be an HTTP(S) base URL without user information, query or fragment");
  }
  // splitControlUrl accepts other well-formed schemes too, so they are refused here.
  if (parts.scheme == "http") {
    if (!EqualFold(parts.host, "localhost") && !IsLoopbackLiteral(parts.host)) {
      return Error::New("unencrypted HTTP enrollment is allowed only for localhost or a literal loopback address");
    }
  } else if (parts.scheme != "https") {
    return Error::New("control-url requires HTTPS (HTTP is allowed only on loopback)");
  }
  return parts.scheme + "://" + parts.authority + joinCleanUrlPath(parts.path, "api/v1/devices/enroll");
}

}  // namespace velora
