// The proxy's sockets on Windows (Winsock): WSAPoll with one-second waits so both loops
// notice a stop within a second; no batch receive exists, so the UDP reader drains the
// socket without blocking and hands its misses to the workers once per drain.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>

#include "desktop/dns/dns_proxy_server.h"
#include "desktop/dns/peer_keys.h"
#include "desktop/dns/proxy_server_base.h"
#include "desktop/dns/source_filter.h"
#include "desktop/dns/tcp_address_cap.h"
#include "desktop/dns/tcp_query_frame.h"
#include "internal/dnspolicy/upstream_socket.h"
#include "internal/dnspolicy/socket_address.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// Answers DNS queries arriving on one UDP and one TCP socket that share an address and port.
// Listen opens both and hands them to WinProxyServer, whose two loops answer cache hits themselves
// and copy each miss into a QueryJob taken from workers_. The answer to a job leaves through
// sendUdp or answerTcpAndClose. An accepted TCP socket therefore belongs to tcpLoop until its job
// is submitted, and to the answering side from then on. Job slots taken with Acquire must be
// either submitted or released.
constexpr size_t kUdpBatch = 64;
// udpLoop copies up to this many bytes into a job's query, so that storage must be at least as
// large.
constexpr size_t kUdpBuffer = 4096;
// TCP deadlines are checked once per wake as well, so on a quiet server a connection can stay open
// up to about this long past its deadline.
constexpr int kPollMs = 1000;
// The largest frame SendTcpAnswer can build, 65537 bytes: accepted sockets are non-blocking and
// the frame goes out in a single send, so the buffer is sized to take it whole.
constexpr int kTcpSendBuffer = 2 + 65535;

// Reads the thread's last Winsock error, so call it before anything else, such as closesocket, can
// overwrite that value.
Error WsaError(const char* op) { return Errorf("%s: Winsock error %d", op, WSAGetLastError()); }

bool WouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

// Both loops read or accept until the call would block; on a blocking socket they would hang there
// and not get back to the stopping() test.
void SetNonBlocking(SOCKET s) {
  u_long on = 1;
  ioctlsocket(s, FIONBIO, &on);
}

// The answer behind its two-byte length in one send; errors are ignored.
void SendTcpAnswer(SOCKET s, std::span<const uint8_t> answer, std::vector<uint8_t>& frame) {
  // The length prefix has 16 bits, so a longer answer cannot be framed and nothing is sent.
  if (answer.size() > 65535) return;
  // High byte first: 300 bytes give 1 and 44. assign also clears the previous answer, so a caller
  // can reuse one frame vector.
  frame.assign({static_cast<uint8_t>(answer.size() >> 8), static_cast<uint8_t>(answer.size())});
  frame.insert(frame.end(), answer.begin(), answer.end());
  (void)::send(s, reinterpret_cast<const char*>(frame.data()), static_cast<int>(frame.size()), 0);
}

class WinProxyServer : public ProxyServerBase {
 public:
  // Takes ownership of both sockets, which Listen has already bound and made non-blocking.
  WinProxyServer(SOCKET udp, SOCKET tcp, std::string local) : udp_(udp), tcp_(tcp), local_(std::move(local)) {}
  ~WinProxyServer() override { closeSockets(); }

  std::string LocalAddress() const override { return local_; }

 private:
  void closeSockets() override {
    // Closed sockets are marked INVALID_SOCKET, so the destructor can call this again after an
    // earlier close without closing a handle twice.
    for (SOCKET* s : {&udp_, &tcp_}) {
      if (*s != INVALID_SOCKET) closesocket(*s);
      *s = INVALID_SOCKET;
    }
  }
  void sendUdp(const QueryJob& job, std::span<const uint8_t> answer) override {
    if (::sendto(udp_, reinterpret_cast<const char*>(answer.data()), static_cast<int>(answer.size()), 0,
                 reinterpret_cast<const sockaddr*>(job.peer.data()), static_cast<int>(job.peerLength)) < 0 &&
        !stopping()) {
      log("DNS Proxy UDP write error: %v", WsaError("sendto"));
    }
  }
  // Owns the connection and closes it in every case; an empty answer means the client sees the
  // close and no data. Call it once per job, since the handle value may be reused after the close.
  void answerTcpAndClose(intptr_t connection, std::span<const uint8_t> answer) override {
    if (connection < 0) return;
    std::vector<uint8_t> frame;
    if (!answer.empty()) SendTcpAnswer(static_cast<SOCKET>(connection), answer, frame);
    closesocket(static_cast<SOCKET>(connection));
  }

