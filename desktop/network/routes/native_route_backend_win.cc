// IP Helper form of the native route backend (`windowsNativeRouteBackend`).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "desktop/network/routes/ipv4_text.h"
#include "desktop/network/routes/native_route_backend.h"
#include "desktop/network/routes/route_delete_batch.h"
#include "desktop/foundation/os/boot_id.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf16.h"

namespace velora {
namespace {

// Reads, creates and deletes IPv4 routes through the IP Helper API, translating between
// windowsOwnedRoute values and MIB_IPFORWARD_ROW2 rows. Writes go through windowsNativeRow, which
// validates the route and resolves its interface index to an adapter GUID again before the route
// table is touched. Reads go through windowsNativeOwnedRow, which turns a system row into the form
// that owned routes are compared in. Deletion needs both directions: it builds the row, fetches
// the live one and compares them before removing anything. Failed system calls come back as error
// values that carry the Windows code.
constexpr DWORD kErrorNotFound = 1168;          // ERROR_NOT_FOUND
constexpr NL_ROUTE_PROTOCOL kProtocolNetMgmt = static_cast<NL_ROUTE_PROTOCOL>(3);

// The system's text of an error code in `language` (0: the user's), as UTF-8.
std::string SystemErrorText(DWORD code, DWORD language) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence the
  // pointer cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone,
  // since no arguments are passed.
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // The pointer stays null when there is no message in that language; the empty result makes
  // SystemError try its next fallback.
  if (text == nullptr) return "";
  std::string message = WideToUtf8(text);
  LocalFree(text);
  // System messages end in a line break, which would split the longer error lines this text is
  // wrapped into.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message;
}

// The system error code as an error value: the English text where the system has it,
// else the user's language.
Error SystemError(DWORD code) {
  std::string message = SystemErrorText(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (message.empty()) message = SystemErrorText(code, 0);
  if (message.empty()) message = Sprintf("Windows error %d", static_cast<uint32_t>(code));
  return Error::WithPayload(message, code);
}

// The names matter because sameWindowsOwnedRoute compares protocols as text: 3, the value
// windowsNativeRow writes, must read back as "NetMgmt". An unlisted number becomes its decimal
// text, so 13 gives "13".
std::string ProtocolName(NL_ROUTE_PROTOCOL protocol) {
  switch (static_cast<int>(protocol)) {
    case 2:
      return "Local";
    case 3:
      return "NetMgmt";
    case 19:
      return "Dhcp";
    default:
      return std::to_string(static_cast<int>(protocol));
  }
}

IPv4Bytes AddressBytes(const SOCKADDR_IN& sin) {
  // The address is stored in network byte order, so its bytes in memory already follow the dotted
  // form and need no swap.
  const auto* b = reinterpret_cast<const uint8_t*>(&sin.sin_addr);
  return {b[0], b[1], b[2], b[3]};
}

// windowsNativeGUID: the adapter GUID of a LUID, normalised.
Result<std::string> windowsNativeGUID(const NET_LUID& luid) {
  GUID guid{};
  const DWORD rc = ConvertInterfaceLuidToGuid(&luid, &guid);
  if (rc != NO_ERROR) return SystemError(rc);
  // The text takes 36 characters and a terminator.
  char text[40];
  std::snprintf(text, sizeof(text), "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return normalizeWindowsInterfaceGUID(text);
}

struct NativeInterface {
  NET_LUID luid{};
  std::string guid;
};

// windowsNativeInterface: LUID and GUID of an interface index.
Result<NativeInterface> windowsNativeInterface(int index) {
  NativeInterface out;
  const DWORD rc = ConvertInterfaceIndexToLuid(static_cast<NET_IFINDEX>(index), &out.luid);
  if (rc != NO_ERROR) return SystemError(rc);
  auto guid = windowsNativeGUID(out.luid);
  if (!guid.ok()) return guid.error();
  out.guid = *guid;
  return out;
}

// windowsNativeRow: the route row of an owned route, bound to the adapter identity.
Result<MIB_IPFORWARD_ROW2> windowsNativeRow(const windowsOwnedRoute& route) {
  // validate() fails unless windowsRoutePrefix succeeds, which is why that result is dereferenced
  // below without another check.
  if (Error err = route.validate()) return err;
  auto iface = windowsNativeInterface(route.Spec.InterfaceIndex);
  if (!iface.ok()) return iface.error();
  // Windows can give an index to a different adapter, so the index alone does not prove identity.
  // Plain string comparison is enough because both sides are normalised; validate() requires that
  // of the route.
  if (iface->guid != route.InterfaceGUID) return Error::New("Windows route adapter identity changed");
  const std::string prefix = *windowsRoutePrefix(route.Spec);
  const size_t slash = prefix.find('/');
  const IPv4Bytes dst = *ParseIPv4Form(prefix.substr(0, slash));
  const IPv4Bytes gw = *ParseIPv4Form(route.Spec.Gateway);
  MIB_IPFORWARD_ROW2 row;
  // This fills the whole row with defaults, so it must run before the assignments below or it
  // would overwrite them.
  InitializeIpForwardEntry(&row);
  row.InterfaceLuid = iface->luid;
  row.InterfaceIndex = static_cast<NET_IFINDEX>(route.Spec.InterfaceIndex);
  row.DestinationPrefix.Prefix.si_family = AF_INET;
  row.DestinationPrefix.Prefix.Ipv4.sin_family = AF_INET;
  std::memcpy(&row.DestinationPrefix.Prefix.Ipv4.sin_addr, dst.data(), 4);
  row.DestinationPrefix.PrefixLength = static_cast<UINT8>(std::stoi(prefix.substr(slash + 1)));
  row.NextHop.si_family = AF_INET;
  row.NextHop.Ipv4.sin_family = AF_INET;
  std::memcpy(&row.NextHop.Ipv4.sin_addr, gw.data(), 4);
  row.Metric = static_cast<ULONG>(route.Spec.Metric);
  row.Protocol = kProtocolNetMgmt;
  row.Publish = FALSE;
  return row;
}

// windowsNativeOwnedRow: a system row as an owned route.
Result<windowsOwnedRoute> windowsNativeOwnedRow(const MIB_IPFORWARD_ROW2& row, const std::string& guid,
                                                const char* prefixError) {
  // The addresses are unions, so the family must be checked before the Ipv4 member is read.
  if (row.DestinationPrefix.Prefix.si_family != AF_INET || row.NextHop.si_family != AF_INET) {
    return Error::New("Windows route address is not IPv4");
  }
  const int length = row.DestinationPrefix.PrefixLength;
  // PrefixLength is a byte and can hold up to 255; the range check has to come before the mask is
  // built from it.
  if (length > 32) return Error::New(prefixError);
  const uint32_t network = IPv4ToU32(AddressBytes(row.DestinationPrefix.Prefix.Ipv4)) & IPv4ToU32(MaskFromLength(length));
  auto spec = newWindowsRouteSpec(Sprintf("%s/%d", FormatIPv4(U32ToIPv4(network)), length),
                                  FormatIPv4(AddressBytes(row.NextHop.Ipv4)), static_cast<int>(row.InterfaceIndex),
                                  static_cast<int>(row.Metric));
  if (!spec.ok()) return spec.error();
  // The GUID is the caller's: List resolves it from the row's LUID, while DeleteBatch passes the
  // one windowsNativeRow has just checked. The policy store is filled in as a constant.
  return windowsOwnedRoute{*spec, guid, ProtocolName(row.Protocol), std::string(kOwnedRoutePolicyStore)};
}

class windowsNativeRouteBackend final : public windowsOwnedRouteBackend,
                                        public windowsOwnedRouteBatchBackend,
                                        public windowsOwnedRouteBootBackend {
 public:
  explicit windowsNativeRouteBackend(NativeRouteBackendOptions options) : options_(std::move(options)) {}

  // A single route runs as a batch of one, so it passes the same checks as a batch.
  Error Add(const windowsOwnedRoute& route) override { return AddBatch(Context::Background(), {route}).err; }
  Error Delete(const windowsOwnedRoute& route) override { return DeleteBatch(Context::Background(), {route}).err; }

  Result<std::vector<windowsOwnedRoute>> List() override {
    PMIB_IPFORWARD_TABLE2 table = nullptr;
    const DWORD rc = GetIpForwardTable2(AF_INET, &table);
    if (rc != NO_ERROR) return Errorf("Windows native route inventory: %w", SystemError(rc));
    if (table == nullptr) return Error::New("Windows native route inventory is missing");
    // The table belongs to the system's allocator; this guard frees it on every return, including
    // the error exits inside the loop.
    struct Free {
      PMIB_IPFORWARD_TABLE2 t;
      ~Free() { FreeMibTable(t); }
    } release{table};
    // Many routes share an adapter, so each LUID is resolved to its GUID once per call.
    std::map<ULONG64, std::string> guids;
    std::vector<windowsOwnedRoute> rows;
    rows.reserve(table->NumEntries);
    for (ULONG i = 0; i < table->NumEntries; ++i) {
      const MIB_IPFORWARD_ROW2& row = table->Table[i];
      auto known = guids.find(row.InterfaceLuid.Value);
      if (known == guids.end()) {
        auto guid = windowsNativeGUID(row.InterfaceLuid);
        // One unreadable row fails the whole inventory, since a partial list would make an
        // existing route look absent.
        if (!guid.ok()) return guid.error();
        known = guids.emplace(row.InterfaceLuid.Value, *guid).first;
      }
      auto owned = windowsNativeOwnedRow(row, known->second, "invalid native Windows route prefix");
      if (!owned.ok()) return owned.error();
      rows.push_back(std::move(*owned));
    }
    return rows;
  }

  // Stops at the first failure and rolls nothing back. `routes` then holds those already created,
  // in order: if the second of three fails, it holds just the first, alongside the error.
  RouteBatchResult AddBatch(const Ctx& ctx, const std::vector<windowsOwnedRoute>& routes) override {
    RouteBatchResult result;
    for (const windowsOwnedRoute& route : routes) {
      if (Error err = ctx->Err()) {
        result.err = err;
        return result;
      }
      auto row = windowsNativeRow(route);
      if (!row.ok()) {
        result.err = row.error();
        return result;
      }
      const DWORD rc = CreateIpForwardEntry2(&*row);
      if (rc != NO_ERROR) {
        result.err = Errorf("create Windows route %s: %w", windowsOwnedRouteKey(route), SystemError(rc));
        return result;
      }
      result.routes.push_back(route);
    }
    return result;
  }

  RouteBatchResult DeleteBatch(const Ctx& ctx, const std::vector<windowsOwnedRoute>& routes) override {
    return runWindowsRouteDeleteBatch(ctx, routes, [&](const windowsOwnedRoute& route) -> Error {
      auto row = windowsNativeRow(route);
      if (!row.ok()) return row.error();
      // The lookup overwrites the row it is given, so it works on a copy and `row` stays as built
      // for the delete call.
      MIB_IPFORWARD_ROW2 live = *row;
      const DWORD rc = GetIpForwardEntry2(&live);
      // A missing route counts as success, so a deletion can be repeated.
      if (rc == kErrorNotFound) return {};  // already gone
      if (rc != NO_ERROR) return SystemError(rc);
      auto liveRoute = windowsNativeOwnedRow(live, route.InterfaceGUID, "invalid Windows route prefix length");
      if (!liveRoute.ok()) return liveRoute.error();
      // The lookup matches on interface, prefix and next hop, not on metric or protocol. A live
      // row with metric 20 is therefore found for a route recorded with metric 5, and must be left
      // in place.
      if (!sameWindowsOwnedRoute(*liveRoute, route)) {
        return Error::New("Windows owned route changed before native deletion");
      }
      // Cancellation is checked again after the lookup, the last point at which the route can
      // still be kept.
      if (Error err = ctx->Err()) return err;
      // The optional hook runs after all checks have passed and just before the removal.
      if (options_.before_delete) options_.before_delete(route);
      const DWORD del = DeleteIpForwardEntry2(&*row);
      if (del != NO_ERROR) return SystemError(del);
      return {};
    });
  }

  Result<std::string> BootID(const Ctx& ctx) override { return nativeWindowsBootID(ctx); }

 private:
  NativeRouteBackendOptions options_;
};

}  // namespace

Result<std::unique_ptr<windowsOwnedRouteBackend>> NewNativeRouteBackend(NativeRouteBackendOptions options) {
  return std::unique_ptr<windowsOwnedRouteBackend>(std::make_unique<windowsNativeRouteBackend>(std::move(options)));
}

}  // namespace velora
