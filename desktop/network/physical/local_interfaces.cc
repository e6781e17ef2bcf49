/*
 * Builds LocalInterface rows from two kinds of input: JSON text printed by a PowerShell query, and
 * a native inventory checked against a live reader. Both paths bring addresses to IPv4 with
 * ParseIPv4Like, print them with FormatIP and derive the network with IPv4NetworkOf, so their rows
 * compare equal for equal data. The JSON path drops records without a usable address, whereas the
 * snapshot path fails as a whole on a mismatch. isValidLocalInterface is a separate filter that
 * neither path applies, so callers run it on the rows themselves.
 */
#include "desktop/network/physical/local_interfaces.h"

#include <algorithm>
#include <cctype>
#include <map>

#include <nlohmann/json.hpp>

#include "desktop/network/physical/ip_text.h"
#include "desktop/network/routes/owned_route.h"
#include "internal/jsontext/json_text.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"
#include "internal/runtime/utf8.h"

namespace velora {
namespace {

// The alias rule: trimmed, non-empty, UTF-8, at most 256 characters, no control characters.
bool ValidAlias(std::string_view alias) {
  alias = TrimSpace(alias);
  if (alias.empty() || !ValidUtf8(alias)) return false;
  size_t runes = 0;
  // Steps by decoded length but counts code points, so the limit of 256 applies to characters and
  // not to bytes.
  for (size_t i = 0; i < alias.size(); ++runes) {
    size_t len = 0;
    const int32_t r = DecodeUtf8Rune(alias, i, &len);
    // Refuses the ASCII controls, DEL at 0x7F and the C1 controls from 0x80 to 0x9F.
    if (r < 0x20 || (r >= 0x7F && r < 0xA0)) return false;
    i += len;
  }
  return runes <= 256;
}

struct Record {
  int64_t index = 0;
  std::string guid, alias, ip, gateway;
  // Starts at -1 so that a record without a PrefixLength fails the later range check instead of
  // passing as a /0.
  int64_t prefix = -1;
};

// A missing or null key keeps the default in Record, while a value of the wrong type is an error.
// Text holding a number, such as "5" for InterfaceIndex, is refused and not converted.
Error DecodeRecord(const nlohmann::json& j, Record* r) {
  if (!j.is_object()) return Error::New("record is not an object");
  auto text = [&](const char* key, std::string* out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return Errorf("%s is not text", key);
    *out = it->get<std::string>();
    return {};
  };
  auto integer = [&](const char* key, int64_t* out) -> Error {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_number_integer()) return Errorf("%s is not an integer", key);
    *out = it->get<int64_t>();
    return {};
  };
  // The braced list runs all six decoders, left to right, before the loop starts. The loop then
  // returns the first error in that order, and by then the record may be partly filled.
  for (Error err : {integer("InterfaceIndex", &r->index), text("InterfaceGUID", &r->guid),
                    text("InterfaceAlias", &r->alias), text("IPAddress", &r->ip), integer("PrefixLength", &r->prefix),
                    text("Gateway", &r->gateway)}) {
    if (err) return err;
  }
  return {};
}

}  // namespace

std::string IPv4NetworkOf(const std::string& ip, int64_t prefix_length) {
  auto a = ParseIPv4Like(TrimSpace(ip));
  if (!a || prefix_length < 0 || prefix_length > 32) return "";
  const uint32_t v = (uint32_t{a->bytes[0]} << 24) | (uint32_t{a->bytes[1]} << 16) | (uint32_t{a->bytes[2]} << 8) |
                     a->bytes[3];
  const uint32_t mask = prefix_length == 0 ? 0 : ~uint32_t{0} << (32 - prefix_length);
  const uint32_t n = v & mask;
  return Sprintf("%d.%d.%d.%d/%d", static_cast<int64_t>(n >> 24), static_cast<int64_t>((n >> 16) & 255),
                 static_cast<int64_t>((n >> 8) & 255), static_cast<int64_t>(n & 255), prefix_length);
}