  void udpLoop() override;
  void tcpLoop() override;

  SOCKET udp_;
  SOCKET tcp_;
  const std::string local_;
};

void WinProxyServer::udpLoop() {
  std::vector<uint8_t> buffer(kUdpBuffer);
  std::vector<uint8_t> reply;
  reply.reserve(512);
  // After a drain, entries below used hold filled jobs and those from used to taken are still
  // empty.
  std::array<QueryJob*, kUdpBatch> jobs{};
  SourceFilter filter;
  QueryResolver& engine = *settings_.resolver;
  while (!stopping()) {
    WSAPOLLFD fd{udp_, POLLRDNORM, 0};
    if (WSAPoll(&fd, 1, kPollMs) <= 0) continue;
    // Slots are taken before reading and there may be fewer than asked for, even none. Cache hits
    // need no slot, so they are still answered then.
    size_t taken = workers_->Acquire(std::span<QueryJob*>(jobs.data(), jobs.size()));
    size_t used = 0;
    // The bound makes the loop submit its jobs and look at stopping() even under constant traffic.
    // Dropped and cached datagrams use up turns too; what remains in the socket wakes the next
    // WSAPoll.
    for (size_t n = 0; n < kUdpBatch; ++n) {
      sockaddr_storage peer{};
      int peerLength = sizeof peer;
      const int length = ::recvfrom(udp_, reinterpret_cast<char*>(buffer.data()), static_cast<int>(buffer.size()), 0,
                                    reinterpret_cast<sockaddr*>(&peer), &peerLength);
      if (length < 0) {
        // WSAEMSGSIZE: a datagram over 4096 bytes, dropped; WSAECONNRESET: an ICMP error.
        const int err = WSAGetLastError();
        if (err == WSAEMSGSIZE || err == WSAECONNRESET) continue;
        // Would-block is the normal end of a drain, and an error while stopping is expected, so
        // neither is logged.
        if (!WouldBlock() && !stopping()) log("DNS Proxy UDP read error: %v", WsaError("recvfrom"));
        break;
      }
      if (static_cast<size_t>(length) < kMinDnsQuery || !IsFamily(peer)) continue;
      if (!filter.Allowed(KeyOf(peer))) {
        counters_.foreignSources.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      if (engine.ResolveFromCache({buffer.data(), static_cast<size_t>(length)}, reply)) {
        if (::sendto(udp_, reinterpret_cast<const char*>(reply.data()), static_cast<int>(reply.size()), 0,
                     reinterpret_cast<const sockaddr*>(&peer), peerLength) < 0) {
          log("DNS Proxy UDP write error: %v", WsaError("sendto"));
        }
        continue;
      }
      // Out of slots, the miss is dropped without a reply, but reading goes on because later
      // datagrams may be cache hits. With 2 slots and 10 misses, 8 are counted here.
      if (used == taken) {
        counters_.overload.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      QueryJob& job = *jobs[used++];
      job.kind = QueryJob::Kind::kUdp;
      job.length = static_cast<size_t>(length);
      // Query and peer are copied because the next recvfrom overwrites the buffer while the job
      // waits.
      std::memcpy(job.query.data(), buffer.data(), job.length);
      job.peerLength = static_cast<uint32_t>(peerLength);
      std::memcpy(job.peer.data(), &peer, std::min<size_t>(job.peerLength, job.peer.size()));
      job.sender = SenderOf(peer);
      job.arrived = Clock::now();
    }
    // Every slot taken is accounted for: with 64 taken and 3 used, 3 are submitted and 61 go back.
    submit(std::span<QueryJob*>(jobs.data(), used));
    workers_->Release(std::span<QueryJob* const>(jobs.data() + used, taken - used));
  }
}

// One thread serves a fixed table of connections. Each carries one query and is then closed or
// handed to a worker, so the table holds only connections still sending.
void WinProxyServer::tcpLoop() {
  struct Connection {
    SOCKET socket = INVALID_SOCKET;
    TcpQueryFrame frame;
    // Set at accept and not extended by later reads, so sending byte by byte gains no time. All
    // get the same allowance, so the smallest deadline marks the oldest connection.
    Clock::time_point deadline;
    SenderKey sender;
    AddressKey address;
  };
  // At least one slot, because acceptAll dereferences the result of min_element, which is end()
  // for an empty table.
  const size_t capacity = settings_.limits.tcpConnections == 0 ? 1 : settings_.limits.tcpConnections;
  const size_t perAddress = TcpPerAddressCap(settings_.limits, capacity);
  std::vector<Connection> connections(capacity);
  std::vector<WSAPOLLFD> fds;
  // slots[i] is the table index behind fds[i]; SIZE_MAX marks the listening socket.
  std::vector<size_t> slots;
  fds.reserve(capacity + 1);
  slots.reserve(capacity + 1);
  std::vector<uint8_t> reply;
  std::vector<uint8_t> frame;
  SourceFilter filter;
  QueryResolver& engine = *settings_.resolver;

  auto close = [&](Connection& c) {
    closesocket(c.socket);
    c.socket = INVALID_SOCKET;
  };
  auto finish = [&](Connection& c) {
    if (engine.ResolveFromCache(c.frame.Query(), reply)) {
      SendTcpAnswer(c.socket, reply, frame);
      return close(c);
    }
    QueryJob* job = nullptr;
    if (workers_->Acquire(std::span<QueryJob*>(&job, 1)) == 0) {
      counters_.overload.fetch_add(1, std::memory_order_relaxed);
      return close(c);
    }
    job->kind = QueryJob::Kind::kTcp;
    job->connection = static_cast<intptr_t>(c.socket);
    job->length = c.frame.Query().size();
    std::memcpy(job->query.data(), c.frame.Query().data(), job->length);
    job->sender = c.sender;
    job->arrived = Clock::now();
    submit(std::span<QueryJob*>(&job, 1));
    // The slot is freed without closing, since the job now owns the socket. The worker may already
    // have answered and closed it, so nothing may use it after submit.
    c.socket = INVALID_SOCKET;
  };
  auto readConnection = [&](Connection& c) {
    for (;;) {
      std::span<uint8_t> space = c.frame.Space();
      const int r = ::recv(c.socket, reinterpret_cast<char*>(space.data()), static_cast<int>(space.size()), 0);
      // This test comes first because would-block is also negative; what is left is an error or,
      // for 0, a client that ended before its query was complete.
      if (r < 0 && WouldBlock()) return;
      if (r <= 0) return close(c);
      switch (c.frame.Commit(static_cast<size_t>(r))) {
        case TcpQueryFrame::State::kNeedMore: continue;
        case TcpQueryFrame::State::kRejected: return close(c);
        case TcpQueryFrame::State::kComplete: return finish(c);
      }
    }
  };
  auto acceptAll = [&] {
    for (;;) {
      sockaddr_storage peer{};
      int length = sizeof peer;
      const SOCKET s = ::accept(tcp_, reinterpret_cast<sockaddr*>(&peer), &length);
      if (s == INVALID_SOCKET) {
        if (!WouldBlock() && !stopping()) log("DNS Proxy TCP accept error: %v", WsaError("accept"));
        return;
      }
      const AddressKey address = IsFamily(peer) ? KeyOf(peer) : AddressKey{};
      if (!IsFamily(peer) || !filter.Allowed(address)) {
        counters_.foreignSources.fetch_add(1, std::memory_order_relaxed);
        closesocket(s);
        continue;
      }
      // Loopback clients share an address, so only the total capacity limits them.
      if (!IsLoopbackKey(address)) {
        // One address holds at most its share: its own oldest connection gives way.
        if (auto oldest = OldestOverAddressCap(connections, address, perAddress,
                                               [](const Connection& open) { return open.socket != INVALID_SOCKET; })) {
          counters_.tcpRefused.fetch_add(1, std::memory_order_relaxed);
          close(connections[*oldest]);
        }
      }
      Connection* free = nullptr;
      for (Connection& c : connections) {
        if (c.socket == INVALID_SOCKET) {
          free = &c;
          break;
        }
      }
      if (free == nullptr) {
        // Every slot holds a connection still sending its query: the oldest gives way.
        counters_.tcpRefused.fetch_add(1, std::memory_order_relaxed);
        free = &*std::min_element(connections.begin(), connections.end(),
                                  [](const Connection& a, const Connection& b) { return a.deadline < b.deadline; });
        close(*free);
      }
      SetNonBlocking(s);
      (void)::setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&kTcpSendBuffer),
                         sizeof kTcpSendBuffer);
      free->socket = s;
      // Clears whatever the slot's previous connection left half read.
      free->frame.Reset();
      free->deadline = Clock::now() + settings_.limits.tcpExchange;
      free->sender = SenderOf(peer);
      free->address = address;
      // The query may already be there, so reading now can free the slot before the next accept.
      readConnection(*free);
    }
  };

  while (!stopping()) {
    fds.clear();
    slots.clear();
    fds.push_back({tcp_, POLLRDNORM, 0});
    slots.push_back(SIZE_MAX);
    for (size_t i = 0; i < connections.size(); ++i) {
      if (connections[i].socket == INVALID_SOCKET) continue;
      fds.push_back({connections[i].socket, POLLRDNORM, 0});
      slots.push_back(i);
    }
    if (WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), kPollMs) > 0) {
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // The listener is entry 0, so acceptAll runs first and may empty or refill slots that were
        // polled. Empty ones are skipped; a refilled one at worst reads would-block.
        if (slots[i] == SIZE_MAX) {
          acceptAll();
        } else if (connections[slots[i]].socket != INVALID_SOCKET) {
          readConnection(connections[slots[i]]);
        }
      }
    }
    const Clock::time_point now = Clock::now();
    for (Connection& c : connections) {
      if (c.socket != INVALID_SOCKET && c.deadline <= now) close(c);
    }
  }
  for (Connection& c : connections) {
    if (c.socket != INVALID_SOCKET) close(c);
  }
}

}  // namespace

