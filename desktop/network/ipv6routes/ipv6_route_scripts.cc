/*
 * Turns prefix lists into PowerShell commands, and the JSON that the inventory commands print into
 * route and address rows. Both readers pass the text through InventoryRows, which bounds it and
 * checks its shape, then pick fields by the names the scripts assign, so a field renamed in a
 * script must be renamed in its reader too. Prefixes and gateways that parse are rewritten to one
 * spelling, which lets rows be compared as text. A row that cannot be read fails the whole
 * inventory, so callers get no partial list.
 */
#include "desktop/network/ipv6routes/ipv6_route_scripts.h"

#include <nlohmann/json.hpp>

#include "desktop/foundation/os/gateway_runner.h"
#include "internal/netaddr/ip_address.h"
#include "internal/jsontext/json_int.h"
#include "internal/jsontext/json_text.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"

namespace velora {
namespace {

constexpr size_t kInventoryLimit = 16u << 20;
constexpr size_t kInventoryMaxRows = 200000;

// The canonical text of a prefix as the route code compares it.
std::string Canonical(const std::string& text) {
  // Host bits are not masked here, and text that does not parse, the empty string included, comes
  // back unchanged instead of failing the row.
  auto prefix = netaddr::ParseIPPrefix(text);
  if (!prefix) return text;
  return netaddr::FormatIPAddr(prefix->addr) + "/" + std::to_string(prefix->bits);
}

// The inventory's JSON as a list (PowerShell prints a one-element list bare); `what`
// names the inventory in errors.
Result<nlohmann::json> InventoryRows(const std::string& output, const std::string& what) {
  auto fail = [&](const std::string& why) { return Errorf("parse %s: %w", what, Error::New(why)); };
  const std::string text = TrimmedString(output);
  // The limit of 16u << 20, or 16777216 bytes, applies before parsing, so oversized output never
  // becomes a JSON tree.
  if (text.size() > kInventoryLimit) return fail("output too large");
  nlohmann::json value = jsontext::Parse(text, nullptr, false);
  if (value.is_discarded()) return fail("not JSON");
  // A bare {"Prefix":"::/1"} becomes [{"Prefix":"::/1"}], so the checks and loops below deal with
  // lists alone.
  if (value.is_object()) value = nlohmann::json::array({value});
  if (!value.is_array()) return fail("not a list");
  if (value.size() > kInventoryMaxRows) return fail("too many rows");
  // The readers look fields up by key, which needs objects; on a number or string, find would
  // report the key as missing and IntField would read 0.
  for (const nlohmann::json& item : value) {
    if (!item.is_object()) return fail("a row is not an object");
  }
  return value;
}

// An integer field of an inventory row; a missing one reads as 0.
Result<int64_t> IntField(const nlohmann::json& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end()) return int64_t{0};
  if (auto v = jsontext::Int64(*it)) return *v;
  return Errorf("%s is not an integer", key);
}

std::string Gateway(const std::string& text) {
  auto addr = netaddr::ParseIPAddr(text);
  return addr ? netaddr::FormatIPAddr(*addr) : text;
}

}  // namespace

// An empty batch yields @() and the loop does nothing. With -ErrorAction Stop the first failing
// route ends the script, so routes added earlier in the batch stay in place. The next hop '::'
// makes the routes on-link.
std::string windowsIPv6RouteAddScript(const std::vector<std::string>& prefixes, int64_t ifIndex, int metric) {
  std::string list;
  for (const std::string& p : prefixes) list += (list.empty() ? "" : ",") + powerShellQuote(p);
  return Sprintf(
      "foreach($p in @(%s)){ New-NetRoute -DestinationPrefix $p -AddressFamily IPv6 -InterfaceIndex %d -NextHop '::' "
      "-RouteMetric %d -Protocol NetMgmt -PolicyStore ActiveStore -Publish No -ErrorAction Stop | Out-Null }",
      list, ifIndex, metric);
}

// Each row carries the store it was read from, so a route present in both stores gives two rows
// that differ in Store. Passing the array through -InputObject, not the pipeline, lets an empty
// result print as [].
std::string windowsIPv6RouteInventoryScript() {
  return "$rows = @(); foreach ($store in @('ActiveStore','PersistentStore')) { $rows += @(Get-NetRoute "
         "-AddressFamily IPv6 -PolicyStore $store -ErrorAction SilentlyContinue | ForEach-Object { [PSCustomObject]@{ "
         "Prefix = [string]$_.DestinationPrefix; Device = [string]$_.InterfaceAlias; IfIndex = [int64]$_.InterfaceIndex; "
         "Gateway = [string]$_.NextHop; Metric = [int64]$_.RouteMetric; Protocol = [string]$_.Protocol; Store = $store "
         "} }) }; ConvertTo-Json -Compress -Depth 3 -InputObject @($rows)";
}

// The zone is cut before the length is appended: fe80::1%12 with length 64 becomes fe80::1/64.
std::string windowsIPv6AddressInventoryScript() {
  return "ConvertTo-Json -Compress -InputObject @(Get-NetIPAddress -AddressFamily IPv6 -PolicyStore ActiveStore "
         "-ErrorAction Stop | ForEach-Object { [PSCustomObject]@{ IfIndex = [int64]$_.InterfaceIndex; Prefix = "
         "([string]$_.IPAddress).Split('%')[0] + '/' + [string]$_.PrefixLength } })";
}

Result<std::vector<ipv6InterfaceAddress>> parseWindowsIPv6AddressInventory(const std::string& output) {
  auto fail = [](const std::string& why) { return Errorf("parse IPv6 address inventory: %w", Error::New(why)); };
  auto rows = InventoryRows(output, "IPv6 address inventory");
  if (!rows.ok()) return rows.error();
  std::vector<ipv6InterfaceAddress> out;
  // item.value falls back to "" when a key is missing but throws when the value is not a string;
  // the catch turns that into an ordinary error.
  try {
    for (const nlohmann::json& item : *rows) {
      auto index = IntField(item, "IfIndex");
      if (!index.ok()) return fail(index.error().message());
      out.push_back({*index, Canonical(item.value("Prefix", ""))});
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return out;
}

Result<std::vector<ipv6OSRoute>> parseWindowsIPv6RouteInventory(const std::string& output) {
  auto fail = [](const std::string& why) { return Errorf("parse IPv6 route inventory: %w", Error::New(why)); };
  auto items = InventoryRows(output, "IPv6 route inventory");
  if (!items.ok()) return items.error();
  std::vector<ipv6OSRoute> rows;
  try {
    for (const nlohmann::json& item : *items) {
      ipv6OSRoute row;
      row.Prefix = Canonical(item.value("Prefix", ""));
      row.Device = item.value("Device", "");
      auto index = IntField(item, "IfIndex");
      if (!index.ok()) return fail(index.error().message());
      row.IfIndex = *index;
      row.Gateway = Gateway(item.value("Gateway", ""));
      auto metric = IntField(item, "Metric");
      if (!metric.ok()) return fail(metric.error().message());
      // The check must come before the cast to 32 bits, where 4294967296 would wrap to 0 and look
      // like the best metric.
      if (*metric < 0 || *metric > 0xffffffffLL) return fail("metric out of range");
      row.Metric = static_cast<uint32_t>(*metric);
      row.Protocol = item.value("Protocol", "");
      row.Table = item.value("Store", "");
      rows.push_back(std::move(row));
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return rows;
}

}  // namespace velora