std::string windowsLocalInterfacesQuery() {
  // The first default gateway of an interface is repeated on each of its addresses. Passing the
  // array through -InputObject keeps it an array even with one record, where a pipeline would
  // unroll it. The property names must match the keys read by DecodeRecord.
  return "$records = @(Get-NetIPConfiguration -ErrorAction Stop | Where-Object { $_.NetAdapter.Status -eq 'Up' -and "
         "@($_.IPv4Address).Count -gt 0 } | ForEach-Object { $c = $_; $gw = @($c.IPv4DefaultGateway)[0]; "
         "foreach ($a in @($c.IPv4Address)) { [PSCustomObject]@{ InterfaceIndex = [int]$c.NetAdapter.ifIndex; "
         "InterfaceGUID = [string]$c.NetAdapter.InterfaceGuid; InterfaceAlias = [string]$c.InterfaceAlias; "
         "IPAddress = [string]$a.IPAddress; PrefixLength = [int]$a.PrefixLength; "
         "Gateway = $(if ($gw) { [string]$gw.NextHop } else { '' }) } } }); "
         "ConvertTo-Json -InputObject $records -Compress -Depth 3";
}

Result<std::vector<LocalInterface>> parseWindowsInterfaceRecords(std::string_view output) {
  if (!ValidUtf8(output)) return Error::New("Windows interface query output is not UTF-8");
  const std::string_view text = TrimSpace(output);
  if (text.empty() || text == "null") return Error::New("Windows interface query returned no records");
  std::vector<Record> records;
  // The first character decides between array and object. Output that starts with a byte order
  // mark or a warning line falls to the last branch and is refused rather than searched for JSON.
  if (text.front() == '[' || text.front() == '{') {
    const bool array = text.front() == '[';
    const char* what = array ? "parse Windows interface array: %w" : "parse Windows interface object: %w";
    nlohmann::json j = jsontext::Parse(text, nullptr, false, false);
    if (j.is_discarded()) return Errorf(what, Error::New("invalid JSON"));
    if (array != j.is_array()) return Errorf(what, Error::New("unexpected JSON value"));
    // A single object is wrapped in a one-element array so that both forms go through the same
    // loop.
    for (const auto& item : array ? j : nlohmann::json::array({j})) {
      Record r;
      if (Error err = DecodeRecord(item, &r)) return Errorf(what, err);
      records.push_back(std::move(r));
    }
  } else {
    return Error::New("unexpected Windows interface query output");
  }
  std::vector<LocalInterface> rows;
  for (const Record& r : records) {
    // Index 0 with an empty GUID is accepted as a row without identity. As soon as either is
    // given, both must be usable; index 5 with an empty GUID fails the whole parse.
    if (r.index != 0 || !r.guid.empty()) {
      if (r.index <= 0 || !usableWindowsInterfaceGUID(r.guid)) return Error::New("incomplete Windows adapter identity");
    }
    const std::string alias(TrimSpace(r.alias));
    auto ip = ParseIPv4Like(TrimSpace(r.ip));
    if (alias.empty() || !ip || r.prefix < 0 || r.prefix > 32) continue;
    // An absent or non-IPv4 gateway becomes an empty string and does not cost the row its place.
    auto gw = ParseIPv4Like(TrimSpace(r.gateway));
    rows.push_back({r.index, r.guid.empty() ? "" : normalizeWindowsInterfaceGUID(r.guid), alias, FormatIP(*ip),
                    IPv4NetworkOf(FormatIP(*ip), r.prefix), gw ? FormatIP(*gw) : ""});
  }
  if (rows.empty()) return Error::New("Windows interface query returned no valid IPv4 records");
  return rows;
}

