/*
 * Opens connected sockets, either through the system dialer or by its own path: resolve the name,
 * open a socket, apply the control, bind the source, connect. Dial tries the resolved addresses in
 * order and returns the first that connects. Pinned stub lookups use an inner dialer with the same
 * control, so their sockets are held to the same adapter. The factories at the end turn a profile
 * or a configuration into dialer settings, which stay fixed once the dialer is built.
 */
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#else
#include <net/if.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "desktop/network/physical/ip_text.h"
#include "desktop/network/physical/network_manager.h"
#include "desktop/network/physical/network_system.h"
#include "desktop/network/physical/physical_binding.h"
#include "desktop/network/physical/physical_dialer.h"
#include "internal/netaddr/host_port.h"
#include "internal/netio/dns_stub.h"
#include "internal/netio/io_errors.h"
#include "internal/netio/socket_ops.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

constexpr auto kResolverConnectLimit = std::chrono::seconds(3);
constexpr auto kPerLookupLimit = std::chrono::seconds(5);

// Builds the address for bind and connect, with the port in network order. False means that the
// zone names no interface on this machine; *len is then not set, and callers must not use the
// address.
bool FillSockaddr(const IPAddr& ip, int port, sockaddr_storage* ss, socklen_t* len) {
  std::memset(ss, 0, sizeof *ss);
  if (ip.is4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin->sin_addr, ip.bytes.data(), 4);
    *len = sizeof *sin;
    return true;
  }
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(static_cast<uint16_t>(port));
  std::memcpy(&sin6->sin6_addr, ip.bytes.data(), 16);
  if (!ip.zone.empty()) {
    sin6->sin6_scope_id = if_nametoindex(ip.zone.c_str());
    if (sin6->sin6_scope_id == 0) return false;
  }
  *len = sizeof *sin6;
  return true;
}

}  // namespace

std::string ResolverEndpoint(const std::string& entry) {
  if (auto ip = ParseIP(entry)) return netaddr::JoinHostPort(FormatIP(*ip), "53");
  return entry;
}

