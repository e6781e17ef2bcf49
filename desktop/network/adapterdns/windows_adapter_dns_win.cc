// The Windows adapter DNS on the system: the native inventory read, SetInterfaceDnsSettings
// (looked up at run time; mingw-w64 lacks its record, declared here), and the backend
// that picks the native or the PowerShell path.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "desktop/network/adapterdns/adapter_dns_family.h"
#include "desktop/network/adapterdns/windows_adapter_dns.h"
#include "desktop/network/adapterdns/windows_adapter_dns_backend.h"
#include "desktop/network/routes/owned_route.h"
#include "desktop/network/state/network_powershell.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// DNS_INTERFACE_SETTINGS, version 1.
struct windowsDNSInterfaceSettings {
  // The system reads this record through a raw pointer, so field order and widths must stay
  // exactly as they are. Flags is 64 bits wide and so starts at offset 8, after four bytes of
  // padding behind Version.
  ULONG Version;
  ULONG64 Flags;
  PWSTR Domain;
  PWSTR NameServer;
  PWSTR SearchList;
  ULONG RegistrationEnabled;
  ULONG RegisterAdapterName;
  ULONG EnableLLMNR;
  ULONG QueryAdapterName;
  PWSTR ProfileNameServer;
};
constexpr ULONG kDnsSettingsVersion1 = 1;
// A bit for Flags, not a plain number: it tells the system which field of the record to apply.
// Fields whose bits are clear are ignored.
constexpr ULONG64 kDnsSettingNameServer = 2;
using SetInterfaceDnsSettingsFn = DWORD(WINAPI*)(GUID, const windowsDNSInterfaceSettings*);

// Gives null when the library or the export is absent, which Write uses as its capability test.
// The module reference is kept, so the returned pointer stays valid after the function returns.
SetInterfaceDnsSettingsFn LookupSetInterfaceDnsSettings() {
  // Limits the search to the system directory, so a library of the same name beside the program is
  // not picked up.
  HMODULE module = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return nullptr;
  return reinterpret_cast<SetInterfaceDnsSettingsFn>(
      reinterpret_cast<void*>(GetProcAddress(module, "SetInterfaceDnsSettings")));
}

// Any family other than IPv4 and IPv6 yields an empty text, because the buffer starts zeroed. For
// IPv6 the address bytes alone are converted, without the scope id.
std::string AddressText(const SOCKADDR* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  } else if (sa->sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  }
  return text;
}

// Writes the form without braces in lower case: 32 hex digits and 4 dashes, so 36 characters plus
// the terminator fit in the 40 bytes.
std::string GuidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

// The inverse of GuidText. All 11 fields must convert, but the scan does not look at text after
// the last one, so the caller validates and normalizes the GUID first.
Result<GUID> ParseGuid(const std::string& normalized) {
  GUID g{};
  unsigned long d1 = 0;
  unsigned d2 = 0, d3 = 0, b[8] = {};
  if (std::sscanf(normalized.c_str(), "%8lx-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x", &d1, &d2, &d3, &b[0], &b[1], &b[2],
                  &b[3], &b[4], &b[5], &b[6], &b[7]) != 11) {
    return Error::New("invalid native Windows DNS adapter settings");
  }
  g.Data1 = d1;
  g.Data2 = static_cast<unsigned short>(d2);
  g.Data3 = static_cast<unsigned short>(d3);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<unsigned char>(b[i]);
  return g;
}