// Works in two passes. The first indexes the adapters and ties each address to one of them by
// index and LUID; the second reads each up adapter that has addresses again and emits one row per
// address.
Result<std::vector<LocalInterface>> windowsLocalInterfacesFromSnapshot(const std::string& excluded,
                                                                       const LocalAdapterLookup& reader,
                                                                       const windowsPhysicalInventory& inv) {
  if (!reader) return Error::New("Windows local interface identity reader is unavailable");
  // Holds pointers into inv.Adapters, valid because inv is not changed during the call.
  std::map<int64_t, const windowsPhysicalAdapterRecord*> byIndex;
  std::map<uint64_t, int64_t> byLUID;
  for (const auto& a : inv.Adapters) {
    // An adapter with index 0 is left out of the map, so an address that refers to index 0 fails
    // the lookup below.
    if (a.Index == 0) continue;
    if (a.Index < 0 || a.LUID == 0) return Error::New("Windows local adapter identity is invalid");
    if (byIndex.count(a.Index)) return Error::New("Windows local adapter index is ambiguous");
    if (auto it = byLUID.find(a.LUID); it != byLUID.end() && it->second != a.Index) {
      return Error::New("Windows local adapter LUID is ambiguous");
    }
    byIndex[a.Index] = &a;
    byLUID[a.LUID] = a.Index;
  }
  std::map<int64_t, std::vector<const windowsPhysicalAddressRecord*>> addresses;
  for (const auto& row : inv.Addresses) {
    auto it = byIndex.find(row.Index);
    if (it == byIndex.end() || row.LUID == 0 || row.LUID != it->second->LUID) {
      return Error::New("Windows local address adapter changed during inventory");
    }
    // Addresses of a down adapter are still checked for identity but not kept.
    if (it->second->Up) addresses[row.Index].push_back(&row);
  }
  const Error changed = Error::New("Windows local adapter identity changed after inventory");
  std::vector<LocalInterface> out;
  for (const auto& a : inv.Adapters) {
    auto addrs = addresses.find(a.Index);
    if (a.Index == 0 || !a.Up || addrs == addresses.end()) continue;
    auto id = reader(a.Index);
    if (!id.ok()) return id.error();
    // The index alone does not prove it is the same adapter, so LUID, type and alias must match
    // too, and it must still be up. A rename between the inventory and this read is enough to
    // fail.
    if (id->Index != a.Index || id->LUID != a.LUID || id->IfType != a.IfType || !id->Up || id->Alias != a.Alias) {
      return changed;
    }
    if (a.IfType == kIfTypeLoopback) {
      const Error loopback = Error::New("Windows local loopback membership is unavailable");
      if (id->Hardware) return loopback;
      for (const auto* row : addrs->second) {
        auto ip = ParseIPv4Like(row->IPAddress);
        if (!ip || !IsLoopback(*ip) || row->PrefixLength > 32 || row->PrefixLength < 0) return loopback;
      }
      continue;
    }
    const Error nonhardware = Error::New("Windows local nonhardware adapter membership is unavailable");
    if (a.IfType == kIfTypePPP) return nonhardware;
    // A nonhardware adapter passes only under the excluded name. It still produces rows here;
    // isValidLocalInterface drops them when given the same name.
    if (!id->Hardware && !EqualFold(a.Alias, excluded)) return nonhardware;
    // The inventory may lack a GUID, and then the live one is used alone; when it has one, the two
    // must agree after normalisation.
    if (!usableWindowsInterfaceGUID(id->GUID) ||
        (!a.GUID.empty() && normalizeWindowsInterfaceGUID(a.GUID) != normalizeWindowsInterfaceGUID(id->GUID))) {
      return changed;
    }
    if (!ValidAlias(a.Alias)) return Error::New("Windows local adapter alias is invalid");
    std::string gateway;
    for (const auto& r : inv.Routes) {
      if (r.Index != a.Index) continue;
      if (r.LUID != a.LUID) return Error::New("Windows local gateway adapter changed during inventory");
      auto gw = ParseIPv4Like(r.Gateway);
      if (!gw) return Error::New("Windows local default gateway is invalid");
      // Several routes through the same gateway are fine, but two different gateways leave no
      // single answer. An adapter without routes keeps an empty gateway.
      if (!gateway.empty() && gateway != FormatIP(*gw)) return Error::New("Windows local default gateway is ambiguous");
      gateway = FormatIP(*gw);
    }
    for (const auto* row : addrs->second) {
      auto ip = ParseIPv4Like(row->IPAddress);
      if (!ip || row->PrefixLength < 0 || row->PrefixLength > 32) return Error::New("Windows local IPv4 prefix is invalid");
      out.push_back({a.Index, normalizeWindowsInterfaceGUID(id->GUID), std::string(TrimSpace(a.Alias)), FormatIP(*ip),
                     IPv4NetworkOf(FormatIP(*ip), row->PrefixLength), gateway});
    }
  }
  if (out.empty()) return Error::New("Windows local interface inventory returned no valid IPv4 records");
  return out;
}

bool isValidLocalInterface(const LocalInterface& row, const std::string& tun_name) {
  for (const char* prefix : {"lo", "tun", "tap", "docker", "br-"}) {
    // Searching backwards from position 0 can only match at the start, so this is a case-sensitive
    // prefix test. The comparison with tun_name below covers the whole name and ignores case.
    if (row.Name.rfind(prefix, 0) == 0) return false;
  }
  if (!tun_name.empty() && EqualFold(row.Name, tun_name)) return false;
  if (row.IP.empty() || row.Network.empty()) return false;
  return row.IP.rfind("169.254.", 0) != 0;
}

}  // namespace velora