Result<std::shared_ptr<ProxyServer>> ProxyServer::Listen(const std::string& address) {
  // WSAStartup runs once per process, and its result is kept for later calls.
  static const int started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) return Errorf("listen udp %s: %w", address, Errorf("WSAStartup: Winsock error %d", started));
  auto resolved = ResolveListenAddress(address);
  if (!resolved.ok()) return Errorf("resolve udp addr %s: %w", address, resolved.error());
  const auto& [ip, port] = *resolved;
  sockaddr_storage sa{};
  const int length = dnspolicy::socketaddr::ToSockaddr(ip, port, &sa);
  const int family = ip.is4 ? AF_INET : AF_INET6;

  SOCKET udp = ::socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (udp == INVALID_SOCKET) return Errorf("listen udp %s: %w", address, WsaError("socket"));
  // Another program on the port must make this bind fail, not share it.
  BOOL exclusive = TRUE;
  ::setsockopt(udp, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
  if (::bind(udp, reinterpret_cast<sockaddr*>(&sa), length) != 0) {
    // The error is taken before closesocket can replace it.
    Error err = WsaError("bind");
    closesocket(udp);
    return Errorf("listen udp %s: %w", address, err);
  }
  SetNonBlocking(udp);
  // Reads back the real port, which differs from the requested one when that was 0. TCP then binds
  // to this same address, so both protocols share the port or Listen fails.
  sockaddr_storage bound{};
  int boundLength = sizeof bound;
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  auto peer = dnspolicy::SocketPeerOf(&bound);
  const std::string local = peer ? dnspolicy::SocketAddressText(peer->address, peer->port) : address;

  SOCKET tcp = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (tcp == INVALID_SOCKET || ::setsockopt(tcp, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                                            reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0 ||
      ::bind(tcp, reinterpret_cast<sockaddr*>(&bound), boundLength) != 0 || ::listen(tcp, SOMAXCONN) != 0) {
    Error err = WsaError(tcp == INVALID_SOCKET ? "socket" : "bind");
    if (tcp != INVALID_SOCKET) closesocket(tcp);
    closesocket(udp);
    return Errorf("listen tcp %s: %w", local, err);
  }
  SetNonBlocking(tcp);
  // From here the server object closes the sockets.
  return std::shared_ptr<ProxyServer>(std::make_shared<WinProxyServer>(udp, tcp, local));
}

}  // namespace velora
