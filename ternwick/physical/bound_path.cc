/*
 * Dials TCP and UDP connections that are tied to one network profile: its interface, its source
 * address and its DNS servers. A host name goes through lookUp and askServer, which hand this path
 * to the DNS dialer, and the resulting addresses go through rawDial until one connects. Open
 * connections are kept as weak references in connections_, guarded by mu_ together with closed_,
 * so Close can end them. The token ends dials still in progress; once it is canceled, new dials
 * fail.
 */
#include "ternwick/physical/bound_path.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>

#include "internal/netaddr/host_port.h"
#include "internal/netio/dialer.h"
#include "internal/netio/dns_stub.h"
#include "internal/netio/io_errors.h"
#include "internal/netio/socket_ops.h"
#include "internal/runtime/os_random.h"
#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/physical/capture.h"
#include "ternwick/physical/classic_dns_conn.h"

namespace velora::ternwick::physical {
namespace {

constexpr int kDatagramReceiveBuffer = 131070;

// A dial's port: decimal, 1 to 65535.
bool parsePort(const std::string& text, uint16_t& port) {
  std::optional<uint16_t> value = netaddr::ParsePort(text);
  if (!value || *value == 0) return false;
  port = *value;
  return true;
}

// An IPv4-mapped address carries the IPv4 one in its last four bytes; the plain form lets admit
// and the family checks treat both spellings alike.
netstack::Address unmap(const netstack::Address& a) {
  if (!isIPv4Mapped(a)) return a;
  return netstack::Address::V4(std::span<const uint8_t>(a.bytes.data() + 12, 4));
}

socklen_t toSockaddr(const netstack::Address& a, uint16_t port, uint32_t scope, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (a.is_v4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, a.bytes.data(), 4);
    return sizeof *s;
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  s->sin6_scope_id = scope;
  std::memcpy(&s->sin6_addr, a.bytes.data(), 16);
  return sizeof *s;
}

uint16_t localPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(static_cast<decltype(socket(0, 0, 0))>(fd), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

uint16_t randomID() {
  uint8_t b[2] = {0, 0};
  (void)OsRandomBytes(b, sizeof b);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// A name lookup whose answer says the name (or the asked family) does not exist.
const Error kErrNoSuchName = Error::WithCauses("no such host", {kErrNameNotResolved});
const Error kErrAddressNotAdmitted = Error::New("the address is not admitted for this dial");

}  // namespace


BoundPath::BoundPath(std::shared_ptr<SystemNetwork> system, physical::Profile profile, PathTimings timings)
    : system_(std::move(system)),
      profile_(std::move(profile)),
      timings_(timings),
      token_(Context::WithCancel(Context::Background())) {}

// Cancels even if Close was never called, so work tied to the token ends.
BoundPath::~BoundPath() { token_->Cancel(); }

// A shared_ptr from the start is required, because rawDial gives out weak_from_this.
Result<std::shared_ptr<BoundPath>> BoundPath::New(std::shared_ptr<SystemNetwork> system, physical::Profile profile,
                                                  PathTimings timings) {
  if (Error err = profile.Validate()) return err;
  return std::shared_ptr<BoundPath>(new BoundPath(std::move(system), std::move(profile), timings));
}

// 1280 is the smallest MTU IPv6 allows. A profile MTU of 1200 rules IPv6 out, while one below 576
// counts as 1500 and does not.
bool BoundPath::SupportsIPv6() const {
  if (!profile_.Source.addr.is_v6() && !profile_.SourceIPv6.addr.is_v6()) return false;
  return PhysicalMTU() >= 1280;
}

uint32_t BoundPath::PhysicalMTU() const { return profile_.MTU >= 576 ? profile_.MTU : 1500; }

std::vector<netstack::Address> BoundPath::LocalAddresses() const {
  auto adapters = system_->Adapters();
  if (!adapters.ok()) return {profile_.Source.addr, profile_.SourceIPv6.addr};
  std::vector<netstack::Address> out;
  for (const Adapter& a : *adapters) {
    for (const AdapterAddress& addr : a.addresses) {
      if (addr.prefix >= 0) out.push_back(addr.addr);
    }
  }
  return out;
}

std::vector<packetgateway::Prefix> BoundPath::LocalPrefixes() const {
  auto adapters = system_->Adapters();
  if (!adapters.ok()) {
    // If the adapters cannot be read, both zero-length prefixes are returned, so every address
    // counts as local.
    return {packetgateway::Prefix{netstack::Address::Parse("0.0.0.0"), 0},
            packetgateway::Prefix{netstack::Address::Parse("::"), 0}};
  }
  std::vector<packetgateway::Prefix> out;
  for (const Adapter& a : *adapters) {
    for (const AdapterAddress& addr : a.addresses) {
      if (addr.prefix >= 0) out.push_back(packetgateway::Prefix{addr.addr, addr.prefix});
    }
  }
  return out;
}

// Builds a separate path with its own token and connections. This path's token is not looked at,
// so it works after Close too, provided the identity still holds.
Result<std::shared_ptr<BoundPath>> BoundPath::ReopenControlPath(const Ctx& ctx) const {
  if (Error err = ctx->Err()) return err;
  if (Error err = verifyIdentity(*system_, profile_)) return err;
  return New(system_, profile_, timings_);
}

Error BoundPath::Validate(const Ctx& ctx) const {
  if (Error err = ctx->Err()) return err;
  if (token_->Done()) return kErrClosedConn;
  return verifyIdentity(*system_, profile_);
}

// Literal addresses go straight to rawDial; names are resolved first and tried in order. admit,
// when given, sees addresses in plain form and is asked before the address is dialed.
Result<std::shared_ptr<packetgateway::NativeConn>> BoundPath::DialContext(
    const Ctx& ctx, const std::string& network, const std::string& address,
    const std::function<bool(const netstack::Address&)>& admit) {
  auto split = netaddr::SplitHostPort(address);
  uint16_t port = 0;
  if (!split || !parsePort(split->port, port)) return exitcodes::kInvalidOptions;
  const std::string& host = split->host;
  if (IPAddr::Parse(host)) {
    if (admit && !admit(unmap(netstack::Address::Parse(host)))) return kErrAddressNotAdmitted;
    auto conn = rawDial(ctx, network, address);
    if (!conn.ok()) return conn.error();
    return std::shared_ptr<packetgateway::NativeConn>(*conn);
  }
  std::string family;
  // A trailing 4 in the network, as in tcp4, or a path without IPv6 asks for IPv4 alone; a bare
  // tcp on an IPv4 profile that also has IPv6 asks for both.
  if (!network.empty() && network.back() == '4') {
    family = "ip4";
  } else if (!SupportsIPv6()) {
    family = "ip4";
  } else if (!network.empty() && network.back() == '6') {
    family = "ip6";
  } else {
    family = profile_.Source.addr.is_v4() ? "ip" : "ip6";
  }
  auto addresses = lookUp(ctx, host, family);
  if (!addresses.ok()) return addresses.error();
  // Stays the result if admit turns down the whole list.
  Error last = kErrAddressNotAdmitted;
  for (const netstack::Address& a : *addresses) {
    if (admit && !admit(unmap(a))) continue;
    auto conn = rawDial(ctx, network, netaddr::JoinHostPort(unmap(a).ToString(), port));
    if (conn.ok()) return std::shared_ptr<packetgateway::NativeConn>(*conn);
    last = conn.error();
    // Once the caller's context has ended, further addresses would fail the same way, so its error
    // is returned instead.
    if (Error err = ctx->Err()) return err;
  }
  return last;
}

Result<int> BoundPath::DialSocket(const Ctx& ctx, const std::string& address) {
  auto conn = DialContext(ctx, "tcp", address);
  if (!conn.ok()) return conn.error();
  // The cast holds because DialContext returns what rawDial built, an ownedConn or one derived
  // from it.
  return static_cast<ownedConn&>(**conn).takeSocket();
}

// Asks the servers in turn, each with a fresh timeout. An answer, even one that denies the name,
// is final; only other failures move on to the next server.
Result<std::vector<netstack::Address>> BoundPath::lookUp(const Ctx& ctx, const std::string& host,
                                                         const std::string& family) {
  Error last;
  for (const IPAddr& server : profile_.DNS) {
    const Ctx child = Context::WithTimeout(ctx, timings_.lookup);
    auto found = askServer(child, server, host, family);
    child->Cancel();
    if (Error err = ctx->Err()) return err;
    if (found.ok()) {
      if (!found->empty()) return found;
      return kErrNoSuchName;  // an answer without addresses of the family
    }
    if (found.error().Is(kErrNameNotResolved)) return found.error();
    last = found.error();
  }
  if (last) return last;
  return exitcodes::kPhysicalNetworkUnavailable;
}

Result<std::vector<netstack::Address>> BoundPath::askServer(const Ctx& ctx, const IPAddr& server,
                                                            const std::string& host, const std::string& family) {
  // Types 1 and 28 are A and AAAA. With family ip both are asked, A first, so IPv4 addresses are
  // dialed before IPv6 ones.
  std::vector<uint16_t> types;
  if (family != "ip6") types.push_back(1);
  if (family != "ip4") types.push_back(28);
  const Clock::time_point deadline = ctx->Deadline().value_or(Clock::now() + timings_.lookup);
  std::vector<netstack::Address> out;
  bool anyNotFound = false;
  for (uint16_t qtype : types) {
    const uint16_t id = randomID();
    auto query = BuildDnsQuery(host, qtype, id);
    if (!query.ok()) return query.error();
    // One classic exchange over UDP, again over TCP when the reply is truncated.
    auto exchange = [&](bool stream) -> Result<DnsAnswer> {
      auto dns = dialClassicDNS(ctx, *this, server.addr.ToString(), timings_.dnsPort, stream ? "tcp" : "udp");
      if (!dns.ok()) return dns.error();
      std::shared_ptr<classicDNSConn> c = std::move(*dns);
      std::vector<uint8_t> written = *query;
      if (stream) {
        // DNS over TCP puts the message length first, high byte first: 300 bytes become 1, 44.
        written.insert(written.begin(), {static_cast<uint8_t>(query->size() >> 8), static_cast<uint8_t>(query->size())});
      }
      c->conn().SetWriteDeadline(deadline);
      c->conn().SetReadDeadline(deadline);
      // Closing the connection wakes a read that is blocked when the context ends. The guard takes
      // the hook off again on all returns, so it does not outlive the exchange.
      const uint64_t cancelHook = ctx->OnDone([c] { c->conn().Close(); });
      struct unhook {
        const Ctx& ctx;
        uint64_t h;
        ~unhook() { ctx->RemoveOnDone(h); }
      } unhookGuard{ctx, cancelHook};
      if (auto n = c->Write(written); !n.ok()) return n.error();
      // Room for the largest length two bytes can state, plus the prefix, so the reads below stay
      // inside.
      std::vector<uint8_t> reply(stream ? 65535 + 2 : 65535);
      if (!stream) {
        for (;;) {
          auto n = c->Read(reply);
          if (!n.ok()) return ctx->Err() ? ctx->Err() : n.error();
          auto answer = ParseDnsAnswer(std::span<const uint8_t>(reply.data(), *n), id);
          if (answer.ok() || answer.error().Is(kErrNameNotResolved)) return answer;
          // A stray or malformed datagram: keep waiting for the real reply.
        }
      }
      size_t have = 0;
      // A stream may deliver the prefix and message in pieces or together; have counts surplus
      // bytes too, so the second call reads only what is missing.
      auto readAtLeast = [&](size_t want) -> Error {
        while (have < want) {
          auto n = c->Read(std::span<uint8_t>(reply.data() + have, reply.size() - have));
          if (!n.ok()) return ctx->Err() ? ctx->Err() : n.error();
          have += *n;
        }
        return {};
      };
      if (Error err = readAtLeast(2)) return err;
      const size_t length = (size_t{reply[0]} << 8) | reply[1];
      if (Error err = readAtLeast(2 + length)) return err;
      return ParseDnsAnswer(std::span<const uint8_t>(reply.data() + 2, length), id);
    };
    auto answer = exchange(false);
    if (answer.ok() && answer->truncated) answer = exchange(true);
    if (!answer.ok()) {
      if (answer.error().Is(kErrNameNotResolved)) {
        // The other type may still exist, so the loop goes on; a different error ends the lookup
        // at this server, with addresses found so far dropped.
        anyNotFound = true;
        continue;
      }
      return answer.error();
    }
    for (const std::string& text : answer->addresses) {
      const netstack::Address a = netstack::Address::Parse(text);
      if (a.len == 0) continue;
      // An A query keeps only IPv4 results and an AAAA query only true IPv6 ones; a mapped address
      // unmaps to IPv4 and is dropped there.
      if ((qtype == 1) != (unmap(a).is_v4())) continue;
      out.push_back(a);
    }
  }
  if (out.empty() && anyNotFound) return kErrNoSuchName;
  return out;
}

// Settles host, zone, source and network before opening a socket, then binds the interface, binds
// the source and connects, in that order, so a TCP handshake cannot start on an unbound socket.
Result<std::shared_ptr<ownedConn>> BoundPath::rawDial(const Ctx& ctx, const std::string& network,
                                                      const std::string& address) {
  if (Error err = Validate(ctx)) return err;
  auto split = netaddr::SplitHostPort(address);
  uint16_t port = 0;
  if (!split || !parsePort(split->port, port)) return exitcodes::kInvalidOptions;
  const std::string& hostText = split->host;
  auto host = IPAddr::Parse(hostText);
  if (!host || isIPv4Mapped(host->addr)) return exitcodes::kInvalidOptions;
  uint32_t scope = 0;
  if (isIPv6LinkLocal(host->addr)) {
    // A link-local address means something only on one interface, so the zone must be empty or
    // this profile's index: with index 7, fe80::1%7 passes and %8 does not.
    const std::string index = std::to_string(profile_.InterfaceIndex);
    if (!host->zone.empty() && host->zone != index) return exitcodes::kInvalidOptions;
    host->zone = index;
    scope = profile_.InterfaceIndex;
  } else if (!host->zone.empty()) {
    return exitcodes::kInvalidOptions;
  }

  physical::Profile working = profile_;
  if (host->addr.is_v6() && working.Source.addr.is_v4()) working.Source = working.SourceIPv6;
  if (!working.Source.set() || working.Source.addr.len != host->addr.len) {
    return exitcodes::kPhysicalNetworkUnavailable;
  }
  const char digit = host->addr.is_v4() ? '4' : '6';
  bool stream = false;
  if (network == "tcp" || network == std::string("tcp") + digit) {
    stream = true;
  } else if (network != "udp" && network != std::string("udp") + digit) {
    return exitcodes::kInvalidOptions;
  }

  // The dial ends with the caller's token or the path's own.
  const Ctx dialCtx = Context::WithTimeout(ctx, timings_.dial);
  // Removing the hook afterwards matters because the token lives as long as the path and would
  // collect one per dial.
  const uint64_t link = token_->OnDone([dialCtx] { dialCtx->Cancel(); });
  struct unlink {
    const Ctx& token;
    const Ctx& child;
    uint64_t h;
    ~unlink() {
      token->RemoveOnDone(h);
      child->Cancel();
    }
  } unlinkGuard{token_, dialCtx, link};

  auto fd = NewSocket(host->addr.is_v4() ? AF_INET : AF_INET6, stream ? SOCK_STREAM : SOCK_DGRAM);
  if (!fd.ok()) return fd.error();
  SocketGuard guard(*fd);
  // Checked again with the chosen source, since the network may have changed since Validate.
  if (Error err = verifyIdentity(*system_, working)) return Error::Wrap("dial " + network + " " + address, err);
  if (Error err = system_->BindInterface(*fd, working)) return Error::Wrap("dial " + network + " " + address, err);
  sockaddr_storage local{}, remote{};
  const socklen_t localLen = toSockaddr(working.Source.addr, 0, 0, local);
  if (Error err = BindSocket(*fd, reinterpret_cast<sockaddr*>(&local), localLen)) return err;
  const socklen_t remoteLen = toSockaddr(host->addr, port, scope, remote);
  if (Error err = ConnectSocket(dialCtx, *fd, reinterpret_cast<sockaddr*>(&remote), remoteLen,
                                Clock::now() + timings_.dial)) {
    return err;
  }
  const packetgateway::Target localTarget{working.Source.addr, localPort(*fd)};
  const packetgateway::Target remoteTarget{host->addr, port};
  std::shared_ptr<ownedConn> conn;
  if (stream) {
    // The descriptor now belongs to the connection; until here the guard covered the early
    // returns. The weak reference keeps a connection from holding the path alive.
    conn = std::make_shared<ownedConn>(guard.release(), packetgateway::ConnKind::kStream, localTarget, remoteTarget,
                                       weak_from_this());
  } else {
    conn = std::make_shared<ownedDatagram>(guard.release(), packetgateway::ConnKind::kDatagram, localTarget,
                                           remoteTarget, weak_from_this());
    if (conn->SetReadBuffer(kDatagramReceiveBuffer)) {
      conn->Close();
      return exitcodes::kBindingFailed;
    }
  }
  {
    // Testing closed_ and registering under one lock leaves no gap: either Close finds this
    // connection in the map or this dial sees closed_.
    std::lock_guard lock(mu_);
    if (!closed_) {
      connections_.emplace(conn.get(), conn);
      return conn;
    }
  }
  conn->Close();  // outside mu_: the close tells the path to forget it
  return kErrClosedConn;
}

void BoundPath::forget(ownedConn* conn) {
  std::lock_guard lock(mu_);
  connections_.erase(conn);
}

Error BoundPath::Close() {
  // Comes first so dials waiting in connect give up.
  token_->Cancel();
  std::vector<std::shared_ptr<ownedConn>> open;
  {
    std::lock_guard lock(mu_);
    if (closed_) return {};
    closed_ = true;
    for (auto& [raw, weak] : connections_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  std::vector<Error> failures;
  // Closing waits until mu_ is released, because a closing connection calls forget, which takes
  // mu_.
  for (auto& c : open) failures.push_back(c->CloseOnce());
  return Error::Join(failures);
}

}  // namespace velora::ternwick::physical
