/*
 * Builds the PowerShell that reads or writes an adapter's DNS servers, parses what the read
 * prints, and runs the native IPv4 write around injected read and write functions. A write script
 * carries its own checks: it throws when the index no longer belongs to the journal's GUID, or
 * when a changed family no longer holds the expected servers, so test and change run in one
 * script. The native write makes both tests in C++ and then reads the adapter again. Server lists
 * are compared in order, so the same addresses in another order count as a change.
 */
#include "desktop/network/adapterdns/windows_adapter_dns.h"

#include <nlohmann/json.hpp>

#include "desktop/network/adapterdns/adapter_dns_family.h"
#include "desktop/foundation/os/gateway_runner.h"
#include "desktop/network/routes/owned_route.h"
#include "desktop/network/routes/powershell_route_backend.h"
#include "internal/netaddr/ip_address.h"
#include "internal/jsontext/json_dump.h"
#include "internal/jsontext/json_text.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// Compared as one text with the adapter's joined IPv6 list, so the order, the spelling and the
// commas without blanks all matter.
constexpr std::string_view kSiteLocalPlaceholders = "fec0:0:0:ffff::1,fec0:0:0:ffff::2,fec0:0:0:ffff::3";

std::string FamilyQuery(int64_t index, const char* family) {
  return Sprintf("@((Get-DnsClientServerAddress -InterfaceIndex %d -AddressFamily %s -ErrorAction Stop).ServerAddresses)",
                 index, family);
}

// @('a','b') with every entry quoted.
std::string QuotedArray(const std::vector<std::string>& items) {
  std::string out = "@(";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + powerShellQuote(items[i]);
  return out + ")";
}

// Borrows the route code's adapter check by filling in just the index and GUID of a route; a
// mismatch therefore throws a message that speaks of a route adapter.
std::string AdapterCheck(const windowsDNSState& journal) {
  windowsOwnedRoute route;
  route.Spec.InterfaceIndex = static_cast<int>(journal.interface_index);
  route.InterfaceGUID = journal.interface_guid;
  return windowsRouteAdapterCheck(route);
}

// The line that stops a write when the adapter's joined server list differs from the expected one.
// Without expected IPv6 servers, two states pass: an empty list and the three placeholders.
// Otherwise both sides are joined with commas, so an empty expected list compares as ''.
std::string ChangedGuard(const std::string& current, const std::vector<std::string>& expected, bool noIPv6) {
  if (noIPv6) {
    return Sprintf("if (%s -ne '' -and %s -ne '%s') { throw 'Windows adapter DNS changed before owned write' }\n",
                   current, current, kSiteLocalPlaceholders);
  }
  return Sprintf("if (%s -ne (%s -join ',')) { throw 'Windows adapter DNS changed before owned write' }\n", current,
                 QuotedArray(expected));
}

// One family's fragment of a version 2 write; empty when the family needs no change.
std::string FamilyScript(const std::vector<std::string>& servers, const std::optional<std::vector<std::string>>& expected,
                        const windowsDNSState& journal, bool ipv6) {
  const char* family = ipv6 ? "IPv6" : "IPv4";
  const std::vector<std::string> want = windowsFamilyServers(servers, ipv6);
  std::string fragment = AdapterCheck(journal) +
                      Sprintf("$settings = Get-DnsClientServerAddress -InterfaceIndex %d -AddressFamily %s "
                              "-ErrorAction Stop\n",
                              journal.interface_index, family);
  // Without an expected list there is no guard and no shortcut: the family is written even if it
  // already holds these servers.
  if (expected) {
    const std::vector<std::string> had = windowsFamilyServers(*expected, ipv6);
    // This compares the wanted list with the expected one, not with the live adapter, so an
    // unchanged family gets neither a guard nor a write.
    if (want == had) return "";
    fragment += "$current = @($settings.ServerAddresses) -join ','\n";
    fragment += ChangedGuard("$current", had, ipv6 && windowsNoIPv6Servers(had));
  }
  // An IPv6 list that counts as no servers, such as the three placeholders, is reset to automatic
  // instead of being written as static addresses. The netsh call names the family, so the other
  // one keeps its setting. A failing netsh raises no PowerShell error by itself, hence the test of
  // $LASTEXITCODE.
  if (want.empty() || (ipv6 && windowsNoIPv6Servers(want))) {
    fragment += Sprintf(
        "& (Join-Path ([Environment]::SystemDirectory) 'netsh.exe') interface %s set dnsservers name=%d source=dhcp "
        "| Out-Null\n"
        "if ($LASTEXITCODE -ne 0) { throw 'Windows adapter DNS reset failed' }\n",
        ipv6 ? "ipv6" : "ipv4", journal.interface_index);
  } else {
    // Piping $settings keeps the write on the family that was queried above.
    fragment += Sprintf("$settings | Set-DnsClientServerAddress -ServerAddresses %s -ErrorAction Stop\n", QuotedArray(want));
  }
  return fragment;
}

}  // namespace