Result<std::vector<std::string>> SystemLookup(const Ctx& ctx, const std::string& host, Clock::time_point deadline) {
  // getaddrinfo cannot be interrupted: it runs on its own thread, which the caller
  // abandons at the deadline or cancellation; the shared state outlives whichever ends last.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<std::string> addresses;
  };
  // An ended context starts no lookup (a quick one would otherwise win the wait below).
  if (Error err = ctx->Err()) return err;
  auto state = std::make_shared<State>();
  StartSockets();
  // The host is copied as well as the state, since the caller's string may be gone while an
  // abandoned lookup still reads it.
  std::thread([state, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    std::vector<std::string> out;
    for (const addrinfo* ai = rc == 0 ? list : nullptr; ai; ai = ai->ai_next) {
      IPAddr a;
      a.is4 = ai->ai_family == AF_INET;
      if (a.is4) std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      else if (ai->ai_family == AF_INET6) std::memcpy(a.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      else continue;
      const std::string text = FormatIP(a);
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    }
    if (list) ::freeaddrinfo(list);
    std::lock_guard<std::mutex> lock(state->mu);
    state->done = true;
    state->rc = rc;
    state->addresses = std::move(out);
    state->cv.notify_all();
  }).detach();
  // Registered before the lock is taken, because the callback takes the same mutex. Locking before
  // the notify closes the gap between the waiter's check of its condition and its sleep, where a
  // cancellation would otherwise be missed until the deadline.
  ScopedOnDone wake(ctx, [state] {
    std::lock_guard<std::mutex> lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(state->mu);
  state->cv.wait_until(lock, deadline, [&] { return state->done || ctx->Done(); });
  // A finished lookup wins even if the context ended meanwhile. Otherwise cancellation is reported
  // first, and a timeout only while the context is still live.
  if (!state->done) {
    if (Error err = ctx->Err()) return err;
    return NetworkError(Sprintf("lookup %s: i/o timeout", host), kErrIOTimeout);
  }
  if (state->rc != 0 || state->addresses.empty()) {
    return Error::WithCauses(Sprintf("lookup %s: no such host", host), {kErrNameNotResolved});
  }
  return state->addresses;
}

PhysicalDialer::PhysicalDialer(PhysicalDialerSettings settings)
    : settings_(std::move(settings)), system_(NewSystemDialer()) {}

Result<int> PhysicalDialer::OpenSocket(int family, int type, const std::string& address) {
  Result<int> opened = NewSocket(family, type);
  if (!opened.ok()) return opened.error();
  SocketGuard fd(*opened);
  if (settings_.control) {
    // For SOCK_DGRAM and AF_INET this gives "udp4"; on Windows the pin chooses the IPv4 or IPv6
    // option from this name. The control runs before bind and connect, so the socket is pinned
    // before it sends anything.
    const std::string network = std::string(type == SOCK_DGRAM ? "udp" : "tcp") + (family == AF_INET ? "4" : "6");
    if (Error err = settings_.control(network, address, static_cast<uintptr_t>(fd.get()))) return err;
  }
  if (!settings_.source.empty()) {
    auto src = ParseIP(settings_.source);
    sockaddr_storage ss;
    socklen_t len = 0;
    // Port 0 lets the system choose the local port. A source of the other family is skipped, so an
    // IPv4 source leaves an IPv6 socket unbound.
    if (src && src->is4 == (family == AF_INET) && FillSockaddr(*src, 0, &ss, &len)) {
      if (Error err = BindSocket(fd.get(), reinterpret_cast<sockaddr*>(&ss), len)) {
        return NetworkError(Sprintf("bind %s: %s", settings_.source, err.message()));
      }
    }
  }
  return fd.release();
}

Result<std::vector<std::string>> PhysicalDialer::Resolve(const Ctx& ctx, const std::string& host,
                                                         Clock::time_point deadline) {
  if (auto ip = ParseIP(host)) return std::vector<std::string>{FormatIP(*ip)};
  if (!pinned() || settings_.system_lookup) return SystemLookup(ctx, host, deadline);
  // The inner dialer keeps the control and the source but has no resolvers, so a server given by
  // name would fail with "no DNS servers" instead of starting a lookup within a lookup.
  PhysicalDialerSettings inner = settings_;
  inner.connect_limit = kResolverConnectLimit;
  inner.resolvers.clear();
  PhysicalDialer resolverDialer(std::move(inner));
  Error last = Error::New("no DNS servers");
  for (const std::string& server : settings_.resolvers) {
    if (Error err = ctx->Err()) return err;
    if (Clock::now() >= deadline) break;
    // With 12 s left, three silent servers get 5, 5 and 2 s, and a fourth is not asked.
    auto addresses = ResolveWithServer(ctx, resolverDialer, server, host, std::min(deadline, Clock::now() + kPerLookupLimit));
    if (addresses.ok() && !addresses->empty()) return addresses;
    last = addresses.ok() ? Error::New("no addresses") : addresses.error();
  }
  if (Error err = ctx->Err()) return err;
  return Error::WithCauses(Sprintf("lookup %s: %s", host, last.message()), {kErrNameNotResolved, last});
}

Result<int> PhysicalDialer::Dial(const Ctx& ctx, DialNetwork network, const std::string& host, const std::string& port,
                                 Clock::time_point deadline) {
  if (Error err = ctx->Err()) return err;
  // With nothing to pin or bind, the system dialer does the whole job and connect_limit bounds the
  // entire call. On the path below it bounds each connection attempt, while the lookup has the
  // caller's deadline.
  if (!pinned() && settings_.source.empty()) {
    return system_->Dial(ctx, network, host, port, std::min(deadline, Clock::now() + settings_.connect_limit));
  }
  auto addresses = Resolve(ctx, host, deadline);
  if (!addresses.ok()) return addresses.error();
  const int portNumber = std::atoi(port.c_str());
  Error last = NetworkError(Sprintf("dial %s: no addresses", host));
  for (const std::string& text : *addresses) {
    auto ip = ParseIP(text);
    sockaddr_storage ss;
    socklen_t len = 0;
    if (!ip || !FillSockaddr(*ip, portNumber, &ss, &len)) continue;
    const int type = network == DialNetwork::kTcp ? SOCK_STREAM : SOCK_DGRAM;
    auto fd = OpenSocket(ip->is4 ? AF_INET : AF_INET6, type, netaddr::JoinHostPort(text, port));
    if (!fd.ok()) {
      last = fd.error();
      // The next address would meet the same adapter check, so the dial stops here.
      if (last.Is(kErrPhysicalInterfaceChanged)) return last;
      continue;
    }
    SocketGuard guard(*fd);
    // The limit starts anew for each address: with a 10 s limit and 25 s left, three silent
    // addresses get 10, 10 and 5 s.
    const Clock::time_point connectDeadline = std::min(deadline, Clock::now() + settings_.connect_limit);
    if (Error err = ConnectSocket(ctx, guard.get(), reinterpret_cast<sockaddr*>(&ss), len, connectDeadline)) {
      if (ctx->Done()) return err;
      // A timeout is passed on unwrapped so that callers can still recognise it; other errors gain
      // the address that failed.
      last = err.Is(kErrIOTimeout) ? err : NetworkError(Sprintf("dial %s: %s", netaddr::JoinHostPort(text, port), err.message()));
      continue;
    }
    return guard.release();
  }
  return last;
}

Result<std::shared_ptr<PhysicalDialer>> physicalDialerForProfile(const std::string& network, Clock::duration limit,
                                                                 const PhysicalNetworkProfile& profile) {
  const std::string source = physicalSourceAddress(profile);
  auto ip = ParseIP(source);
  if (!ip || ip->IsUnspecified() || profile.InterfaceIndex <= 0) {
    return Error::New("selected physical interface has no usable IP source");
  }
  auto control = selectedPhysicalSocketControl(profile);
  if (!control.ok()) return control.error();
  PhysicalDialerSettings settings;
  settings.connect_limit = limit;
  settings.control = *control;
  // "tcp4" binds the source; "tcp" leaves it empty, and the control alone ties those sockets to
  // the adapter.
  if (!network.empty() && network.back() == '4') settings.source = FormatIP(*ip);
  for (const std::string& entry : selectedResolverAddresses(profile.DNSServers, profile)) {
    settings.resolvers.push_back(ResolverEndpoint(entry));
  }
  // Copied here, so a later SetBootstrapDNSServers does not affect this dialer. The entries carry
  // their port already and skip ResolverEndpoint.
  if (settings.resolvers.empty()) settings.resolvers = BootstrapDNSServers();
  return std::make_shared<PhysicalDialer>(std::move(settings));
}

Result<std::shared_ptr<PhysicalDialer>> physicalDialer(const Config* config, const std::string& network,
                                                       Clock::duration limit) {
  // Without a selected interface pinning is best effort, and a failure below leaves the dialer
  // plain. With one, failures are returned to the caller.
  if (config == nullptr || config->PhysicalInterface.empty()) {
    PhysicalDialerSettings plain;
    plain.connect_limit = limit;
    // Binding needs the rights the route set-up needs anyway; without them, plain.
    if (config != nullptr && config->SetDefaultRoute && processCanChangeNetwork()) {
      // Only an uplink the control would accept: a virtual one (another VPN) dials plain.
      auto profile = NetworkManager(std::make_shared<Config>(*config)).getWindowsPhysicalProfile();
      Result<windowsLocalAdapter> live =
          profile.ok() ? nativeWindowsLocalAdapter(profile->InterfaceIndex) : Result<windowsLocalAdapter>(profile.error());
      // A failed profile makes live an error too, so the profile is dereferenced only when it was
      // read.
      auto control = live.ok() && live->Hardware && live->Up ? selectedPhysicalSocketControl(*profile)
                                                             : Result<physicalSocketControl>(Error::New("no uplink"));
      if (control.ok()) {
        plain.control = std::move(*control);
        // Resolve then uses getaddrinfo although pinned() is true, so no resolvers are set; the
        // lookup's own traffic does not pass through the control.
        plain.system_lookup = true;
      }
    }
    return std::make_shared<PhysicalDialer>(std::move(plain));
  }
  NetworkManager manager(std::make_shared<Config>(*config));
  auto profile = manager.getWindowsPhysicalProfile();
  if (!profile.ok()) return profile.error();
  profile->DNSServers = selectedResolverAddresses(profile->DNSServers, *profile);
  return physicalDialerForProfile(network, limit, *profile);
}

namespace {

// Holds the configuration, not a dialer: each Dial builds a fresh one, so the next connection
// picks up an adapter change. The cost is a new profile read per connection when pinning applies.
class ConfiguredPhysicalDialer : public TunnelDialer {
 public:
  explicit ConfiguredPhysicalDialer(std::shared_ptr<const Config> config) : config_(std::move(config)) {}
  Result<int> Dial(const Ctx& ctx, DialNetwork network, const std::string& host, const std::string& port,
                   Clock::time_point deadline) override {
    // These names have no trailing 4, so no source address is bound. The caller's deadline can
    // still cut the limits shorter.
    const bool tcp = network == DialNetwork::kTcp;
    auto dialer = physicalDialer(config_.get(), tcp ? "tcp" : "udp",
                                 tcp ? std::chrono::seconds(10) : std::chrono::seconds(5));
    if (!dialer.ok()) return dialer.error();
    return (*dialer)->Dial(ctx, network, host, port, deadline);
  }

 private:
  std::shared_ptr<const Config> config_;
};

}  // namespace

std::shared_ptr<TunnelDialer> NewConfiguredPhysicalDialer(std::shared_ptr<const Config> config) {
  return std::make_shared<ConfiguredPhysicalDialer>(std::move(config));
}

}  // namespace velora