// Builds one row per adapter, down or up, with its DNS servers in the order the system lists them.
Result<std::vector<AdapterInventoryRow>> NativeInventory() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The call writes the size it needs back into size, and adapters may appear between two calls,
  // hence the retries. If 20000 bytes are needed, the first try with 16384 overflows and the
  // second runs with 20000. After three overflows the error is returned.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_ALL_INTERFACES, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return Errorf("GetAdaptersAddresses: Windows error %d", static_cast<int>(rc));
  std::vector<AdapterInventoryRow> rows;
  // The list nodes and the socket addresses they point to lie inside buffer, so it must not be
  // resized or freed during the walk. The rows hold copies.
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    AdapterInventoryRow row;
    row.index = static_cast<int64_t>(a->IfIndex);
    row.luid = a->Luid.Value;
    for (IP_ADAPTER_DNS_SERVER_ADDRESS* d = a->FirstDnsServerAddress; d != nullptr; d = d->Next) {
      if (d->Address.lpSockaddr != nullptr) row.dnsServers.push_back(AddressText(d->Address.lpSockaddr));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Goes from index to LUID to GUID, since the system has no direct conversion from an index to a
// GUID. nativeWindowsAdapterDNS passes it on as a callback.
Result<AdapterIdentity> NativeIdentity(int64_t index) {
  NET_LUID luid{};
  if (DWORD rc = ConvertInterfaceIndexToLuid(static_cast<NET_IFINDEX>(index), &luid); rc != NO_ERROR) {
    return Errorf("ConvertInterfaceIndexToLuid: Windows error %d", static_cast<int>(rc));
  }
  GUID guid{};
  if (DWORD rc = ConvertInterfaceLuidToGuid(&luid, &guid); rc != NO_ERROR) {
    return Errorf("ConvertInterfaceLuidToGuid: Windows error %d", static_cast<int>(rc));
  }
  return AdapterIdentity{luid.Value, GuidText(guid)};
}

class WindowsAdapterDnsBackend : public AdapterDns {
 public:
  explicit WindowsAdapterDnsBackend(NetworkCommandHooks hooks) : hooks_(std::move(hooks)) {}

  // The native read serves the single-family case; a read of both families goes through a
  // PowerShell script whose output is parsed into the same type.
  Result<windowsAdapterDNS> Read(int64_t index, bool both_families) override {
    if (!both_families) return nativeWindowsAdapterDNS(index);
    auto output = windowsPowerShell(hooks_, windowsDNSReadFamilyScript(index, true));
    if (!output.ok()) return output.error();
    return parseWindowsAdapterDNS(*output);
  }

  // The native path needs a version 1 journal, at least one server and the system function. An
  // empty list has to take the script path, because nativeWindowsSetAdapterDNS rejects it.
  Error Write(const std::vector<std::string>& servers, const std::optional<std::vector<std::string>>& expected,
              const windowsDNSState& journal) override {
    if (journal.version == 1 && !servers.empty() && LookupSetInterfaceDnsSettings() != nullptr) {
      auto written = windowsDNSWriteReadback(servers, expected, nativeWindowsAdapterDNS, nativeWindowsSetAdapterDNS,
                                             nullptr, journal);
      return written.ok() ? Error() : written.error();
    }
    auto script = windowsAdapterDNSWriteScript(servers, expected, journal);
    if (!script.ok()) return script.error();
    // An empty script counts as success, and PowerShell is not started.
    if (script->empty()) return Error();
    auto output = windowsPowerShell(hooks_, *script);
    return output.ok() ? Error() : output.error();
  }

 private:
  NetworkCommandHooks hooks_;
};

}  // namespace

// Takes a fresh inventory on every call, so when it serves as the read callback in Write it
// reports the system's current state, not a cached one.
Result<windowsAdapterDNS> nativeWindowsAdapterDNS(int64_t index) {
  auto rows = NativeInventory();
  if (!rows.ok()) return rows.error();
  return windowsAdapterDNSFromInventory(index, *rows, NativeIdentity);
}

// Every check on the GUID and the servers comes before the system call, so rejected input changes
// nothing on the adapter.
Error nativeWindowsSetAdapterDNS(const std::string& guid, const std::vector<std::string>& servers) {
  if (!validWindowsInterfaceGUID(guid)) return Error::New("invalid native Windows DNS adapter settings");
  auto parsed = ParseGuid(normalizeWindowsInterfaceGUID(guid));
  if (!parsed.ok()) return parsed.error();
  if (servers.empty()) return Error::New("native DNS cannot replace DHCP reset semantics");
  if (Error err = validateWindowsDNSFamily(servers, false)) return err;
  std::wstring joined;
  // Servers a and b become the single text "a,b". Widening byte by byte is correct because the
  // family check above has already limited the list to IPv4.
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i) joined += L',';
    joined.append(servers[i].begin(), servers[i].end());  // IPv4 texts are ASCII
  }
  windowsDNSInterfaceSettings settings{};
  settings.Version = kDnsSettingsVersion1;
  settings.Flags = kDnsSettingNameServer;
  // The record borrows the buffer of joined, which must stay unchanged until the call below
  // returns. The other pointers are null from the zero initialization.
  settings.NameServer = joined.data();
  // Looked up again here because this function can be called without the test in Write.
  SetInterfaceDnsSettingsFn set = LookupSetInterfaceDnsSettings();
  if (set == nullptr) return Error::New("SetInterfaceDnsSettings is not available");
  if (DWORD rc = set(*parsed, &settings); rc != NO_ERROR) return Errorf("Windows error %d", static_cast<int>(rc));
  return Error();
}

std::unique_ptr<AdapterDns> NewWindowsAdapterDns(NetworkCommandHooks hooks) {
  return std::make_unique<WindowsAdapterDnsBackend>(std::move(hooks));
}

}  // namespace velora