std::string windowsDNSServersQuery(int64_t index, bool both_families) {
  std::string query = FamilyQuery(index, "IPv4");
  if (both_families) query += " + " + FamilyQuery(index, "IPv6");
  return query;
}

// An absent adapter is a normal answer with Exists false, and the script returns before it queries
// servers, which would raise an error. The @() around $servers keeps one address or none an array.
std::string windowsDNSReadFamilyScript(int64_t index, bool both_families) {
  return Sprintf(
      "$adapter = @(Get-NetAdapter -IncludeHidden | Where-Object { [int]$_.ifIndex -eq %d })\n"
      "if ($adapter.Count -eq 0) { [pscustomobject]@{ Exists = $false; InterfaceGUID = ''; Servers = @() } | "
      "ConvertTo-Json -Compress; return }\n"
      "if ($adapter.Count -gt 1) { throw 'Ambiguous Windows adapter' }\n"
      "$servers = %s\n"
      "[pscustomobject]@{ Exists = $true; InterfaceGUID = [string]$adapter[0].InterfaceGuid; Servers = @($servers) } | "
      "ConvertTo-Json -Compress -Depth 4\n",
      index, windowsDNSServersQuery(index, both_families));
}

// "Exists" must be a boolean, while a missing or null GUID or server list counts as empty. The
// GUID is checked last and just for an existing adapter, so
// {"Exists":false,"InterfaceGUID":"","Servers":[]} parses.
Result<windowsAdapterDNS> parseWindowsAdapterDNS(std::string_view output) {
  auto fail = [](const std::string& why) { return Errorf("parse Windows adapter DNS: %w", Error::New(why)); };
  nlohmann::json doc = jsontext::Parse(output, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("not a JSON object");
  windowsAdapterDNS out;
  auto exists = doc.find("Exists");
  if (exists == doc.end() || !exists->is_boolean()) return fail("\"Exists\" is not a boolean");
  out.Exists = exists->get<bool>();
  auto guid = doc.find("InterfaceGUID");
  if (guid != doc.end() && !guid->is_null()) {
    if (!guid->is_string()) return fail("\"InterfaceGUID\" is not a text");
    out.InterfaceGUID = normalizeWindowsInterfaceGUID(guid->get<std::string>());
  }
  auto servers = doc.find("Servers");
  if (servers != doc.end() && !servers->is_null()) {
    // A single server may arrive as a bare text.
    const nlohmann::json list = servers->is_array() ? *servers : nlohmann::json::array({*servers});
    for (const nlohmann::json& s : list) {
      if (!s.is_string() || !netaddr::ParseIPAddr(s.get<std::string>())) {
        return fail(Sprintf("server %s is not an IP address", jsontext::Dump(s)));
      }
      out.Servers.push_back(s.get<std::string>());
    }
  }
  if (out.Exists && !validWindowsInterfaceGUID(out.InterfaceGUID)) return Error::New("Windows DNS adapter GUID is invalid");
  return out;
}

// Version 2 journals cover both families; other versions take the IPv4 path below. Addresses are
// validated before any script text is built, and an invalid one returns an error instead of a
// script.
Result<std::string> windowsAdapterDNSWriteScript(const std::vector<std::string>& servers,
                                                 const std::optional<std::vector<std::string>>& expected,
                                                 const windowsDNSState& journal) {
  const bool both = journal.version == 2;
  if (Error err = validateWindowsDNSFamily(servers, both)) return err;
  if (expected) {
    // Expected entries come from the adapter; they are quoted, never trusted as code.
    for (const std::string& e : *expected) {
      if (!netaddr::ParseIPAddr(e)) return Errorf("invalid Windows IPv4 DNS server %q", e);
    }
  }
  if (both) {
    std::string script;
    for (bool ipv6 : {false, true}) {
      const std::string fragment = FamilyScript(servers, expected, journal, ipv6);
      if (fragment.empty()) continue;
      script += (script.empty() ? "" : "; ") + fragment;
    }
    return script;
  }
  std::string script = AdapterCheck(journal);
  if (expected) {
    script += Sprintf("$current = %s -join ','\n", FamilyQuery(journal.interface_index, "IPv4"));
    script += ChangedGuard("$current", *expected, false);
  }
  // An empty list means a return to automatic servers, not an adapter without any.
  if (servers.empty()) {
    script += Sprintf("Set-DnsClientServerAddress -InterfaceIndex %d -ResetServerAddresses -ErrorAction Stop\n",
                      journal.interface_index);
  } else {
    script += Sprintf("Set-DnsClientServerAddress -InterfaceIndex %d -ServerAddresses %s -ErrorAction Stop\n",
                      journal.interface_index, QuotedArray(servers));
  }
  return script;
}

// Validates its input, reads the adapter, writes, and reads again; a failure before the write
// leaves the adapter untouched. A failed read-back does not undo the write, so an error from that
// step does not mean the servers are unchanged.
Result<windowsAdapterDNS> windowsDNSWriteReadback(const std::vector<std::string>& servers,
                                                  const std::optional<std::vector<std::string>>& expected,
                                                  const AdapterDnsReadFn& read, const AdapterDnsWriteFn& write,
                                                  const DnsStageLogger& stage, const windowsDNSState& journal) {
  // The GUID must already be in normalised form because it is compared as plain text below. An
  // empty list is refused, so resets cannot come through here.
  if (journal.version != 1 || journal.interface_index <= 0 || !validWindowsInterfaceGUID(journal.interface_guid) ||
      normalizeWindowsInterfaceGUID(journal.interface_guid) != journal.interface_guid || servers.empty()) {
    return Error::New("invalid native Windows DNS mutation");
  }
  if (Error err = validateWindowsDNSFamily(servers, false)) return err;
  if (expected) {
    if (Error err = validateWindowsDNSFamily(*expected, false)) return err;
  }
  // Reports the start time after the operation has finished, also when it failed, and passes the
  // result through unchanged. An empty logger is skipped.
  auto timed = [&](std::string_view name, auto&& op) {
    const Clock::time_point start = Clock::now();
    auto result = op();
    if (stage) stage(name, start);
    return result;
  };
  auto before = timed("dns_write_preflight", [&] { return read(journal.interface_index); });
  if (!before.ok()) return before.error();
  // Reads go by index but the write goes by GUID, so both must name the same adapter before
  // anything is written.
  if (!before->Exists || before->InterfaceGUID != journal.interface_guid) {
    return Error::New("Windows adapter identity changed before owned DNS write");
  }
  if (expected && before->Servers != *expected) return Error::New("Windows adapter DNS changed before owned write");
  Error written = timed("dns_native_write", [&] { return write(journal.interface_guid, servers); });
  if (written) return Errorf("native Windows DNS write: %w", written);
  auto after = timed("dns_write_verify", [&] { return read(journal.interface_index); });
  if (!after.ok()) return after.error();
  // The order must match too: after writing A,B a read-back of B,A is an error.
  if (!after->Exists || after->InterfaceGUID != journal.interface_guid || after->Servers != servers) {
    return Error::New("native Windows DNS write could not be verified");
  }
  return after;
}

// An index that no row has is a success with Exists false. The scan goes on after a match, because
// a second row with the same index makes the answer ambiguous.
Result<windowsAdapterDNS> windowsAdapterDNSFromInventory(int64_t index, const std::vector<AdapterInventoryRow>& rows,
                                                         const AdapterIdentityFn& identity) {
  if (index <= 0) return Error::New("invalid Windows DNS adapter index");
  const AdapterInventoryRow* found = nullptr;
  for (const AdapterInventoryRow& row : rows) {
    if (row.index != index) continue;
    if (found != nullptr) return Error::New("ambiguous Windows DNS adapter");
    found = &row;
  }
  if (found == nullptr) return windowsAdapterDNS{};
  auto id = identity(index);
  if (!id.ok()) return id.error();
  const std::string guid = normalizeWindowsInterfaceGUID(id->guid);
  // The identity is looked up after the inventory was taken, so differing LUIDs mean the index may
  // now name another adapter. Zero is refused even when both sides agree on it.
  if (found->luid == 0 || found->luid != id->luid || !validWindowsInterfaceGUID(guid)) {
    return Error::New("Windows DNS adapter identity changed after inventory");
  }
  // An IPv6 entry fails the whole read; it is not filtered out.
  if (Error err = validateWindowsDNSFamily(found->dnsServers, false)) return err;
  return windowsAdapterDNS{true, guid, found->dnsServers};
}

}  // namespace velora
