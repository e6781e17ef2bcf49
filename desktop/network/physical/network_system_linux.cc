/*
 * Reads the process's capabilities, resolves host names and picks the resolver file that stands
 * for the system DNS. The functions work independently and share no state of their own. Lookup and
 * DNS failures come back as errors, while a failed capability query counts as lacking the right.
 */
#include <linux/capability.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "desktop/network/adapterdns/resolver_file_dns.h"
#include "desktop/network/adapterdns/resolver_file_path.h"
#include "desktop/network/physical/ip_text.h"
#include "desktop/network/physical/network_system.h"
#include "desktop/network/physical/physical_inventory.h"

namespace velora {

bool processCanChangeNetwork() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  // The sets are split into 32-bit words: CAP_NET_ADMIN is 12, so this tests bit 12 of word 0.
  return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

Result<std::vector<std::string>> lookupHostAddresses(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type avoids getting the same address once per type; the scan below drops
  // remaining duplicates and keeps the first position.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Error::New(rc == EAI_NONAME ? "no such host" : ::gai_strerror(rc));
  std::vector<std::string> out;
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof(text), nullptr, 0, NI_NUMERICHOST) != 0) continue;
    std::string address(text);
    bool seen = false;
    for (const std::string& have : out) seen = seen || have == address;
    if (!seen) out.push_back(std::move(address));
  }
  ::freeaddrinfo(list);
  return out;
}

Result<std::unique_ptr<AdapterDns>> NewSystemAdapterDns(const NetworkCommandHooks&) {
  // A configured path wins, and the current file is looked up when none is set.
  std::string path = ResolverConfigPathOverride();
  if (path.empty()) {
    auto current = CurrentResolverFilePath();
    if (!current.ok()) return current.error();
    path = *current;
  }
  return std::unique_ptr<AdapterDns>(std::make_unique<ResolverFileDns>(path));
}

const char* residualRepairSummary() {
  return "Linux: remove app-owned split routes and restore the resolver file the SSTP session changed";
}

}  // namespace velora
