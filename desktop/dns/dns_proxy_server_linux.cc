// The proxy's sockets on Linux: recvmmsg/sendmmsg batches on UDP, one epoll loop for TCP,
// an eventfd that wakes both at stop.
//
// On a non-loopback address UDP listens with two sockets in one SO_REUSEPORT group, and a
// classic BPF program picks the socket by the device the datagram came in on: the first
// gets what the machine sent itself (over loopback), the second what came over a link.
// Only the first may carry one of the machine's own addresses as its source; over a link
// that source is forged (IPv6 does not drop it as IPv4 does).
#include <arpa/inet.h>
#include <linux/filter.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/dns/dns_proxy_server.h"
#include "desktop/dns/peer_keys.h"
#include "desktop/dns/proxy_server_base.h"
#include "desktop/dns/source_filter.h"
#include "desktop/dns/tcp_address_cap.h"
#include "desktop/dns/tcp_query_frame.h"
#include "internal/netaddr/host_port.h"
#include "internal/dnspolicy/upstream_socket.h"
#include "internal/dnspolicy/socket_address.h"

namespace velora {
namespace {

constexpr size_t kUdpBatch = 64;
constexpr size_t kUdpBuffer = 4096;
constexpr uint64_t kListenTag = UINT64_MAX;
constexpr uint64_t kWakeTag = UINT64_MAX - 1;
constexpr int kTcpSendBuffer = 2 + 65535;  // an empty buffer always takes one whole answer
constexpr auto kAcceptPause = std::chrono::seconds(1);
constexpr uint32_t kLoopbackIndex = 1;  // the loopback device is always the first one made

Error Errno(const char* op) { return Errorf("%s: %s", op, std::strerror(errno)); }


// The answer behind its two-byte length, in one send; errors are ignored (the client
// simply gets no answer).
void SendTcpAnswer(int fd, std::span<const uint8_t> answer) {
  if (answer.size() > 65535) return;
  uint8_t prefix[2] = {static_cast<uint8_t>(answer.size() >> 8), static_cast<uint8_t>(answer.size())};
  iovec iov[2] = {{prefix, 2}, {const_cast<uint8_t*>(answer.data()), answer.size()}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  (void)::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
}

class LinuxProxyServer : public ProxyServerBase {
 public:
  // `udp` gets only what came in over loopback when `udpLoopbackOnly` (a loopback address,
  // or split with `udpLink` getting the rest); `udpLink` is -1 when not split.
  LinuxProxyServer(int udp, int udpLink, bool udpLoopbackOnly, int tcp, int wake, std::string local)
      : udp_(udp),
        udpLink_(udpLink),
        udpLoopbackOnly_(udpLoopbackOnly),
        tcp_(tcp),
        wake_(wake),
        local_(std::move(local)) {}
  ~LinuxProxyServer() override { closeSockets(); }

  std::string LocalAddress() const override { return local_; }

 private:
  void wake() override {
    const uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  void closeSockets() override {
    for (int* fd : {&udp_, &udpLink_, &tcp_, &wake_}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
  }
  void sendUdp(const QueryJob& job, std::span<const uint8_t> answer) override {
    if (::sendto(udp_, answer.data(), answer.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(job.peer.data()),
                 job.peerLength) < 0 &&
        !stopping()) {
      log("DNS Proxy UDP write error: %v", Errno("sendto"));
    }
  }
  void answerTcpAndClose(intptr_t connection, std::span<const uint8_t> answer) override {
    if (connection < 0) return;
    if (!answer.empty()) SendTcpAnswer(static_cast<int>(connection), answer);
    ::close(static_cast<int>(connection));
  }

  void udpLoop() override;
  void sendUdpBatch(int fd, mmsghdr* out, size_t count);
  void tcpLoop() override;

  int udp_;
  int udpLink_;
  const bool udpLoopbackOnly_;
  int tcp_;
  int wake_;
  const std::string local_;
};

void LinuxProxyServer::udpLoop() {
  struct Slot {
    std::array<uint8_t, kUdpBuffer> buffer;
    sockaddr_storage peer;
  };
  // Everything the loop needs is allocated here, once.
  auto slots = std::make_unique<Slot[]>(kUdpBatch);
  std::array<mmsghdr, kUdpBatch> in{};
  std::array<iovec, kUdpBatch> inIov{};
  std::array<mmsghdr, kUdpBatch> out{};
  std::array<iovec, kUdpBatch> outIov{};
  std::array<std::vector<uint8_t>, kUdpBatch> replies;
  for (auto& r : replies) r.reserve(512);
  std::array<size_t, kUdpBatch> misses{};
  std::array<QueryJob*, kUdpBatch> jobs{};
  SourceFilter filter;
  QueryResolver& engine = *settings_.resolver;
  // poll skips a negative descriptor, so a missing link socket costs nothing.
  pollfd fds[3] = {{wake_, POLLIN, 0}, {udp_, POLLIN, 0}, {udpLink_, POLLIN, 0}};
  // Per socket: a full batch means more may be queued, so read again before sleeping.
  bool more[2] = {false, false};

  while (!stopping()) {
    if (!more[0] && !more[1]) {
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) log("DNS Proxy UDP read error: %v", Errno("poll"));
      if (fds[0].revents != 0) return;
      more[0] = fds[1].revents != 0;
      more[1] = fds[2].revents != 0;
    }
    const size_t side = more[0] ? 0 : 1;
    const int fd = side == 0 ? udp_ : udpLink_;
    const bool fromLoopback = side == 0 && udpLoopbackOnly_;
    for (size_t i = 0; i < kUdpBatch; ++i) {
      inIov[i] = {slots[i].buffer.data(), kUdpBuffer};
      in[i].msg_hdr = msghdr{};
      in[i].msg_hdr.msg_name = &slots[i].peer;
      in[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      in[i].msg_hdr.msg_iov = &inIov[i];
      in[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, in.data(), kUdpBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      more[side] = false;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      if (stopping()) return;
      log("DNS Proxy UDP read error: %v", Errno("recvmmsg"));
      continue;
    }
    more[side] = static_cast<size_t>(n) == kUdpBatch;
    size_t hits = 0;
    size_t missCount = 0;
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
      const size_t length = in[i].msg_len;
      if (length < kMinDnsQuery || (in[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || !IsFamily(slots[i].peer)) continue;
      if (!filter.Allowed(KeyOf(slots[i].peer), fromLoopback)) {
        counters_.foreignSources.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      std::vector<uint8_t>& reply = replies[hits];
      if (engine.ResolveFromCache({slots[i].buffer.data(), length}, reply)) {
        outIov[hits] = {reply.data(), reply.size()};
        out[hits].msg_hdr = msghdr{};
        out[hits].msg_hdr.msg_name = &slots[i].peer;
        out[hits].msg_hdr.msg_namelen = in[i].msg_hdr.msg_namelen;
        out[hits].msg_hdr.msg_iov = &outIov[hits];
        out[hits].msg_hdr.msg_iovlen = 1;
        ++hits;
      } else {
        misses[missCount++] = i;
      }
    }
    if (missCount > 0) {
      const Clock::time_point arrived = Clock::now();
      const size_t taken = workers_->Acquire(std::span<QueryJob*>(jobs.data(), missCount));
      for (size_t j = 0; j < taken; ++j) {
        const size_t i = misses[j];
        QueryJob& job = *jobs[j];
        job.kind = QueryJob::Kind::kUdp;
        job.length = in[i].msg_len;
        std::memcpy(job.query.data(), slots[i].buffer.data(), job.length);
        job.peerLength = in[i].msg_hdr.msg_namelen;
        std::memcpy(job.peer.data(), &slots[i].peer, std::min<size_t>(job.peerLength, job.peer.size()));
        job.sender = SenderOf(slots[i].peer);
        job.arrived = arrived;
      }
      counters_.overload.fetch_add(missCount - taken, std::memory_order_relaxed);
      submit(std::span<QueryJob*>(jobs.data(), taken));
    }
    sendUdpBatch(fd, out.data(), hits);
  }
}

void LinuxProxyServer::sendUdpBatch(int fd, mmsghdr* out, size_t count) {
  size_t sent = 0;
  while (sent < count) {
    const int r = ::sendmmsg(fd, out + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (!stopping()) log("DNS Proxy UDP write error: %v", Errno("sendmmsg"));
      ++sent;  // that answer is lost; go on with the rest
      continue;
    }
    sent += static_cast<size_t>(r);
  }
}

struct TcpConnection {
  int fd = -1;
  TcpQueryFrame frame;
  Clock::time_point deadline;  // accepted at deadline minus the exchange time
  SenderKey sender;
  AddressKey address;
};

// The open connection accepted first (all are open when the slots are full).
size_t OldestConnection(const std::vector<TcpConnection>& connections) {
  size_t oldest = 0;
  for (size_t slot = 1; slot < connections.size(); ++slot) {
    if (connections[slot].deadline < connections[oldest].deadline) oldest = slot;
  }
  return oldest;
}

void LinuxProxyServer::tcpLoop() {
  using Connection = TcpConnection;
  const size_t capacity = settings_.limits.tcpConnections == 0 ? 1 : settings_.limits.tcpConnections;
  const size_t perAddress = TcpPerAddressCap(settings_.limits, capacity);
  std::vector<Connection> connections(capacity);
  std::vector<size_t> freeSlots;
  freeSlots.reserve(capacity);
  for (size_t i = capacity; i > 0; --i) freeSlots.push_back(i - 1);
  std::vector<uint8_t> reply;
  reply.reserve(512);
  SourceFilter filter;
  QueryResolver& engine = *settings_.resolver;

  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    log("DNS Proxy TCP accept error: %v", Errno("epoll_create1"));
    return;
  }
  auto watch = [&](int op, int fd, uint32_t events, uint64_t tag) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    return ::epoll_ctl(ep, op, fd, &ev);
  };
  watch(EPOLL_CTL_ADD, tcp_, EPOLLIN, kListenTag);
  watch(EPOLL_CTL_ADD, wake_, EPOLLIN, kWakeTag);

  auto close = [&](size_t slot) {
    Connection& c = connections[slot];
    ::close(c.fd);  // also leaves the epoll set
    c.fd = -1;
    freeSlots.push_back(slot);
  };
  // The query is complete: answer from the cache here, or hand it to a worker.
  auto finish = [&](size_t slot) {
    Connection& c = connections[slot];
    if (engine.ResolveFromCache(c.frame.Query(), reply)) {
      SendTcpAnswer(c.fd, reply);
      return close(slot);
    }
    QueryJob* job = nullptr;
    if (workers_->Acquire(std::span<QueryJob*>(&job, 1)) == 0) {
      counters_.overload.fetch_add(1, std::memory_order_relaxed);
      return close(slot);
    }
    watch(EPOLL_CTL_DEL, c.fd, 0, 0);
    job->kind = QueryJob::Kind::kTcp;
    job->connection = c.fd;
    job->length = c.frame.Query().size();
    std::memcpy(job->query.data(), c.frame.Query().data(), job->length);
    job->sender = c.sender;
    job->arrived = Clock::now();
    submit(std::span<QueryJob*>(&job, 1));
    c.fd = -1;
    freeSlots.push_back(slot);
  };
  auto readConnection = [&](size_t slot) {
    Connection& c = connections[slot];
    for (;;) {
      std::span<uint8_t> space = c.frame.Space();
      const ssize_t r = ::read(c.fd, space.data(), space.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (r <= 0) return close(slot);
      switch (c.frame.Commit(static_cast<size_t>(r))) {
        case TcpQueryFrame::State::kNeedMore: continue;
        case TcpQueryFrame::State::kRejected: return close(slot);
        case TcpQueryFrame::State::kComplete: return finish(slot);
      }
    }
  };
  bool acceptPaused = false;
  Clock::time_point acceptResume{};
  auto acceptAll = [&] {
    for (;;) {
      sockaddr_storage peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept4(tcp_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (stopping()) return;
        log("DNS Proxy TCP accept error: %v", Errno("accept"));
        // Out of descriptors or memory: stop accepting for a moment instead of spinning.
        acceptPaused = true;
        acceptResume = Clock::now() + kAcceptPause;
        watch(EPOLL_CTL_MOD, tcp_, 0, kListenTag);
        return;
      }
      const AddressKey address = IsFamily(peer) ? KeyOf(peer) : AddressKey{};
      if (!IsFamily(peer) || !filter.Allowed(address)) {
        counters_.foreignSources.fetch_add(1, std::memory_order_relaxed);
        ::close(fd);
        continue;
      }
      if (!IsLoopbackKey(address)) {
        // One address holds at most its share: its own oldest connection gives way.
        if (auto oldest = OldestOverAddressCap(connections, address, perAddress,
                                               [](const Connection& open) { return open.fd >= 0; })) {
          counters_.tcpRefused.fetch_add(1, std::memory_order_relaxed);
          close(*oldest);
        }
      }
      if (freeSlots.empty()) {
        // Every slot holds a connection still sending its query: the oldest gives way, so
        // idle connections cannot shut out a client that asks at once.
        counters_.tcpRefused.fetch_add(1, std::memory_order_relaxed);
        close(OldestConnection(connections));
      }
      const size_t slot = freeSlots.back();
      freeSlots.pop_back();
      Connection& c = connections[slot];
      c.fd = fd;
      c.frame.Reset();
      c.deadline = Clock::now() + settings_.limits.tcpExchange;
      c.sender = SenderOf(peer);
      c.address = address;
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kTcpSendBuffer, sizeof kTcpSendBuffer);
      watch(EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLRDHUP, slot);
      readConnection(slot);  // the query is often there already
    }
  };

  std::array<epoll_event, 64> events{};
  while (!stopping()) {
    Clock::time_point next = Clock::time_point::max();
    for (const Connection& c : connections) {
      if (c.fd >= 0 && c.deadline < next) next = c.deadline;
    }
    if (acceptPaused && acceptResume < next) next = acceptResume;
    int timeoutMs = -1;
    if (next != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
      timeoutMs = left < 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60'000));
    }
    const int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), timeoutMs);
    if (n < 0 && errno != EINTR) log("DNS Proxy TCP accept error: %v", Errno("epoll_wait"));
    bool wake = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        wake = true;
      } else if (tag == kListenTag) {
        acceptAll();
      } else if (tag < connections.size() && connections[tag].fd >= 0) {
        readConnection(static_cast<size_t>(tag));
      }
    }
    if (wake) break;
    const Clock::time_point now = Clock::now();
    for (size_t slot = 0; slot < connections.size(); ++slot) {
      if (connections[slot].fd >= 0 && connections[slot].deadline <= now) close(slot);
    }
    if (acceptPaused && now >= acceptResume) {
      acceptPaused = false;
      watch(EPOLL_CTL_MOD, tcp_, EPOLLIN, kListenTag);
    }
  }
  for (size_t slot = 0; slot < connections.size(); ++slot) {
    if (connections[slot].fd >= 0) close(slot);
  }
  ::close(ep);
}

bool IsLoopbackAddress(const sockaddr_storage& sa) {
  if (sa.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in&>(sa).sin_addr.s_addr) >> 24) == 127;
  }
  const in6_addr& a = reinterpret_cast<const sockaddr_in6&>(sa).sin6_addr;
  return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
}

