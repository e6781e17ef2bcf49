/*
 * Turns the Windows identity record into JSON text for the journal and back, checks it against the
 * rest of the journal, and derives return-route values from it. Decoding tests only shape and
 * types; validateWindowsGatewayState tests what the values mean, so a decoded record may still be
 * inconsistent. The text in windows_json is the stored form, and readers parse it again through
 * windowsGatewayRecord. windowsGatewayRouteState does not validate the record it reads.
 */
#include "desktop/network/gateway/gateway_windows_state.h"

#include <nlohmann/json.hpp>
#include <set>

#include "internal/netaddr/ip_address.h"
#include "internal/jsontext/json_dump.h"
#include "internal/jsontext/json_int.h"
#include "internal/jsontext/json_text.h"

namespace velora {
namespace {

const Error kDecode = Error::New("invalid Windows gateway identity record");

bool TextMember(const nlohmann::json& v, std::string* out) {
  if (!v.is_string()) return false;
  *out = v.get<std::string>();
  return true;
}

// An unknown key leaves ok false and refuses the whole object. A missing key keeps its default, so
// an absent index stays 0, which the validator refuses.
std::optional<windowsGatewayInterface> DecodeInterface(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  windowsGatewayInterface i;
  for (const auto& [key, value] : j.items()) {
    bool ok = false;
    if (key == "name") ok = TextMember(value, &i.name);
    else if (key == "before") ok = TextMember(value, &i.before);
    else if (key == "phase") ok = TextMember(value, &i.phase);
    else if (key == "index") {
      // The integer test comes first, so 7.0 is refused instead of being converted to 7.
      std::optional<int64_t> n = value.is_number_integer() ? jsontext::Int64(value) : std::nullopt;
      ok = n.has_value();
      if (ok) i.index = *n;
    }
    if (!ok) return std::nullopt;
  }
  return i;
}

// A global unicast IPv4 address (private ranges included).
bool GlobalUnicast4(const netaddr::IPAddr& a) {
  const auto& b = a.bytes;
  if (!a.is4 || a.IsUnspecified() || a.IsMulticast() || b[0] == 127 || (b[0] == 169 && b[1] == 254)) return false;
  return !(b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);
}

// A character that is not a hex digit counts as 0, so the route metric can be computed for any
// owner text.
int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace

Result<windowsGatewayState> decodeWindowsGatewayState(std::string_view json) {
  const nlohmann::json doc = jsontext::Parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return kDecode;
  windowsGatewayState record;
  for (const auto& [key, value] : doc.items()) {
    bool ok = false;
    if (key == "boot_id") ok = TextMember(value, &record.boot_id);
    else if (key == "external_prefix") ok = TextMember(value, &record.external_prefix);
    else if (key == "nat_mode") ok = TextMember(value, &record.nat_mode);
    else if (key == "interfaces" && value.is_array()) {
      // Set before the loop so that an empty array decodes; the validator is what demands two
      // entries.
      ok = true;
      for (const auto& entry : value) {
        std::optional<windowsGatewayInterface> i = DecodeInterface(entry);
        if (!i) return kDecode;
        record.interfaces.push_back(std::move(*i));
      }
    }
    if (!ok) return kDecode;
  }
  return record;
}

std::string encodeWindowsGatewayState(const windowsGatewayState& record) {
  // ordered_json keeps insertion order, where the plain json type would sort the keys.
  nlohmann::ordered_json doc;
  doc["boot_id"] = record.boot_id;
  doc["external_prefix"] = record.external_prefix;
  if (!record.nat_mode.empty()) doc["nat_mode"] = record.nat_mode;
  doc["interfaces"] = nlohmann::ordered_json::array();
  for (const windowsGatewayInterface& i : record.interfaces) {
    nlohmann::ordered_json entry;
    entry["name"] = i.name;
    entry["index"] = i.index;
    entry["before"] = i.before;
    if (!i.phase.empty()) entry["phase"] = i.phase;
    doc["interfaces"].push_back(std::move(entry));
  }
  return jsontext::Dump(doc);
}

Result<windowsGatewayState> windowsGatewayRecord(const gatewayState& journal) {
  if (journal.windows_json.empty()) return Error::New("invalid Windows gateway journal identity");
  return decodeWindowsGatewayState(journal.windows_json);
}

void setWindowsGatewayRecord(gatewayState* journal, const windowsGatewayState& record) {
  journal->windows_json = encodeWindowsGatewayState(record);
}

bool windowsRouteOnly(const gatewayState& journal, const windowsGatewayState& record) {
  const std::string& mode = journal.spec.config.Mode;
  return record.nat_mode == kWindowsNATRoutesOnly && (mode == "routed" || mode == "paired_services");
}

Error validateWindowsGatewayState(const gatewayState& journal) {
  const Error identity = Error::New("invalid Windows gateway journal identity");
  Result<windowsGatewayState> decoded = windowsGatewayRecord(journal);
  if (!decoded.ok()) return identity;
  const windowsGatewayState& w = *decoded;
  // Exactly two entries here make the [0] and [1] accesses at the end valid.
  if (w.boot_id.empty() || w.boot_id.size() > 128 || w.interfaces.size() != 2) return identity;
  const bool route_only = windowsRouteOnly(journal, w);
  if (route_only && !w.external_prefix.empty()) return Error::New("route-only gateway cannot own NAT");
  if (!route_only) {
    std::optional<netaddr::IPPrefix> p = netaddr::ParseIPPrefix(w.external_prefix);
    if (!p || !p->addr.is4 || p->bits != 32 || !GlobalUnicast4(p->addr)) {
      return Error::New("invalid Windows gateway external address");
    }
  }
  // Version 1 must leave the NAT mode empty; version 2 must name one, and "routes-only" counts
  // just when windowsRouteOnly accepted the journal's mode too.
  const bool mode_ok = journal.version == 1   ? w.nat_mode.empty()
                       : journal.version == 2 ? (w.nat_mode == kWindowsNATInternalOnly || route_only)
                                              : false;
  if (!mode_ok) return Error::New("invalid Windows gateway NAT mode");
  const Error snapshot = Error::New("invalid Windows gateway forwarding snapshot");
  std::set<std::string> names;
  for (const windowsGatewayInterface& i : w.interfaces) {
    const bool before_ok = route_only ? (i.before.empty() && i.phase.empty())
                                      : (i.before == "Enabled" || i.before == "Disabled");
    // insert reports false on a repeated name. With two entries and only two names allowed by the
    // next test, the tunnel and the LAN interface must each appear once, in either order.
    if (!routeSyncInterfaceName(i.name) || i.index <= 0 || !before_ok || !names.insert(i.name).second) return snapshot;
    if (i.name != journal.spec.tun && i.name != journal.spec.config.LANInterface) return snapshot;
    if (!i.phase.empty()) {
      if (i.phase != "pending" && i.phase != "changed" && i.phase != "restored") {
        return Error::New("invalid Windows forwarding phase");
      }
      // A phase marks forwarding the gateway itself changed, so an interface that was already
      // Enabled may not carry one.
      if (i.before != "Disabled") return Error::New("cannot own preexisting forwarding");
    }
  }
  if (w.interfaces[0].index == w.interfaces[1].index) return Error::New("Windows gateway interfaces must differ");
  return {};
}

// Owner "0a1b..." gives bytes 0x0a and 0x1b: 0x8000 | 0x280 | 0x1b = 0x829b, or 33435. An owner
// under four characters gets the bare 0x8000. The second byte loses its top two bits, so different
// owners can share a metric.
uint32_t windowsGatewayRouteMetric(const std::string& owner) {
  if (owner.size() < 4) return 0x8000;
  const uint32_t first = static_cast<uint32_t>(HexNibble(owner[0]) << 4 | HexNibble(owner[1]));
  const uint32_t second = static_cast<uint32_t>(HexNibble(owner[2]) << 4 | HexNibble(owner[3]));
  return 0x8000 | (first << 6) | (second & 0x3F);
}

// An absent or unreadable record raises no error: IfIndex keeps its default and the other fields
// are still filled from the journal.
routeSyncState windowsGatewayRouteState(const gatewayState& journal) {
  routeSyncState s;
  s.Platform = "windows";
  s.TUN = journal.spec.tun;
  Result<windowsGatewayState> record = windowsGatewayRecord(journal);
  if (record.ok()) {
    for (const windowsGatewayInterface& i : record->interfaces) {
      if (i.name == journal.spec.tun) {
        s.IfIndex = i.index;
        break;
      }
    }
  }
  s.VPNIP = journal.spec.vpn_ip;
  s.VPNIPv6 = journal.spec.vpn_ipv6;
  s.Metric = windowsGatewayRouteMetric(journal.owner);
  return s;
}

std::string windowsGatewayNATName(const std::string& owner) { return "SSTPG_" + owner; }

// With an empty nat_mode, as in version 1, this is the recorded LAN address.
std::string windowsExpectedExternalPrefix(const windowsGatewayState& record) {
  return record.nat_mode == kWindowsNATInternalOnly ? std::string() : record.external_prefix;
}

}  // namespace velora
