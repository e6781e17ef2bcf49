// Order matters: ws2tcpip.h must come before iphlpapi.h for the netioapi types.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include "desktop/network/tun/tun_interface.h"
#include "internal/runtime/utf16.h"

namespace velora {

Result<std::string> normalizePlatformTunName(std::string_view name) { return normalizeWindowsTunName(name); }

// Goes from alias to LUID to index, because the index conversion takes a LUID. Both calls return
// their error code directly, so the message uses `rc` and not GetLastError. A failed first step
// returns before the still zeroed LUID is used.
Result<SystemInterface> PlatformLookupInterface(const std::string& name) {
  NET_LUID luid{};
  std::wstring wide = Utf8ToWide(name);
  DWORD rc = ConvertInterfaceAliasToLuid(wide.c_str(), &luid);
  if (rc != NO_ERROR) return Errorf("interface %s: Windows error %d", name, static_cast<unsigned>(rc));
  NET_IFINDEX index = 0;
  rc = ConvertInterfaceLuidToIndex(&luid, &index);
  if (rc != NO_ERROR) return Errorf("interface %s: Windows error %d", name, static_cast<unsigned>(rc));
  return SystemInterface{static_cast<int>(index), name};
}

}  // namespace velora
