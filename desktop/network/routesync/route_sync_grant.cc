/*
 * Turns a response body into a route grant in two stages: decodeEnvelope reads the JSON and judges
 * only its shape and types, then decodeRouteSyncGrant judges the values. Absent or null grant
 * members keep their defaults for the second stage to judge. The lease is checked first, then each
 * route on its own, then all prefixes as one set, and the first failure decides which error is
 * returned.
 */
#include "desktop/network/routesync/route_sync_grant.h"

#include <nlohmann/json.hpp>
#include <set>

#include "desktop/network/physical/ip_text.h"
#include "desktop/network/routesync/route_sync_prefixes.h"
#include "internal/jsontext/json_int.h"
#include "internal/jsontext/json_text.h"
#include "internal/runtime/utf8.h"

namespace velora {

namespace {

const Error kErrEnvelope = Error::New("invalid route sync response envelope");
const Error kErrLease = Error::New("route sync grant does not match the current device or lease contract");
const Error kErrRouteIdentity = Error::New("route sync contains an invalid or duplicate route identity");
const Error kErrPrefix = Error::New("route sync contains an invalid IP prefix");
const Error kErrCapture = Error::New("route sync would capture a protected VPN or control endpoint");
const Error kErrOverlap = Error::New("route sync contains duplicate or overlapping prefixes");

// Reads an optional member of the expected type; false when present with another type.
bool text(const nlohmann::json& object, const char* key, std::string* out) {
  auto it = object.find(key);
  // An absent or null member leaves *out untouched, so the target must already hold its default.
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Follows the same rule as text() for absent and null members; a quoted number such as "15" is a
// type error and is not converted.
bool integer(const nlohmann::json& object, const char* key, int64_t* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  std::optional<int64_t> v = jsontext::Int64(*it);
  if (!v) return false;
  *out = *v;
  return true;
}

// A control character is U+0000-U+001F or U+007F-U+009F; invalid UTF-8 is not one.
bool hasControl(const std::string& s) {
  // Steps by whole code points, because a bytewise test would misfire: the byte 0x85 is a control
  // as C2 85 (U+0085) but part of a letter as C3 85 (U+00C5).
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const int32_t r = DecodeUtf8Rune(s, i, &len);
    if (r >= 0 && (r <= 0x1F || (r >= 0x7F && r <= 0x9F))) return true;
    i += len;
  }
  return false;
}

// Missing data or routes still return true with routes_present false, so the caller reports a
// lease mismatch and not a broken envelope. On false the grant may be partly filled and must be
// dropped.
bool decodeEnvelope(const std::string& body, routeSyncGrant* grant, bool* routes_present) {
  const nlohmann::json doc = jsontext::Parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto success = doc.find("success");
  if (success == doc.end() || !success->is_boolean() || !success->get<bool>()) return false;
  std::string error;
  if (!text(doc, "error", &error) || !error.empty()) return false;
  auto data = doc.find("data");
  if (data == doc.end() || data->is_null()) return true;
  if (!data->is_object()) return false;
  if (!text(*data, "account_id", &grant->AccountID) || !text(*data, "device_id", &grant->DeviceID) ||
      !text(*data, "assigned_ip", &grant->AssignedIP) || !text(*data, "config_version", &grant->ConfigVersion) ||
      !integer(*data, "poll_interval_seconds", &grant->PollIntervalSeconds) ||
      !integer(*data, "valid_for_seconds", &grant->ValidForSeconds)) {
    return false;
  }
  auto routes = data->find("routes");
  if (routes == data->end() || routes->is_null()) return true;
  if (!routes->is_array()) return false;
  *routes_present = true;
  // The cap keeps a huge array from forcing an equally huge reservation up front; one above the
  // limit is enough to exceed it.
  grant->Routes.reserve(std::min<size_t>(routes->size(), kRouteSyncMaxRoutes + 1));
  for (const auto& r : *routes) {
    routeSyncRoute route;
    // A null entry becomes an empty route, which keeps its place in the count and later fails the
    // identity check on its empty ID.
    if (r.is_null()) {
      grant->Routes.push_back(route);
      continue;
    }
    if (!r.is_object() || !text(r, "id", &route.ID) || !text(r, "kind", &route.Kind) ||
        !text(r, "account_id", &route.AccountID) || !text(r, "cidr", &route.CIDR) ||
        !integer(r, "revision", &route.Revision)) {
      return false;
    }
    grant->Routes.push_back(std::move(route));
  }
  return true;
}

bool lowerHex32Bytes(const std::string& s) {
  // Two digits per byte give 64 characters; refusing upper case leaves one spelling per value.
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<routeSyncGrant> decodeRouteSyncGrant(const std::string& body, const routeSyncGrantExpectation& expect,
                                            const std::vector<netaddr::IPAddr>& protected_addrs) {
  routeSyncGrant grant;
  bool routes_present = false;
  if (!decodeEnvelope(body, &grant, &routes_present)) return kErrEnvelope;

  std::optional<IPAddr> assigned = ParseIP(grant.AssignedIP);
  const bool lease = lowerHex32Bytes(grant.ConfigVersion) && grant.AccountID == expect.AccountID &&
                     grant.DeviceID == expect.DeviceID && assigned && assigned->is4 &&
                     FormatIP(*assigned) == grant.AssignedIP && grant.AssignedIP == expect.LocalIPv4 &&
                     grant.PollIntervalSeconds == kRouteSyncPollIntervalSeconds && grant.ValidForSeconds >= 1 &&
                     grant.ValidForSeconds <= kRouteSyncMaxValidSeconds && routes_present &&
                     grant.Routes.size() <= kRouteSyncMaxRoutes;
  if (!lease) return kErrLease;

  std::set<std::string> seen;
  std::vector<std::string> cidrs;
  cidrs.reserve(grant.Routes.size());
  for (const routeSyncRoute& r : grant.Routes) {
    // The size limits count bytes, not characters. A route may name another account than the
    // grant's.
    const bool identity = !r.ID.empty() && r.ID.size() <= 256 && !hasControl(r.ID) && !seen.count(r.ID) &&
                          !r.AccountID.empty() && r.AccountID.size() <= 128 && !hasControl(r.AccountID) &&
                          r.Revision >= 1 && (r.Kind == "vpn" || r.Kind == "lan");
    if (!identity) return kErrRouteIdentity;
    seen.insert(r.ID);
    Result<std::vector<routeSyncPrefix>> one = routeSyncPrefixes({r.CIDR});
    if (!one.ok()) return kErrPrefix;
    const routeSyncPrefix& p = (*one)[0];
    // The ID is fixed by family and account: for a1, an IPv4 prefix needs "vpn:a1" and an IPv6
    // prefix "vpn6:a1". As IDs are unique, an account gets at most one VPN route per family.
    if (r.Kind == "vpn" && r.ID != (p.is4() ? "vpn:" : "vpn6:") + r.AccountID) {
      return Error::New("invalid VPN route identity");
    }
    if (r.Kind == "lan" && r.ID.rfind("lan:", 0) != 0) return Error::New("invalid LAN route identity");
    for (const IPAddr& a : protected_addrs) {
      if (routeSyncContains(p.prefix, a)) return kErrCapture;
    }
    cidrs.push_back(r.CIDR);
  }
  // Each prefix has already passed alone, so a failure here comes from the set as a whole.
  if (!routeSyncPrefixes(cidrs).ok()) return kErrOverlap;
  return grant;
}

}  // namespace velora
