/*
 * Builds the two profile scripts by joining fixed pieces around quoted literals, and turns what
 * they print into typed records. Reading has two stages: parsing checks that the output is one
 * JSON object whose known keys hold the right kinds, and acceptance then checks that an IPv6
 * record describes a usable uplink. Parsing requires no key to be present, so a blank field is
 * caught only by acceptance. The helpers work on 16-byte addresses in network order, which makes
 * the range checks independent of spelling.
 */
#include "desktop/network/state/physical_profile_scripts.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <cstring>

#include <nlohmann/json.hpp>

#include "desktop/foundation/os/gateway_runner.h"
#include "desktop/network/routes/owned_route.h"
#include "internal/jsontext/json_text.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// IPv4: every default route of the active store, checked for one interface, one adapter and
// unambiguous resolvers; the tunnel adapter name goes between the first two pieces.
constexpr const char* kIPv4ScriptHead =
    R"ps($adapters = @(Get-NetAdapter -IncludeHidden -ErrorAction Stop); $ipInterfaces = @(Get-NetIPInterface -AddressFamily IPv4 -ErrorAction Stop); $addresses = @(Get-NetIPAddress -AddressFamily IPv4 -ErrorAction Stop); $dns = @(Get-DnsClientServerAddress -ErrorAction Stop); $records = @(Get-NetRoute -AddressFamily IPv4 -DestinationPrefix '0.0.0.0/0' -PolicyStore ActiveStore -ErrorAction Stop | ForEach-Object { $r = $_; $interfaces = @($ipInterfaces | Where-Object { $_.InterfaceIndex -eq $r.InterfaceIndex }); $adapter = @($adapters | Where-Object { $_.ifIndex -eq $r.InterfaceIndex }); if ($interfaces.Count -ne 1 -or $adapter.Count -ne 1) { throw 'Windows physical adapter identity is absent or ambiguous' }; $i = $interfaces[0]; $a = $adapter[0]; $ip = @($addresses | Where-Object { $_.InterfaceIndex -eq $r.InterfaceIndex -and $_.AddressState -eq 'Preferred' -and -not $_.SkipAsSource } | Sort-Object IPAddress)[0]; if ($i.ConnectionState -eq 'Connected' -and $a.Status -eq 'Up' -and $ip -and $r.NextHop -ne '0.0.0.0' -and $r.InterfaceAlias -ne )ps";
// Starts by closing the if condition left open by the head, so the quoted name must sit directly
// between them. Routes are ranked by route metric plus interface metric, then by interface index:
// 0 + 25 beats 5 + 35. Two DNS entries of the same address family for one interface stop the
// script, as does having none. The DNS query names no family, so DNSServers can mix IPv4 and IPv6
// addresses. TotalMetric serves the sorting and is dropped before printing.
constexpr const char* kIPv4ScriptTail =
    R"ps() { )ps"
    R"ps($adapterDNS = @($dns | Where-Object { $_.InterfaceIndex -eq $r.InterfaceIndex }); if ($adapterDNS.Count -eq 0 -or @($adapterDNS | Group-Object AddressFamily | Where-Object Count -gt 1).Count -gt 0) { throw 'Windows physical adapter DNS is absent or ambiguous' }; )ps"
    R"ps([PSCustomObject]@{ InterfaceAlias = [string]$r.InterfaceAlias; InterfaceIndex = [int]$r.InterfaceIndex; InterfaceGUID = [string]$a.InterfaceGuid; IPAddress = [string]$ip.IPAddress; PrefixLength = [int]$ip.PrefixLength; Gateway = [string]$r.NextHop; DHCP = [string]$i.Dhcp; DNSServers = @($adapterDNS | ForEach-Object {$_.ServerAddresses}); TotalMetric = [int]$r.RouteMetric + [int]$i.InterfaceMetric } } )ps"
    R"ps(} | Sort-Object TotalMetric, InterfaceIndex); if ($records.Count -eq 0) { throw 'No active physical IPv4 default route' }; $records[0] | Select-Object InterfaceAlias,InterfaceIndex,InterfaceGUID,IPAddress,PrefixLength,Gateway,DHCP,DNSServers | ConvertTo-Json -Compress -Depth 4)ps";
// IPv6: the GUID literal goes after the first and after the second piece.
constexpr const char* kIPv6ScriptHead =
    R"ps($routes = @(Get-NetRoute -AddressFamily IPv6 -DestinationPrefix '::/0' -PolicyStore ActiveStore -ErrorAction Stop); $rows=@(foreach ($r in $routes) { $a=Get-NetAdapter -InterfaceIndex $r.InterfaceIndex -IncludeHidden -ErrorAction Stop; if (-not $a.HardwareInterface -or $a.Status -ne 'Up') { continue }; if ()ps";
