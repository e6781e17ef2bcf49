/*
 * Checks the process token for elevation, resolves host names through Winsock and takes the system
 * DNS from the adapter backend. The lookup starts Winsock itself and releases it on both the error
 * and the normal return, so callers need no setup first. A failed token query counts as not
 * elevated.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "desktop/network/adapterdns/windows_adapter_dns_backend.h"
#include "desktop/network/physical/network_system.h"

namespace velora {

bool processCanChangeNetwork() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size);
  // Closed before the result is judged, so a failed query does not leak the handle.
  CloseHandle(token);
  return ok && elevation.TokenIsElevated != 0;
}

Result<std::vector<std::string>> lookupHostAddresses(const std::string& host) {
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return Error::New("Winsock is unavailable");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // A failed getaddrinfo leaves no list to free, so Winsock is the one thing to release.
    WSACleanup();
    return Error::New(rc == WSAHOST_NOT_FOUND ? "no such host" : "host lookup failed");
  }
  std::vector<std::string> out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(ai->ai_addr, static_cast<socklen_t>(ai->ai_addrlen), text, sizeof(text), nullptr, 0,
                    NI_NUMERICHOST) != 0) {
      continue;
    }
    std::string address(text);
    bool seen = false;
    for (const std::string& have : out) seen = seen || have == address;
    if (!seen) out.push_back(std::move(address));
  }
  freeaddrinfo(list);
  WSACleanup();
  return out;
}

Result<std::unique_ptr<AdapterDns>> NewSystemAdapterDns(const NetworkCommandHooks& commands) {
  return NewWindowsAdapterDns(commands);
}

const char* residualRepairSummary() {
  return "Windows: remove app-owned Wintun split routes and reset DNS on the SSTP VPN adapter";
}

}  // namespace velora