// A bound UDP socket, in a SO_REUSEPORT group when `group`; -1 with errno set on failure.
int BindUdp(const sockaddr_storage& sa, socklen_t length, bool group) {
  const int fd = ::socket(sa.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if ((group && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), length) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Steers the group of `first` (joined first, index 0) and a second socket (index 1): index
// 0 for what came in on the loopback device, 1 for the rest.
bool SteerLoopbackToFirst(int first) {
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_AD_OFF + SKF_AD_IFINDEX)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kLoopbackIndex, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0),
      BPF_STMT(BPF_RET | BPF_K, 1),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
  return ::setsockopt(first, SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &program, sizeof program) == 0;
}

struct UdpListeners {
  int loopback = -1;  // or every datagram when `link` is -1
  int link = -1;
  bool loopbackOnly = false;
};

// On a loopback address one socket (only loopback traffic reaches it). Elsewhere the split
// pair; where the kernel cannot steer, one socket that trusts no source but loopback ones.
Result<UdpListeners> ListenUdp(const sockaddr_storage& sa, socklen_t length) {
  UdpListeners out;
  if (IsLoopbackAddress(sa)) {
    out.loopback = BindUdp(sa, length, false);
    if (out.loopback < 0) return Errno("bind");
    out.loopbackOnly = true;
    return out;
  }
  out.loopback = BindUdp(sa, length, true);
  if (out.loopback >= 0) {
    sockaddr_storage bound{};  // the port the kernel chose, when asked for 0
    socklen_t boundLength = sizeof bound;
    ::getsockname(out.loopback, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    out.link = BindUdp(bound, boundLength, true);
    if (out.link >= 0 && SteerLoopbackToFirst(out.loopback)) {
      out.loopbackOnly = true;
      return out;
    }
    if (out.link >= 0) ::close(out.link);
    ::close(out.loopback);
    out.link = -1;
  }
  out.loopback = BindUdp(sa, length, false);
  if (out.loopback < 0) return Errno("bind");
  return out;
}

}  // namespace

