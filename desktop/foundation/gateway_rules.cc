/*
 * Checks gateway settings and turns their text into typed prefixes, service endpoints and control
 * URLs. The section check first fills empty fields with defaults, then tests the parts that apply
 * even to a disabled gateway, and last those that need an enabled one. The spec check builds on
 * that and adds the platform, the interface names and the negotiated tunnel addresses. IPv4
 * addresses sit in the first four bytes of a 16-byte array, so prefix comparisons test the family
 * before the bytes. The reserved ranges are the one shared value, built once and then only read.
 */
#include "desktop/foundation/gateway_rules.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <tuple>

#include "desktop/foundation/config.h"
#include "desktop/foundation/lan_pair_config.h"
#include "desktop/foundation/os/private_files.h"
#include "internal/netaddr/host_port.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"
#include "internal/runtime/utf8.h"
#include "internal/runtime/utf8_path.h"

namespace velora {
namespace {

using netaddr::IPAddr;
using netaddr::IPPrefix;

bool IsServiceMode(const std::string& mode) { return mode == "nat_services" || mode == "paired_services"; }

bool Is4(const IPAddr& a, uint8_t b0) { return a.is4 && a.bytes[0] == b0; }

// Global unicast as the tunnel address rule reads it: private ranges allowed.
bool IPv4GlobalUnicast(const IPAddr& a) {
  if (!a.is4 || a.IsUnspecified() || a.IsMulticast() || Is4(a, 127)) return false;
  if (a.bytes[0] == 169 && a.bytes[1] == 254) return false;
  return !(a.bytes[0] == 255 && a.bytes[1] == 255 && a.bytes[2] == 255 && a.bytes[3] == 255);
}

IPPrefix Masked(const IPPrefix& p) {
  IPPrefix out = p;
  out.addr.bytes = netaddr::MaskBytes(p.addr.bytes, p.bits);
  if (p.addr.is4) std::fill(out.addr.bytes.begin() + 4, out.addr.bytes.end(), 0);
  return out;
}

const std::vector<IPPrefix>& ReservedIPv4() {
  static const std::vector<IPPrefix> reserved = [] {
    std::vector<IPPrefix> out;
    for (const char* text : {"0.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16", "224.0.0.0/3"}) {
      out.push_back(*netaddr::ParseIPPrefix(text));
    }
    return out;
  }();
  return reserved;
}

// Code points that are neither letters nor digits: controls, blanks, punctuation and
// symbol blocks, surrogates, private use and non-characters.
bool NonASCIIAlnum(uint32_t r) {
  if (r < 0xC0) return r == 0xAA || r == 0xB2 || r == 0xB3 || r == 0xB5 || r == 0xB9 || r == 0xBA ||
                       (r >= 0xBC && r <= 0xBE);
  if (r == 0xD7 || r == 0xF7) return false;
  if (r >= 0x2000 && r <= 0x2BFF) return false;  // punctuation, symbols, arrows, shapes
  if (r >= 0x3000 && r <= 0x3003) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates, private use
  if (r >= 0xFE00 && r <= 0xFE0F) return false;  // variation selectors
  if (r >= 0xFF00 && r <= 0xFF0F) return false;  // full-width punctuation
  if (r >= 0xFFF0) return r > 0xFFFF && r < 0xF0000;
  return true;
}

// The ID becomes a file name in the default state path, so separators are kept out, and names such
// as ".." fail on their first character. "gw-1" passes and "-gw" does not.
bool IDValid(std::string_view id) {
  if (id.empty() || id.size() > 15 || !std::isalnum(static_cast<unsigned char>(id[0]))) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-';
  });
}

#ifdef _WIN32
constexpr char kSep = '\\';
bool IsAbsolute(std::string_view p) {
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' && p[2] == '\\';
}
size_t RootLength(std::string_view) { return 3; }
#else
constexpr char kSep = '/';
bool IsAbsolute(std::string_view p) { return !p.empty() && p[0] == '/'; }
size_t RootLength(std::string_view) { return 1; }
#endif

