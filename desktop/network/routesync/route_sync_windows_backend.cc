/*
 * Builds the PowerShell scripts that list, add and remove routes on Windows, and turns the listing
 * output back into checked rows. The collecting statements and the parser form a pair: the script
 * emits seven named fields per route, and the parser refuses a field it does not know. A parsed
 * row then goes to the ownership check, which compares it with the journal record. A mutation
 * script repeats its own checks just before it acts, because the table can change after a listing
 * was taken.
 */
#include "desktop/network/routesync/route_sync_windows_backend.h"

#include <nlohmann/json.hpp>

#include "desktop/foundation/os/gateway_runner.h"
#include "desktop/network/physical/ip_text.h"
#include "desktop/network/routesync/route_sync_prefixes.h"
#include "internal/jsontext/json_int.h"
#include "internal/jsontext/json_text.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf8.h"

namespace velora {

std::string routeSyncWindowsCollectRoutes(const std::string& family, const std::vector<std::string>& stores) {
  // Starting from an empty array lets a listing without routes still print as an array.
  std::string script = "$rows=@();";
  for (const std::string& store : stores) {
    // Get-NetRoute raises an error when nothing matches, so that one error, known by its id and
    // category, counts as an empty store. Other errors are thrown again, or a failed query would
    // look like a store without routes. The casts give plain strings and numbers, the JSON types
    // the parser insists on. Family and store go in unquoted, so callers must pass fixed words.
    script += "try{$found=@(Get-NetRoute -AddressFamily " + family + " -PolicyStore " + store +
              " -ErrorAction Stop)}catch{if($_.FullyQualifiedErrorId -eq "
              "'CmdletizationQuery_NotFound_AddressFamily,Get-NetRoute' -and $_.CategoryInfo.Category -eq "
              "'ObjectNotFound'){$found=@()}else{throw}};"
              "foreach($r in $found){$rows+=[pscustomobject]@{Prefix=[string]$r.DestinationPrefix;"
              "Device=[string]$r.InterfaceAlias;IfIndex=[int]$r.InterfaceIndex;Gateway=[string]$r.NextHop;"
              "Metric=[uint32]$r.RouteMetric;Protocol=[string]$r.Protocol;Store='" +
              store + "'}};";
  }
  return script;
}

namespace {

// Prints the routes of `stores` of `family` as one JSON array. The array is the script's
// output (never written to the console directly), so the route worker can carry it.
std::string listingScript(const std::string& family, const std::vector<std::string>& stores) {
  // Passing the array with -InputObject keeps it whole. Sent through the pipeline, a single route
  // would come out as a bare object, which the parser refuses.
  return routeSyncWindowsCollectRoutes(family, stores) + "ConvertTo-Json -InputObject @($rows) -Depth 4 -Compress";
}

// Also returns true for bytes that do not decode as UTF-8. The count in runes is complete only
// when the result is false, since the loop stops at the first bad character.
bool hasControl(const std::string& s, size_t* runes) {
  *runes = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const int32_t r = DecodeUtf8Rune(s, i, &len);
    // Covers the control codes up to U+001F, then DEL and the second control block from U+007F to
    // U+009F.
    if (r < 0 || r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return true;
    ++*runes;
    i += len;
  }
  return false;
}

}  // namespace

// Every field has to match, because a route to the same prefix may belong to somebody else. The
// metric carries most of the proof, as it is derived from the owner. A copy in the persistent
// store is not counted as owned.
bool routeSyncWindowsOwnedRow(const routeSyncState& record, const routeSyncOSRoute& row) {
  if (!row.Exists || row.Device != record.TUN || row.Metric != record.Metric || row.Complex) return false;
  const bool v4 = row.Prefix.addr.is4;
  return row.IfIndex == record.IfIndex && row.Gateway == (v4 ? "0.0.0.0" : "::") && row.Protocol == "NetMgmt" &&
         row.Table == "ActiveStore";
}

bool routeSyncWindowsInventoryAlias(const std::string& alias) {
  size_t runes = 0;
  // hasControl must run before runes is read, and the order of the && terms ensures it. The limit
  // counts code points, not bytes: "以太网 2" is 5 code points in 11 bytes.
  return !alias.empty() && !hasControl(alias, &runes) && runes <= 256;
}

gatewayCommand routeSyncWindowsMutation(const routeSyncState& state, const std::string& prefix, bool remove) {
  // A colon occurs in IPv6 text only, so it settles the family and with it the on-link next hop.
  const bool v6 = prefix.find(':') != std::string::npos;
  const std::string family = v6 ? "IPv6" : "IPv4";
  const std::string hop = v6 ? "'::'" : "'0.0.0.0'";
  // The prefix and the adapter alias are the free text in the script, so both go through quoting;
  // the other inserted values are fixed words or numbers.
  const std::string p = powerShellQuote(prefix);
  const std::string index = std::to_string(state.IfIndex);
  const std::string metric = std::to_string(state.Metric);
  // Looks for the prefix in both stores and on all adapters, so that a route held elsewhere also
  // counts in the checks below. The error id for no match differs from the one in the listing,
  // whose query names no prefix.
  std::string script = "$routes=@();foreach($store in @('ActiveStore','PersistentStore')){try{$routes+=@(Get-NetRoute "
                       "-AddressFamily " + family + " -DestinationPrefix " + p +
                       " -PolicyStore $store -ErrorAction Stop)}catch{if($_.FullyQualifiedErrorId -eq "
                       "'CmdletizationQuery_NotFound,Get-NetRoute' -and $_.CategoryInfo.Category -eq "
                       "'ObjectNotFound'){}else{throw}}};";
  // An add requires that no route to the prefix exists, even one with identical fields. Out-Null
  // drops the object New-NetRoute returns, so success prints nothing.
  if (!remove) {
    script += "if($routes.Count -gt 0){throw 'Route appeared before creation; refusing to replace it'};"
              "New-NetRoute -AddressFamily " + family + " -DestinationPrefix " + p + " -InterfaceIndex " + index +
              " -NextHop " + hop + " -RouteMetric " + metric +
              " -Protocol NetMgmt -PolicyStore ActiveStore -Publish No -ErrorAction Stop|Out-Null";
  } else {
    // Removal needs exactly one match: none, or two on different adapters, stops the script before
    // anything is deleted. The alias is compared ordinally because -ne ignores case in PowerShell
    // and would take "vpn" for "VPN". Remove-NetRoute repeats the full identity instead of the
    // prefix alone, and -Confirm:$false avoids a prompt nobody could answer.
    script += "if($routes.Count -ne 1){throw 'Route ownership became ambiguous'};$r=$routes[0];"
              "if($r.InterfaceIndex -ne " + index + " -or -not [string]::Equals([string]$r.InterfaceAlias," +
              powerShellQuote(state.TUN) + ",[StringComparison]::Ordinal) -or [string]$r.NextHop -ne " + hop +
              " -or $r.RouteMetric -ne " + metric +
              " -or [string]$r.Protocol -ne 'NetMgmt'){throw 'Route ownership changed; refusing deletion'};"
              "Remove-NetRoute -AddressFamily " + family + " -DestinationPrefix " + p + " -InterfaceIndex " + index +
              " -NextHop " + hop + " -RouteMetric " + metric +
              " -Protocol NetMgmt -PolicyStore ActiveStore -Confirm:$false -ErrorAction Stop";
  }
  return gatewayPowerShell(script);
}

gatewayCommand routeSyncWindowsTwoStoreListing(bool ipv6) {
  return gatewayPowerShell(listingScript(ipv6 ? "IPv6" : "IPv4", {"ActiveStore", "PersistentStore"}));
}

gatewayCommand routeSyncWindowsPersistentListing() {
  return gatewayPowerShell(listingScript("IPv4", {"PersistentStore"}));
}

Result<std::vector<routeSyncOSRoute>> parseRouteSyncWindowsRoutes(const std::string& output) {
  std::string_view text = output;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const Error invalid = Error::New("invalid Windows route inventory");
  const nlohmann::json doc = jsontext::Parse(text, nullptr, false);
  // Parsing runs without exceptions, so malformed text arrives as a discarded value and takes the
  // same error as a wrong shape.
  if (doc.is_discarded() || !doc.is_array()) return invalid;
  std::vector<routeSyncOSRoute> rows;
  rows.reserve(doc.size());
  for (const auto& r : doc) {
    if (!r.is_object()) return invalid;
    std::string prefix, device, gateway, protocol, store;
    int64_t index = 0;
    int64_t metric = 0;
    // A missing string key or IfIndex leaves an empty string or 0, which the row check below
    // refuses.
    for (auto it = r.begin(); it != r.end(); ++it) {
      const std::string& k = it.key();
      const nlohmann::json& v = it.value();
      if (v.is_null()) return invalid;
      std::string* field = k == "Prefix" ? &prefix : k == "Device" ? &device : k == "Gateway" ? &gateway
                         : k == "Protocol" ? &protocol : k == "Store" ? &store : nullptr;
      if (field) {
        if (!v.is_string()) return invalid;
        *field = v.get<std::string>();
      } else if (k == "IfIndex" || k == "Metric") {
        std::optional<int64_t> n = jsontext::Int64(v);
        // This bound keeps the later cast to 32 bits exact. The row check is tighter, so 65536
        // passes here and fails there with the detailed message.
        if (!n || (k == "Metric" && (*n < 0 || *n > 0xFFFFFFFFll))) return invalid;
        (k == "IfIndex" ? index : metric) = *n;
      } else {
        return invalid;
      }
    }
    std::optional<netaddr::IPPrefix> p = netaddr::ParseIPPrefix(prefix);
    std::optional<IPAddr> hop = ParseIP(gateway);
    const bool ok = p && p->addr.zone.empty() && !p->addr.Is4In6() && routeSyncMasked(*p).addr.bytes == p->addr.bytes &&
                    hop && hop->zone.empty() && hop->is4 == p->addr.is4 && !hop->Is4In6() && index > 0 &&
                    metric <= 65535 && routeSyncWindowsInventoryAlias(device) &&
                    (store == "ActiveStore" || store == "PersistentStore") && !protocol.empty();
    // One bad row refuses the whole listing, since skipping it would hide a route from the caller.
    if (!ok) {
      return Errorf("invalid Windows IPv4 route row: prefix=%q interface=%q index=%d gateway=%q metric=%d protocol=%q store=%q",
                    prefix, device, index, gateway, metric, protocol, store);
    }
    routeSyncOSRoute row;
    row.Exists = true;
    row.Prefix = *p;
    row.Device = device;
    row.IfIndex = index;
    row.Gateway = FormatIP(*hop);
    row.Metric = static_cast<uint32_t>(metric);
    row.Protocol = protocol;
    row.Table = store;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace velora