// Sits between two copies of the same literal. The left copy switches the filter off when it is
// empty; the right one is compared with the adapter's GUID. The [guid] conversion prints hyphens
// but no braces, so a GUID passed with braces would match no adapter. Letter case does not matter
// to -ne.
constexpr const char* kIPv6ScriptGuidTest =
    R"ps( -ne '' -and ([guid]$a.InterfaceGuid).ToString() -ne )ps";
// Adapters without a preferred address that is neither link-local nor SkipAsSource are passed
// over. The lowest metric sum wins, and the lower interface index breaks a tie between adapters.
// Two leading rows equal in both metric and index mean two default routes on one interface, so the
// script throws instead of picking a gateway at random.
constexpr const char* kIPv6ScriptTail =
    R"ps(){continue}; )ps"
    R"ps($i=Get-NetIPInterface -InterfaceIndex $r.InterfaceIndex -AddressFamily IPv6 -ErrorAction Stop; )ps"
    R"ps($p=@(Get-NetIPAddress -InterfaceIndex $r.InterfaceIndex -AddressFamily IPv6 -AddressState Preferred -ErrorAction Stop | Where-Object { -not $_.SkipAsSource -and -not ([ipaddress]$_.IPAddress).IsIPv6LinkLocal } | Sort-Object IPAddress)[0]; if (-not $p) {continue}; )ps"
    R"ps($dns = @(Get-DnsClientServerAddress -InterfaceIndex $r.InterfaceIndex -AddressFamily IPv6 -ErrorAction Stop); )ps"
    R"ps([pscustomobject]@{InterfaceAlias=$a.Name; InterfaceIndex=$a.ifIndex; InterfaceGUID=([guid]$a.InterfaceGuid).ToString(); IPAddress=$p.IPAddress; Gateway=$r.NextHop; DNSServers=@($dns.ServerAddresses); Metric=([long]$r.RouteMetric + $i.InterfaceMetric)} }); )ps"
    R"ps($ordered=@($rows|Sort-Object Metric,InterfaceIndex); if($ordered.Count -eq 0 -or ($ordered.Count -gt 1 -and $ordered[0].Metric -eq $ordered[1].Metric -and $ordered[0].InterfaceIndex -eq $ordered[1].InterfaceIndex)){throw 'IPv6 physical route missing or ambiguous'}; $ordered[0] | ConvertTo-Json -Compress)ps";

// Go-like decoding: a key that is present must hold the right kind (null leaves the
// field as it is); unknown keys are ignored.
Error DecodeString(const nlohmann::json& object, const char* key, std::string* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Error();
  // The first placeholder is the JSON kind that was found: 12 under InterfaceAlias gives "cannot
  // unmarshal number into field InterfaceAlias of type string".
  if (!it->is_string()) return Errorf("json: cannot unmarshal %s into field %s of type string", std::string(it->type_name()), key);
  *out = it->get<std::string>();
  return Error();
}

// A floating-point value such as 1.5 is refused, not cut down to 1, and a quoted "12" is not
// converted.
Error DecodeInt(const nlohmann::json& object, const char* key, int64_t* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Error();
  if (!it->is_number_integer()) {
    return Errorf("json: cannot unmarshal %s into field %s of type int", std::string(it->type_name()), key);
  }
  *out = it->get<int64_t>();
  return Error();
}

// The array and its elements are checked separately: a bad element is reported against type
// string, a value that is no array against []string. A null element is refused, unlike a null
// array. Strings before a bad element have already been appended by then, so the caller must drop
// the result on error.
Error DecodeStrings(const nlohmann::json& object, const char* key, std::vector<std::string>* out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return Error();
  if (!it->is_array()) return Errorf("json: cannot unmarshal %s into field %s of type []string", std::string(it->type_name()), key);
  for (const auto& item : *it) {
    if (!item.is_string()) {
      return Errorf("json: cannot unmarshal %s into field %s of type string", std::string(item.type_name()), key);
    }
    out->push_back(item.get<std::string>());
  }
  return Error();
}

bool ParseIPv6(const std::string& text, unsigned char out[16]) { return ::inet_pton(AF_INET6, text.c_str(), out) == 1; }

std::string IPv6Text(const unsigned char address[16]) {
  // Zero-filled, so a failed conversion would give an empty string and not stray bytes.
  char buffer[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, address, buffer, sizeof(buffer));
  return buffer;
}

bool IsUnspecified(const unsigned char a[16]) {
  static const unsigned char zero[16] = {};
  return std::memcmp(a, zero, 16) == 0;
}

bool IsIPv4Mapped(const unsigned char a[16]) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, prefix, 12) == 0;
}