// Absolute and already clean: no empty, "." or ".." element, no trailing separator,
// and on Windows no forward slash.
bool CleanAbsolutePath(std::string_view p) {
  if (!IsAbsolute(p)) return false;
#ifdef _WIN32
  if (p.find('/') != std::string_view::npos) return false;
#endif
  const size_t root = RootLength(p);
  if (p.size() == root) return true;
  std::string_view rest = p.substr(root);
  size_t start = 0;
  // Using <= lets the loop see the empty element behind a trailing separator. For "/var/lib/" the
  // elements are "var", "lib" and "", and the last one refuses the path. Without a trailing
  // separator, start ends one past the size and the loop stops.
  while (start <= rest.size()) {
    size_t end = rest.find(kSep, start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view element = rest.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

// Slash-path cleaning of a URL path (always absolute here).
std::string CleanURLPath(std::string_view path) {
  // The path is rebuilt from its kept elements: empty and "." elements vanish, and ".." removes
  // the one before it or does nothing at the root. "/a//b/../c" becomes "/a/c", and a path with
  // nothing left becomes "/".
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (element == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!element.empty() && element != ".") {
      parts.push_back(element);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view part : parts) out.append("/").append(part);
  return out.empty() ? "/" : out;
}

bool LoopbackHost(std::string_view host) {
  if (EqualFold(host, "localhost")) return true;
  auto address = netaddr::ParseIPAddr(host);
  if (!address || !address->zone.empty()) return false;
  if (address->is4) return address->bytes[0] == 127;
  if (address->Is4In6()) return address->bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (address->bytes[i] != 0) return false;
  }
  return address->bytes[15] == 1;
}

// The host of an authority ("host", "host:port", "[v6]:port").
std::string_view AuthorityHost(std::string_view authority) {
  // "[::1]:8080" gives "::1". A missing "]" gives an empty host, which the caller refuses as
  // malformed.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    return close == std::string_view::npos ? std::string_view() : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

std::string LowerSchemeText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The limit of 128 counts bytes, not characters. Blanks at either end show up as a shorter trimmed
// length, and control characters are found by decoding each code point: below 0x20, and 0x7F to
// 0x9F.
bool AccountIDValid(std::string_view id) {
  if (id.empty() || id.size() > 128 || TrimSpace(id).size() != id.size()) return false;
  for (size_t i = 0; i < id.size();) {
    size_t len = 0;
    const int32_t r = DecodeUtf8Rune(id, i, &len);
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
    i += len == 0 ? 1 : len;
  }
  return true;
}

Error CheckProbes(const GatewayConfig& c) {
  for (const auto& [cidr, target] : c.HealthProbes) {
    // The key must equal a published CIDR as text; another spelling of the same range is not
    // matched.
    if (std::find(c.PublishedCIDRs.begin(), c.PublishedCIDRs.end(), cidr) == c.PublishedCIDRs.end()) {
      return Error::New("gateway.health_probes must reference a configured published CIDR");
    }
    if (auto probe = validateGatewayProbeTarget(cidr, target); !probe.ok()) return probe.error();
  }
  return {};
}

Error CheckGrantsInside(const GatewayConfig& c) {
  auto endpoints = gatewayServiceEndpoints(c.ServiceGrants);
  if (!endpoints.ok()) return endpoints.error();
  auto published = gatewayPrefixes(c.PublishedCIDRs);
  if (!published.ok()) return published.error();
  for (const GatewayServiceEndpoint& e : *endpoints) {
    const bool inside = std::any_of(published->begin(), published->end(),
                                    [&](const IPPrefix& p) { return gatewayPrefixContains(p, e.address); });
    if (!inside) return Errorf("gateway service address %s is outside published LAN prefixes", FormatIPAddr(e.address));
  }
  return {};
}

// Steps that apply to an enabled gateway only.
Error CheckEnabledSection(const GatewayConfig& c) {
  if (c.Mode == "routed" && c.ManageForwarding) {
    return Error::New("routed mode uses host-managed IP forwarding; set manage_forwarding=false");
  }
  if (c.Mode != "nat" && c.Mode != "routed" && !IsServiceMode(c.Mode)) {
    return Error::New("gateway.mode must be nat, routed, nat_services or paired_services");
  }
  if (!gatewayInterfaceNameValid(c.LANInterface)) {
    return Error::New("gateway.lan_interface is required and must be an interface name");
  }
  // The number of pairs is bounded before the loops below compare each published prefix with each
  // source. Eight of each make 64 pairs, the most that the message allows.
  if (c.PublishedCIDRs.empty() || c.AllowedSources.empty() ||
      c.PublishedCIDRs.size() * c.AllowedSources.size() > kGatewayMaxSourceDestinationPairs) {
    return Error::New("gateway requires published_cidrs and allowed_sources (at most 64 source/destination pairs)");
  }
  auto published = gatewayPrefixes(c.PublishedCIDRs);
  if (!published.ok()) return published.error();
  auto sources = gatewayPrefixes(c.AllowedSources);
  if (!sources.ok()) return sources.error();
  if (c.Mode == "nat" || c.Mode == "nat_services") {
    auto has6 = [](const std::vector<IPPrefix>& list) {
      return std::any_of(list.begin(), list.end(), [](const IPPrefix& p) { return !p.addr.is4; });
    };
    if (has6(*published) || has6(*sources)) return Error::New("IPv6 LAN publishing requires routed or paired_services mode");
  }
  for (const IPPrefix& lan : *published) {
    // Tracks whether some source has the same IP family as this LAN. A paired gateway relays
    // connections instead of forwarding packets, so it is exempt from this rule below.
    bool family = false;
    for (const IPPrefix& source : *sources) {
      if (gatewayPrefixesOverlap(source, lan)) {
        return Errorf("VPN source %s overlaps published LAN %s", gatewayPrefixText(source), gatewayPrefixText(lan));
      }
      family = family || source.addr.is4 == lan.addr.is4;
    }
    if (!family && c.Mode != "paired_services") {
      return Errorf("no permitted source family for published LAN %s", gatewayPrefixText(lan));
    }
  }
  return {};
}

}  // namespace

// For IPv4, the first octet must be 1 to 223. For IPv6 the masks accept fc00::/7 and 2000::/3:
// 0xFD & 0xFE is 0xFC, and 0x3F & 0xE0 is 0x20, while link-local 0xFE matches neither. Mapped and
// zoned addresses are refused.
bool gatewayServiceUnicast(const IPAddr& a) {
  if (a.is4) return IPv4GlobalUnicast(a) && a.bytes[0] >= 1 && a.bytes[0] <= 223;
  if (a.Is4In6() || !a.zone.empty()) return false;
  return (a.bytes[0] & 0xFE) == 0xFC || (a.bytes[0] & 0xE0) == 0x20;
}

bool gatewayPrefixContains(const IPPrefix& prefix, const IPAddr& address) {
  // Families must match first, because IPv4 bytes could equal the leading bytes of an unrelated
  // IPv6 address.
  if (prefix.addr.is4 != address.is4) return false;
  return netaddr::MaskBytes(address.bytes, prefix.bits) == netaddr::MaskBytes(prefix.addr.bytes, prefix.bits);
}

bool gatewayPrefixesOverlap(const IPPrefix& a, const IPPrefix& b) {
  if (a.addr.is4 != b.addr.is4) return false;
  const int bits = std::min(a.bits, b.bits);
  return netaddr::MaskBytes(a.addr.bytes, bits) == netaddr::MaskBytes(b.addr.bytes, bits);
}

std::string gatewayPrefixText(const IPPrefix& prefix) {
  return netaddr::FormatIPAddr(prefix.addr) + "/" + std::to_string(prefix.bits);
}

// Every entry must be canonical, unicast and disjoint from those before it, so a repeated entry
// fails as an overlap. Parsing stops at the first bad entry, and an empty list gives an empty
// result that callers must judge themselves.
Result<std::vector<IPPrefix>> gatewayPrefixes(const std::vector<std::string>& cidrs) {
  std::vector<IPPrefix> out;
  out.reserve(cidrs.size());
  for (const std::string& text : cidrs) {
    auto parsed = netaddr::ParseIPPrefix(text);
    bool canonical = parsed && parsed->bits != 0 && parsed->addr.zone.empty() &&
                     Masked(*parsed).addr.bytes == parsed->addr.bytes && gatewayServiceUnicast(parsed->addr);
    if (canonical && !parsed->addr.is4) {
      const bool unique_local = (parsed->addr.bytes[0] & 0xFE) == 0xFC;
      // The prefix must lie wholly within its block. fc00::/6 has an acceptable first address and
      // no host bits set, but it extends into ff00::/8 multicast, so it is refused.
      canonical = parsed->bits >= (unique_local ? 7 : 3);
    }
    if (!canonical) return Errorf("gateway requires canonical unicast CIDRs, got %q", text);
    if (parsed->addr.is4) {
      for (const IPPrefix& reserved : ReservedIPv4()) {
        if (gatewayPrefixesOverlap(*parsed, reserved)) {
          return Errorf("gateway CIDR %s overlaps reserved addresses", gatewayPrefixText(*parsed));
        }
      }
    }
    for (const IPPrefix& earlier : out) {
      if (gatewayPrefixesOverlap(*parsed, earlier)) {
        return Errorf("overlapping gateway CIDRs: %s and %s", gatewayPrefixText(*parsed), gatewayPrefixText(earlier));
      }
    }
    out.push_back(*parsed);
  }
  return out;
}

// Walks and counts code points, so the limit of 256 is in characters, not bytes. The first must be
// a letter or digit; later ones may also be blanks or the listed punctuation, so "Ethernet 2" and
// "eth0.5" pass and "-eth0" fails. The replacement character is refused.
bool gatewayInterfaceNameValid(std::string_view name) {
  size_t count = 0;
  for (size_t i = 0; i < name.size(); ++count) {
    size_t len = 0;
    const int32_t r = DecodeUtf8Rune(name, i, &len);
    if (r < 0 || len == 0 || r == 0xFFFD) return false;
    const bool alnum = r < 0x80 ? std::isalnum(r) != 0 : NonASCIIAlnum(static_cast<uint32_t>(r));
    const bool extra = r == '_' || r == '.' || r == ' ' || r == '(' || r == ')' || r == '{' || r == '}' || r == '-';
    if (!alnum && (count == 0 || !extra)) return false;
    i += len;
  }
  return count >= 1 && count <= 256;
}

std::string defaultGatewayStateFile(const std::string& id) {
  return PathToUtf8(PathFromUtf8(advancedDefaultStateDir("gateway")) / PathFromUtf8(id + ".json"));
}

// Order matters: the ID is filled in before the state file, whose name comes from it. An empty
// section gets the ID "default", the mode "nat" and a file named default.json.
GatewayConfig normalizedGatewayConfig(const GatewayConfig& section) {
  GatewayConfig out = section;  // value members: a deep copy
  if (out.ID.empty()) out.ID = "default";
  if (out.Mode.empty()) out.Mode = "nat";
  if (out.StateFile.empty()) out.StateFile = defaultGatewayStateFile(out.ID);
  return out;
}

// A mode, address lists or grants alone do not mark the section as configured.
bool gatewaySectionConfigured(const GatewayConfig& section) {
  return section.Enabled || !section.ID.empty() || !section.StateFile.empty();
}

// Stops at the first bad grant, and messages number grants from 1. Duplicates are found on parsed
// values, so two spellings of one IPv6 address collide, while tcp and udp on the same address and
// port are separate grants.
Result<std::vector<GatewayServiceEndpoint>> gatewayServiceEndpoints(const std::vector<GatewayServiceGrant>& grants) {
  if (grants.size() > kGatewayMaxServiceGrants) {
    return Errorf("gateway accepts at most %d service grants", kGatewayMaxServiceGrants);
  }
  std::vector<GatewayServiceEndpoint> out;
  std::set<std::tuple<std::array<uint8_t, 16>, bool, uint16_t, uint8_t>> seen;
  for (size_t i = 0; i < grants.size(); ++i) {
    const int number = static_cast<int>(i + 1);
    const GatewayServiceGrant& g = grants[i];
    auto address = netaddr::ParseIPAddr(g.Address);
    if (!address || !gatewayServiceUnicast(*address)) {
      return Errorf("gateway service grant %d requires one unicast IP address", number);
    }
    // The range is checked before narrowing to 16 bits; otherwise 65537 would become port 1.
    if (g.Port < 1 || g.Port > 65535) return Errorf("gateway service grant %d requires a port from 1 to 65535", number);
    uint8_t protocol = 0;
    // 6 and 17 are the IP protocol numbers of TCP and UDP. 0 is left for any other text, upper
    // case included.
    if (g.Protocol == "tcp") protocol = 6;
    if (g.Protocol == "udp") protocol = 17;
    if (protocol == 0) return Errorf("gateway service grant %d requires tcp or udp", number);
    GatewayServiceEndpoint e{*address, static_cast<uint16_t>(g.Port), protocol};
    if (!seen.insert({e.address.bytes, e.address.is4, e.port, e.protocol}).second) {
      return Errorf("gateway service grant %d duplicates an earlier grant", number);
    }
    out.push_back(std::move(e));
  }
  return out;
}

Error validateGatewayConfig(const GatewayConfig& section) {
  // Works on a normalised copy, so the caller's section is not filled in. Everything before the
  // Enabled test also applies to a disabled gateway, which must therefore keep its ID, state path,
  // control URL and grants valid. The interface, published ranges and sources are required only
  // once it is enabled.
  const GatewayConfig c = normalizedGatewayConfig(section);
  if (!c.ServiceGrants.empty() && !IsServiceMode(c.Mode)) {
    return Error::New("gateway.service_grants requires nat_services or paired_services mode");
  }
  if (Error err = validatePairing(c)) return err;
  if (!c.ControlURL.empty() && !gatewayReportEndpoint(c.ControlURL).ok()) {
    return Error::New("gateway.control_url must be a secure control API base URL");
  }
  if (c.Mode != "paired_services") {
    if (Error err = CheckProbes(c)) return err;
  }
  if (!IDValid(c.ID) || !CleanAbsolutePath(c.StateFile)) {
    return Error::New("gateway.id must be a short name and state_file must be a clean absolute path");
  }
  if (IsServiceMode(c.Mode) && !c.ServiceGrants.empty()) {
    if (Error err = CheckGrantsInside(c)) return err;
  }
  if (!c.Enabled) return {};
  return CheckEnabledSection(c);
}

// The section is checked first, and a valid but disabled one is refused here although
// validateGatewayConfig accepts it. The later steps can therefore rely on an enabled section with
// parsed, non-empty address lists.
Error validateGatewaySpec(const gatewaySpec& spec) {
  const GatewayConfig& c = spec.config;
  if (Error err = validateGatewayConfig(c)) return err;
  if (!c.Enabled) return Error::New("gateway is disabled");
  if (spec.platform != "linux" && spec.platform != "darwin" && spec.platform != "windows") {
    return Error::New("unsupported gateway platform");
  }
  // The paired gateway relays at the application layer through interface-bound sockets
  // and never forwards packets, so it runs on Linux as well.
  if (c.Mode == "nat_services" && spec.platform != "windows" && spec.platform != "darwin") {
    return Error::New("service-restricted gateways require macOS or Windows");
  }
  if (spec.platform == "windows" && (c.Mode == "nat" || c.Mode == "nat_services") && c.AllowedSources.size() != 1) {
    return Error::New("Windows WinNAT requires exactly one allowed_sources prefix");
  }
  if (!gatewayInterfaceNameValid(spec.tun) || spec.tun == c.LANInterface) {
    return Error::New("gateway requires distinct VPN and LAN interfaces");
  }
  // A colon is ruled out before parsing, so that IPv6 text, including a mapped IPv4 address, is
  // not taken as the IPv4 tunnel address.
  auto vpn = spec.vpn_ip.find(':') == std::string::npos ? netaddr::ParseIPAddr(spec.vpn_ip) : std::nullopt;
  if (!vpn || !IPv4GlobalUnicast(*vpn)) return Errorf("invalid negotiated gateway VPN IP %q", spec.vpn_ip);
  std::optional<IPAddr> vpn6;
  if (!spec.vpn_ipv6.empty()) {
    vpn6 = netaddr::ParseIPAddr(spec.vpn_ipv6);
    // Formatting the parsed address must give the same text back, so only the canonical spelling
    // passes.
    if (!vpn6 || vpn6->is4 || !gatewayServiceUnicast(*vpn6) || netaddr::FormatIPAddr(*vpn6) != spec.vpn_ipv6) {
      return Error::New("invalid negotiated gateway IPv6 address");
    }
  }
  auto published = gatewayPrefixes(c.PublishedCIDRs);
  auto sources = gatewayPrefixes(c.AllowedSources);
  if (!published.ok()) return published.error();
  if (!sources.ok()) return sources.error();
  // Without an IPv6 tunnel address, the first IPv6 range found in either list is refused.
  if (!vpn6) {
    for (const auto* list : {&*published, &*sources}) {
      for (const IPPrefix& p : *list) {
        if (!p.addr.is4) return Errorf("gateway IPv6 scope %s requires a negotiated IPv6 tunnel address", gatewayPrefixText(p));
      }
    }
  }
  for (const IPPrefix& p : *published) {
    if (gatewayPrefixContains(p, *vpn) || (vpn6 && gatewayPrefixContains(p, *vpn6))) {
      return Errorf("VPN IP overlaps published LAN %s", gatewayPrefixText(p));
    }
  }
  return {};
}

Result<std::pair<IPAddr, uint16_t>> validateGatewayProbeTarget(std::string_view cidr, std::string_view target) {
  const Error refused = Error::New("gateway health probe must be a literal unicast address and port within its published CIDR");
  // Going through the list parser with one entry holds this CIDR to the same rules as the
  // published ones.
  auto prefixes = gatewayPrefixes({std::string(cidr)});
  if (!prefixes.ok() || prefixes->size() != 1) return refused;
  auto split = netaddr::SplitHostPort(target);
  if (!split) return refused;
  auto address = netaddr::ParseIPAddr(split->host);
  std::optional<uint16_t> port = netaddr::ParsePort(split->port);
  if (!address || !port || *port == 0) return refused;
  if (!gatewayServiceUnicast(*address) || !gatewayPrefixContains((*prefixes)[0], *address)) return refused;
  // Joining the parsed parts must reproduce the input exactly, so an IPv6 address needs its
  // brackets and canonical spelling, and a port written "080" does not pass.
  if (netaddr::JoinHostPort(netaddr::FormatIPAddr(*address), *port) != target) return refused;
  return std::pair<IPAddr, uint16_t>{*address, *port};
}

// Builds the URL of one device endpoint below a control base URL. The text is split by hand: the
// scheme up to the first colon, the authority up to the next slash, then the path. A base path of
// "/base/" with the leaf "gateway-routes" gives "/base/api/v1/devices/gateway-routes".
Result<std::string> controlServiceEndpoint(std::string_view control_url, std::string_view leaf) {
  const Error malformed = Error::New("control-url must be an HTTP(S) base URL without user information, query or fragment");
  const size_t colon = control_url.find(':');
  if (colon == std::string_view::npos || colon == 0) return malformed;
  const std::string scheme = LowerSchemeText(control_url.substr(0, colon));
  if (!std::isalpha(static_cast<unsigned char>(scheme[0])) ||
      !std::all_of(scheme.begin(), scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    return malformed;
  }
  std::string_view rest = control_url.substr(colon + 1);
  // The leaf is appended to the path, so text after a "?" or "#" in the base would swallow it.
  if (rest.substr(0, 2) != "//" || rest.find_first_of("?#") != std::string_view::npos) return malformed;
  rest.remove_prefix(2);
  const size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return malformed;
  const std::string_view host = AuthorityHost(authority);
  if (host.empty()) return malformed;
  for (unsigned char c : control_url) {
    if (c < 0x21 || c == 0x7F) return malformed;
  }
  if (scheme == "http") {
    if (!LoopbackHost(host)) {
      return Error::New("unencrypted HTTP enrollment is allowed only for localhost or a literal loopback address");
    }
  } else if (scheme != "https") {
    return Error::New("control-url requires HTTPS (HTTP is allowed only on loopback)");
  }
  // Joining can leave doubled slashes, which CleanURLPath removes.
  const std::string joined = std::string(path.empty() ? "/" : path) + "/api/v1/devices/" + std::string(leaf);
  return scheme + "://" + std::string(authority) + CleanURLPath(joined);
}

Result<std::string> gatewayReportEndpoint(std::string_view control_url) {
  return controlServiceEndpoint(control_url, "gateway-routes");
}

Error validateGatewayIdentity(const Config* config) {
  if (config == nullptr) return Error::New("registered client configuration is required");
  // The username must be "device_" plus the 32 hex digits of the ID, 39 characters in all, which
  // ties the login to the same device. Upper-case hex is refused.
  const bool registered = config->DeviceID.size() == 32 && IsLowerHex(config->DeviceID) &&
                          AccountIDValid(config->AccountID) && config->Username == "device_" + config->DeviceID &&
                          !config->Password.empty();
  if (!registered) {
    return Error::New("gateway reports require a registered device ID, account ID and matching device credentials");
  }
  if (!config->VerifyCert) return Error::New("gateway reports require verify_cert=true");
  return {};
}

}  // namespace velora
