/*
 * Makes the LAN probe with direct Linux socket calls. After the target is validated and LANSource
 * has found the local address, a non-blocking socket is bound to that address and connected, and
 * poll waits in short steps so that cancellation and the two-second limit are both noticed.
 * Success means only that the TCP connection was established.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/network/gateway/gateway_lan_probe.h"
#include "desktop/foundation/gateway_rules.h"
#include "desktop/network/gateway/gateway_interfaces.h"

namespace velora {
namespace {

const Error kProbeFailed = Error::New("gateway LAN TCP probe failed");

// The first address of the LAN interface (up, not loopback) whose network holds the
// target; the target must not be one of this machine's own addresses.
Result<dnspolicy::IPAddr> LANSource(const std::string& interface_name, const dnspolicy::IPAddr& target) {
  auto interfaces = listGatewayInterfaces();
  if (!interfaces.ok()) return Error::New("cannot inspect local addresses before probing LAN");
  std::vector<dnspolicy::IPPrefix> candidates;
  for (const gatewayInterface& itf : *interfaces) {
    for (const std::string& text : itf.addresses) {
      auto prefix = dnspolicy::ParseIPPrefix(text);
      if (!prefix) continue;
      // Tested on every interface, also those that are down or not the LAN, so the target is
      // refused wherever this machine holds it.
      if (prefix->addr.is4 == target.is4 && prefix->addr.bytes == target.bytes) {
        return Error::New("health target is a local interface address, not a LAN host");
      }
      if (itf.name == interface_name && itf.up && !itf.loopback && prefix->addr.is4 == target.is4) {
        candidates.push_back(*prefix);
      }
    }
  }
  for (const dnspolicy::IPPrefix& p : candidates) {
    if (gatewayPrefixContains(p, target)) return p.addr;
  }
  return Error::New("health target is not a distinct host on the configured LAN");
}

}  // namespace

Error probeGatewayLAN(const Ctx& ctx, const std::string& interface_name, const std::string& cidr,
                      const std::string& target) {
  auto parsed = validateGatewayProbeTarget(cidr, target);
  if (!parsed.ok()) return parsed.error();
  const auto& [address, port] = *parsed;
  auto source = LANSource(interface_name, address);
  if (!source.ok()) return source.error();
  // Zeroed, so the source port stays 0 and the kernel chooses one at bind.
  sockaddr_storage from{}, to{};
  socklen_t length = 0;
  const int family = address.is4 ? AF_INET : AF_INET6;
  if (address.is4) {
    auto* f = reinterpret_cast<sockaddr_in*>(&from);
    auto* t = reinterpret_cast<sockaddr_in*>(&to);
    f->sin_family = t->sin_family = AF_INET;
    std::memcpy(&f->sin_addr, source->bytes.data(), 4);
    std::memcpy(&t->sin_addr, address.bytes.data(), 4);
    t->sin_port = htons(port);
    length = sizeof(sockaddr_in);
  } else {
    auto* f = reinterpret_cast<sockaddr_in6*>(&from);
    auto* t = reinterpret_cast<sockaddr_in6*>(&to);
    f->sin6_family = t->sin6_family = AF_INET6;
    std::memcpy(&f->sin6_addr, source->bytes.data(), 16);
    std::memcpy(&t->sin6_addr, address.bytes.data(), 16);
    t->sin6_port = htons(port);
    length = sizeof(sockaddr_in6);
  }
  // Without SOCK_NONBLOCK the connect could block far past the limit and ignore the context.
  // SOCK_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return kProbeFailed;
  bool connected = ::bind(fd, reinterpret_cast<sockaddr*>(&from), length) == 0;
  // A connect that completes at once returns 0 and leaves connected true, with no wait.
  if (connected && ::connect(fd, reinterpret_cast<sockaddr*>(&to), length) != 0) {
    // Failure is assumed until SO_ERROR proves otherwise, so a timeout, a cancellation and an
    // immediate error all end as a failed probe.
    connected = false;
    if (errno == EINPROGRESS) {
      const auto deadline = Clock::now() + std::chrono::seconds(2);
      pollfd p{fd, POLLOUT, 0};
      while (!ctx->Done() && Clock::now() < deadline) {
        // Waits at most 50 ms at a time, so a cancelled context is seen soon. A wait begun at 1.99
        // s can end at about 2.04 s, slightly past the limit.
        const int n = ::poll(&p, 1, 50);
        if (n > 0) {
          // Poll also wakes when the attempt has failed, for instance on a refused connection.
          // Only SO_ERROR equal to 0 means that it succeeded.
          int error = 0;
          socklen_t size = sizeof error;
          connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0;
          break;
        }
        // Zero is just an expired step and a signal is harmless, so both go round again; other
        // errors end the wait.
        if (n < 0 && errno != EINTR) break;
      }
    }
  }
  const bool closed = ::close(fd) == 0;
  if (!connected) return kProbeFailed;
  return closed ? Error() : Error::New("close gateway LAN probe");
}

}  // namespace velora