// Unique local addresses count; loopback, link-local, multicast and :: do not.
bool IsGlobalUnicast(const unsigned char a[16]) {
  static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (IsUnspecified(a) || std::memcmp(a, loopback, 16) == 0) return false;
  if (a[0] == 0xff) return false;
  // Link-local is fe80::/10, so only the top two bits of the second byte count. For febf, bf & c0
  // is 80 and matches; for fec0, c0 & c0 is c0 and does not. A unique local address such as
  // fd00::5 already differs in the first byte.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;
  return true;
}

}  // namespace

// The quoting helper supplies the surrounding quotes, so the pieces contain none at the joint. The
// outcome reads: -ne 'O''Brien VPN') { and so on.
std::string windowsPhysicalProfileScript(const std::string& tunnel_adapter_name) {
  return std::string(kIPv4ScriptHead) + powerShellQuote(tunnel_adapter_name) + kIPv4ScriptTail;
}

std::string windowsIPv6PhysicalProfileScript(const std::string& adapter_guid) {
  std::string guid = powerShellQuote(adapter_guid);
  return std::string(kIPv6ScriptHead) + guid + kIPv6ScriptGuidTest + guid + kIPv6ScriptTail;
}

Result<windowsPhysicalProfileRecord> parseWindowsPhysicalProfile(const std::string& output) {
  // Wraps with %w, so the cause stays reachable behind the common prefix.
  auto fail = [](const Error& cause) { return Errorf("parse Windows physical profile: %w", cause); };
  nlohmann::json value;
  // Empty output, plain error text and a second document after the first all end up here as parse
  // errors, and leave as an ordinary Error instead of an exception.
  try {
    value = jsontext::Parse(output);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error::New(e.what()));
  }
  // Valid JSON can still be an array or a bare number. The field lookups below expect an object,
  // so this has to come first.
  if (!value.is_object()) {
    return fail(Errorf("json: cannot unmarshal %s into a profile record", std::string(value.type_name())));
  }
  windowsPhysicalProfileRecord record;
  // The list is built before the loop starts, so all eight decoders have run by the first check.
  // They run in the order written, and the first error in that order is reported. A partly filled
  // record never leaves the function.
  for (Error err : {DecodeString(value, "InterfaceAlias", &record.InterfaceAlias),
                    DecodeInt(value, "InterfaceIndex", &record.InterfaceIndex),
                    DecodeString(value, "InterfaceGUID", &record.InterfaceGUID),
                    DecodeString(value, "IPAddress", &record.IPAddress),
                    DecodeInt(value, "PrefixLength", &record.PrefixLength),
                    DecodeString(value, "Gateway", &record.Gateway), DecodeString(value, "DHCP", &record.DHCP),
                    DecodeStrings(value, "DNSServers", &record.DNSServers)}) {
    if (err) return fail(err);
  }
  return record;
}

Result<WindowsIPv6Uplink> acceptWindowsIPv6ProfileRecord(const windowsPhysicalProfileRecord& record,
                                                         const std::string& wanted_guid) {
  // One message serves all the refusals below, so a caller cannot tell from it which check failed.
  const Error invalid = Error::New("invalid Windows IPv6 physical profile");
  unsigned char address[16], gateway[16];
  // The order matters: the address array holds nothing meaningful until parsing succeeds, and the
  // short circuit keeps the other two tests from reading it before that.
  if (!ParseIPv6(record.IPAddress, address) || IsIPv4Mapped(address) || !IsGlobalUnicast(address)) return invalid;
  // Looser than the address check on purpose of the rule: fe80::1 passes as a gateway, though it
  // would be refused as the adapter's own address. The unspecified address :: is what an on-link
  // route shows as its next hop.
  if (!ParseIPv6(record.Gateway, gateway) || IsUnspecified(gateway)) return invalid;
  if (record.InterfaceIndex <= 0 || record.InterfaceAlias.empty()) return invalid;
  if (!usableWindowsInterfaceGUID(record.InterfaceGUID)) return invalid;
  std::string guid = normalizeWindowsInterfaceGUID(record.InterfaceGUID);
  // Both sides are normalised, so {0A1B...} and 0a1b... compare equal. An empty wanted GUID turns
  // the comparison off.
  if (!wanted_guid.empty() && guid != normalizeWindowsInterfaceGUID(wanted_guid)) return invalid;
  // The values follow the field order of the struct. Several neighbours are strings, so a swap
  // would still compile. Both addresses are printed from the parsed bytes, not copied from the
  // record.
  return WindowsIPv6Uplink{record.InterfaceAlias, record.InterfaceIndex, guid, IPv6Text(address), IPv6Text(gateway),
                           record.DNSServers};
}

}  // namespace velora