Result<std::shared_ptr<ProxyServer>> ProxyServer::Listen(const std::string& address) {
  auto resolved = ResolveListenAddress(address);
  if (!resolved.ok()) return Errorf("resolve udp addr %s: %w", address, resolved.error());
  const auto& [ip, port] = *resolved;
  sockaddr_storage sa{};
  socklen_t length = static_cast<socklen_t>(dnspolicy::socketaddr::ToSockaddr(ip, port, &sa));
  const int family = ip.is4 ? AF_INET : AF_INET6;

  auto listeners = ListenUdp(sa, length);
  if (!listeners.ok()) return Errorf("listen udp %s: %w", address, listeners.error());
  const int udp = listeners->loopback;
  const int udpLink = listeners->link;
  auto closeUdp = [&] {
    ::close(udp);
    if (udpLink >= 0) ::close(udpLink);
  };
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  ::getsockname(udp, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  auto peer = dnspolicy::SocketPeerOf(&bound);
  const std::string local = peer ? dnspolicy::SocketAddressText(peer->address, peer->port) : address;

  const int tcp = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (tcp < 0 || ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(tcp, reinterpret_cast<sockaddr*>(&bound), boundLength) != 0 || ::listen(tcp, SOMAXCONN) != 0) {
    Error err = Errno(tcp < 0 ? "socket" : "bind");
    if (tcp >= 0) ::close(tcp);
    closeUdp();
    return Errorf("listen tcp %s: %w", local, err);
  }
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    Error err = Errno("eventfd");
    ::close(tcp);
    closeUdp();
    return Errorf("listen udp %s: %w", address, err);
  }
  return std::shared_ptr<ProxyServer>(
      std::make_shared<LinuxProxyServer>(udp, udpLink, listeners->loopbackOnly, tcp, wake, local));
}

}  // namespace velora
