/*
 * Turns route operations into PowerShell scripts, hands them to the injected runner and reads the
 * listing back from JSON. Add and Delete validate the route, then send one script that checks the
 * adapter, queries the live table and only then writes, so a failed check throws before anything
 * changes. List sends a fixed script and passes its output to the parser, which accepts the whole
 * table or fails. The object's only state is the runner.
 */
#include "desktop/network/routes/powershell_route_backend.h"

#include <nlohmann/json.hpp>

#include "internal/jsontext/json_text.h"
#include "internal/runtime/format.h"
#include "desktop/foundation/os/gateway_runner.h"

namespace velora {
namespace {

// Runs a route query into `variable`, treating "not found" as an empty result.
std::string QueryInto(const std::string& variable, const std::string& query) {
  // `-ErrorAction Stop` makes query errors reach the `catch`; one whose id starts with
  // CmdletizationQuery_NotFound yields nothing and others are rethrown, so a failed query cannot
  // pass for an empty table. The outer `@(...)` keeps the variable an array, so `.Count` works for
  // zero, one or many rows.
  return variable + " = @(try { " + query +
         " -ErrorAction Stop } catch { if ([string]$_.FullyQualifiedErrorId -like 'CmdletizationQuery_NotFound*') "
         "{ } else { throw } })\n";
}

std::string SamePrefixQuery(const windowsOwnedRoute& route) {
  // The prefix is dereferenced unchecked, so the route must have passed `validate`, which proves
  // that it can be formed.
  return Sprintf("Get-NetRoute -AddressFamily IPv4 -PolicyStore ActiveStore -DestinationPrefix %s -InterfaceIndex %d",
                 powerShellQuote(*windowsRoutePrefix(route.Spec)), route.Spec.InterfaceIndex);
}

}  // namespace

std::string windowsRouteAdapterCheck(const windowsOwnedRoute& route) {
  // The system's GUID is stripped of braces and lower-cased to the form
  // `normalizeWindowsInterfaceGUID` gives, so `route.InterfaceGUID` must already be in that form.
  // Comparing it guards against an interface index that now belongs to another adapter.
  return Sprintf(
      "$adapter = @(Get-NetAdapter -IncludeHidden | Where-Object { [int]$_.ifIndex -eq %d })\n"
      "if ($adapter.Count -ne 1 -or ([string]$adapter[0].InterfaceGuid).Trim('{}').ToLowerInvariant() -ne %s) "
      "{ throw 'Windows route adapter identity changed' }\n",
      route.Spec.InterfaceIndex, powerShellQuote(route.InterfaceGUID));
}

std::string windowsRouteExactQuery(const windowsOwnedRoute& route) {
  // The cmdlet narrows by prefix and interface; next hop, metric and protocol are filtered
  // afterwards. `$candidates` therefore also holds same-key rows that are not the owned one.
  return QueryInto("$candidates", SamePrefixQuery(route)) +
         Sprintf("$exact = @($candidates | Where-Object { [string]$_.NextHop -eq %s -and [int]$_.RouteMetric -eq %d "
                 "-and [string]$_.Protocol -eq 'NetMgmt' })\n",
                 powerShellQuote(route.Spec.Gateway), route.Spec.Metric);
}

Error windowsPowerShellRouteBackend::Add(const windowsOwnedRoute& route) {
  // Must come first: the script building below relies on a prefix that can be formed.
  if (Error err = route.validate()) return err;
  const std::string script =
      windowsRouteAdapterCheck(route) + QueryInto("$existing", SamePrefixQuery(route)) +
      "if ($existing.Count -gt 0) { throw 'Windows route appeared after ownership preflight' }\n" +
      Sprintf("New-NetRoute -AddressFamily IPv4 -PolicyStore ActiveStore -DestinationPrefix %s -InterfaceIndex %d "
              "-NextHop %s -RouteMetric %d -Protocol NetMgmt -ErrorAction Stop | Out-Null\n",
              powerShellQuote(*windowsRoutePrefix(route.Spec)), route.Spec.InterfaceIndex,
              powerShellQuote(route.Spec.Gateway), route.Spec.Metric);
  // Success depends on the runner alone; the output text is dropped.
  auto out = run_(script);
  return out.ok() ? Error() : out.error();
}

Error windowsPowerShellRouteBackend::Delete(const windowsOwnedRoute& route) {
  if (Error err = route.validate()) return err;
  // The row object that was matched is itself piped to the removal, so a same-key route with
  // another gateway or metric is not touched.
  const std::string script =
      windowsRouteAdapterCheck(route) + windowsRouteExactQuery(route) +
      "if ($exact.Count -ne 1) { throw 'Windows owned route changed before deletion' }\n"
      "$exact[0] | Remove-NetRoute -Confirm:$false -ErrorAction Stop\n";
  auto out = run_(script);
  return out.ok() ? Error() : out.error();
}

Result<std::vector<windowsOwnedRoute>> windowsPowerShellRouteBackend::List() {
  // Adapters are read first so that each route can look up its GUID by index; an index without an
  // adapter gets an empty one. `-InputObject` hands over the array as a whole, where piping would
  // unroll it and print a single row without brackets.
  static const std::string kScript =
      "$guids = @{}\n"
      "Get-NetAdapter -IncludeHidden | ForEach-Object { $guids[[int]$_.ifIndex] = [string]$_.InterfaceGuid }\n" +
      QueryInto("$routes", "Get-NetRoute -AddressFamily IPv4 -PolicyStore ActiveStore") +
      "$rows = @($routes | ForEach-Object { [pscustomobject]@{ Prefix = [string]$_.DestinationPrefix; "
      "Gateway = [string]$_.NextHop; InterfaceIndex = [int]$_.InterfaceIndex; Metric = [int]$_.RouteMetric; "
      "InterfaceGUID = $(if ($guids.ContainsKey([int]$_.InterfaceIndex)) { $guids[[int]$_.InterfaceIndex] } else { '' }); "
      "Protocol = [string]$_.Protocol } })\n"
      "ConvertTo-Json -InputObject $rows -Depth 4 -Compress\n";
  auto out = run_(kScript);
  if (!out.ok()) return out.error();
  return ParseRouteTable(*out);
}

Result<std::vector<windowsOwnedRoute>> windowsPowerShellRouteBackend::ParseRouteTable(std::string_view output) {
  using Json = nlohmann::json;
  // With exceptions off, bad input gives a discarded value, tested next.
  Json doc = jsontext::Parse(output, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Errorf("parse Windows route table: %w", Error::New("invalid JSON"));
  if (doc.is_object()) doc = Json::array({doc});  // a single record may print unwrapped
  if (!doc.is_array()) return Errorf("parse Windows route table: %w", Error::New("not an array of routes"));
  std::vector<windowsOwnedRoute> rows;
  for (const Json& rec : doc) {
    // A missing key, a non-string value or a record that is not an object reads as empty text.
    auto text = [&](const char* key) -> std::string {
      auto it = rec.is_object() ? rec.find(key) : rec.end();
      return it != rec.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    // Fractions, strings and values outside 32 bits count as missing. 4294967296, for instance, is
    // refused rather than cut down to 0.
    auto number = [&](const char* key) -> std::optional<int> {
      auto it = rec.is_object() ? rec.find(key) : rec.end();
      if (it == rec.end() || !it->is_number_integer()) return std::nullopt;
      const int64_t v = it->get<int64_t>();
      if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
      return static_cast<int>(v);
    };
    const auto index = number("InterfaceIndex");
    const auto metric = number("Metric");
    if (!index || !metric) return Errorf("parse Windows route table: %w", Error::New("route record without numbers"));
    // One record that cannot be converted fails the whole table, which keeps List's promise of no
    // partial inventory.
    auto spec = newWindowsRouteSpec(text("Prefix"), text("Gateway"), *index, *metric);
    if (!spec.ok()) return spec.error();
    // The records carry no store; the listing query asks for ActiveStore alone, so it is filled in
    // here. Protocol stays as reported, since foreign rows belong in the inventory too.
    rows.push_back({*spec, normalizeWindowsInterfaceGUID(text("InterfaceGUID")), text("Protocol"),
                    std::string(kOwnedRoutePolicyStore)});
  }
  return rows;
}

}  // namespace velora
