/*
 * Turns the bytes of a connection file into a checked device invitation, or reports that they are
 * something else. The decoder first settles from the JSON's shape and kind whether this is an
 * invitation at all, then reads the fields by type, and then applies the rules for server, labels,
 * token and control URL. Missing fields keep their defaults while reading and are caught by those
 * rules. One host check serves both the server field and the control URL.
 */
#include "desktop/managed/device_invitation.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

#include "desktop/managed/enrollment.h"
#include "internal/netaddr/ip_address.h"
#include "internal/jsontext/json_text.h"
#include "internal/runtime/strings.h"

namespace velora {

const Error errInvalidDeviceInvitation = Error::New("invalid device invitation");

namespace {

using Json = nlohmann::json;

constexpr size_t kControlURLLimit = 2048;
constexpr size_t kAccountNameLimit = 128;

bool IsLoopbackOrUnspecified(const netaddr::IPAddr& ip) {
  if (ip.IsUnspecified()) return true;
  if (ip.is4 || ip.Is4In6()) return ip.bytes[ip.is4 ? 0 : 12] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kLoopback6;
}

// Only `text` is lowered, so `suffix` must be passed in lower case.
bool EndsWithFold(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<ptrdiff_t>(suffix.size()),
                    [](char want, char got) { return std::tolower(static_cast<unsigned char>(got)) == want; });
}

// Unicode white space as UTF-8, and ASCII control characters.
bool HasSpaceOrControl(std::string_view s) {
  static constexpr std::string_view kWide[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9",
                                               "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (char c : s) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return true;
  }
  for (std::string_view wide : kWide) {
    if (s.find(wide) != std::string_view::npos) return true;
  }
  for (unsigned char third = 0x80; third <= 0x8A; ++third) {  // U+2000 .. U+200A
    const char seq[] = {'\xE2', '\x80', static_cast<char>(third), 0};
    if (s.find(seq) != std::string_view::npos) return true;
  }
  return false;
}

bool ValidPort(std::string_view digits) {
  // Five digits at most keep the sum far from overflow. Leading zeros are allowed within that
  // length: 00443 passes, 000443 does not.
  if (digits.empty() || digits.size() > 5) return false;
  int64_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= 65535;
}

// An HTTPS base URL without user information, query, fragment or backslash, whose host
// may be used and whose port (when given) is 1 to 65535.
bool ControlURLValid(std::string_view url) {
  if (url.size() > kControlURLLimit || HasSpaceOrControl(url)) return false;
  if (url.find_first_of("?#\\") != std::string_view::npos) return false;
  constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size() ||
      !std::equal(kScheme.begin(), kScheme.end(), url.begin(),
                  [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); })) {
    return false;
  }
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find('/'));
  // An empty authority has to be refused before front() is called below. The trailing colon is
  // caught here for bracketed hosts as well.
  if (authority.find('@') != std::string_view::npos || authority.empty() || authority.back() == ':') return false;
  std::string_view host = authority;
  std::string_view port;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (!ValidPort(port)) return false;
    }
    if (!netaddr::ParseIPAddr(host) || host.find(':') == std::string_view::npos) return false;
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    // Splitting at the last colon turns an unbracketed 2001:db8::2 into host "2001:db8:" and port
    // 2. The colon left in the host is what refuses it.
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!ValidPort(port) || host.find(':') != std::string_view::npos) return false;
  }
  return invitationHostValid(host);
}

// An absent key and a null both succeed and leave `out` and `present` untouched; a value of
// another type fails.
bool ReadString(const Json& doc, const char* key, std::string* out, bool* present) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  if (present) *present = true;
  return true;
}

bool ReadInt(const Json& doc, const char* key, int64_t* out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  // Beyond INT64_MAX the conversion below would wrap: 18446744073709551615 would come out as -1.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  *out = it->get<int64_t>();
  return true;
}

bool TrimmedAndShort(std::string_view s, size_t limit) { return s.size() <= limit && TrimSpace(s) == s; }

}  // namespace

bool invitationHostValid(std::string_view host) {
  // The dot of an absolute name is dropped before the address test, so "127.0.0.1." is still
  // recognised as loopback. With two dots, one remains and leaves an empty last label, which is
  // refused.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (std::optional<netaddr::IPAddr> ip = netaddr::ParseIPAddr(host)) {
    return ip->zone.empty() && !IsLoopbackOrUnspecified(*ip);
  }
  if (host.empty() || host.size() >= 254) return false;
  // The tenth character from the end stands just before "localhost". In vpn.localhost it is the
  // dot at index 3, so the name is refused; mylocalhost has a letter there and passes.
  if (EndsWithFold(host, "localhost") && (host.size() == 9 || host[host.size() - 10] == '.')) return false;
  size_t start = 0;
  // The bound includes size() so that the empty label after a final dot is examined too. After the
  // last label, start becomes size() + 1 and the loop ends.
  while (start <= host.size()) {
    size_t end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    std::string_view label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    start = end + 1;
  }
  return true;
}

Result<std::optional<GUIDeviceInvitation>> decodeDeviceInvitation(std::string_view content) {
  // Measured before the byte order mark is dropped, so its three bytes count towards the limit.
  const size_t whole = content.size();
  if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
  Json doc = jsontext::Parse(content, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::optional<GUIDeviceInvitation>();
  auto kind = doc.find("kind");
  if (kind == doc.end() || !kind->is_string() || kind->get<std::string>() != kDeviceInvitationKind) {
    // Under a foreign or missing kind, token and control_url together still mark a damaged
    // invitation. If either is absent, the content is treated as another format.
    if (!doc.contains("token") || !doc.contains("control_url")) return std::optional<GUIDeviceInvitation>();
    return errInvalidDeviceInvitation;
  }
  GUIDeviceInvitation inv;
  std::string name;
  bool has_name = false;
  const bool decoded = whole <= kDeviceInvitationLimit && ReadString(doc, "kind", &inv.kind, nullptr) &&
                       ReadInt(doc, "version", &inv.version) && ReadString(doc, "token", &inv.token, nullptr) &&
                       ReadString(doc, "control_url", &inv.controlURL, nullptr) &&
                       ReadString(doc, "account_id", &inv.accountID, nullptr) &&
                       ReadString(doc, "server", &inv.server, nullptr) && ReadInt(doc, "port", &inv.port) &&
                       ReadString(doc, "name", &name, &has_name);
  // An absent version or port is still 0 here and an absent server is empty, so these range checks
  // also make the three fields mandatory.
  if (!decoded || inv.version != 1 || !invitationHostValid(inv.server) || inv.port < 1 || inv.port > 65535) {
    return errInvalidDeviceInvitation;
  }
  if (inv.accountID.empty() || !TrimmedAndShort(inv.accountID, kAccountNameLimit) ||
      !TrimmedAndShort(name, kAccountNameLimit) || hasControlCharacter(inv.accountID + name)) {
    return errInvalidDeviceInvitation;
  }
  Result<std::string> token = enrollmentTokenFrom(inv.token);
  // enrollmentTokenFrom trims its input, so comparing the result with the original refuses a
  // padded token instead of silently repairing it.
  if (!token.ok() || *token != inv.token || !ControlURLValid(inv.controlURL)) return errInvalidDeviceInvitation;
  // An empty string counts as present and gives an empty name; null or a missing key leaves the
  // name unset.
  if (has_name) inv.name = name;
  return std::optional<GUIDeviceInvitation>(std::move(inv));
}

}  // namespace velora
