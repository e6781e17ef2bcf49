/*
 * Runs an HTTP server and a DNS responder, each on one background thread, with sockets created
 * inside a given network namespace. Start binds the socket, fills in the object and only then
 * launches its loop; the loop waits on the socket and on an eventfd together. The destructor
 * signals the eventfd, joins the thread and then closes the descriptors, so the loop never uses a
 * closed one. What the loops record is guarded by a mutex and handed out as copies.
 */
#include "testsupport/test_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "internal/runtime/format.h"

namespace velora::testsupport {
namespace {

// A socket bound to ip (port 0) inside the namespace.
Result<int> BoundSocket(const NetNs& ns, const std::string& ip, int type, int port = 0) {
  // The lambda cannot return a value through RunInside, so the descriptor and the error number
  // come back in these captured variables.
  int fd = -1;
  int err = 0;
  Error inside = ns.RunInside([&] {
    const bool v6 = ip.find(':') != std::string::npos;
    fd = ::socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      // Saved at once, because later calls may overwrite errno before the message is built.
      err = errno;
      return;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage at{};
    socklen_t length = sizeof(sockaddr_in);
    if (v6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&at);
      sin6->sin6_family = AF_INET6;
      sin6->sin6_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET6, ip.c_str(), &sin6->sin6_addr);
      length = sizeof(sockaddr_in6);
    } else {
      auto* sin = reinterpret_cast<sockaddr_in*>(&at);
      sin->sin_family = AF_INET;
      sin->sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, ip.c_str(), &sin->sin_addr);
    }
    // Only stream sockets listen; a datagram socket is ready once bound.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), length) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 16) != 0)) {
      err = errno;
      ::close(fd);
      fd = -1;
    }
  });
  // An error from RunInside itself comes first; a failed socket call is reported from err below.
  if (inside) return inside;
  if (fd < 0) return Errorf("test server socket on %s: %s", ip, std::strerror(err));
  return fd;
}

std::string PeerText(const sockaddr_in& sin) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf);
  return buf;
}

// Adds 1 to the eventfd counter. No code here reads the counter back, so the descriptor stays
// readable and every later WaitReadable on it reports the stop too, in Serve as well as in Loop.
void Wake(int fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

// Waits for `fd` or the wake descriptor; false when woken.
bool WaitReadable(int fd, int wake) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
  // A signal may interrupt poll, which is no reason to stop, so the wait starts again.
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  // The wake descriptor wins when both are ready. A hang-up or error on fd also gives true, and
  // the caller's next socket call then reports it.
  return !(fds[1].revents & POLLIN);
}

}  // namespace

std::string TestHttpServer::Response(const std::string& status, const std::string& body,
                                     const std::string& extra_headers) {
  // extra_headers goes in just before the blank line, so each header in it must end with its own
  // CRLF. For the body "hi" the length sent is 2.
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

Result<std::unique_ptr<TestHttpServer>> TestHttpServer::Start(const NetNs& ns, const std::string& ip,
                                                               Handler handler) {
  auto fd = BoundSocket(ns, ip, SOCK_STREAM);
  if (!fd.ok()) return fd.error();
  std::unique_ptr<TestHttpServer> s(new TestHttpServer);
  s->listen_fd_ = *fd;
  s->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  s->handler_ = std::move(handler);
  // Port 0 was bound, so the kernel chose a free port, which is read back here.
  sockaddr_storage at{};
  socklen_t len = sizeof at;
  ::getsockname(s->listen_fd_, reinterpret_cast<sockaddr*>(&at), &len);
  s->port_ = ntohs(reinterpret_cast<sockaddr_in*>(&at)->sin_port);  // the same place in both families
  // The thread keeps the raw address, which stays the same when the unique_ptr is moved to the
  // caller.
  s->thread_ = std::thread([raw = s.get()] { raw->Loop(); });
  return s;
}

TestHttpServer::~TestHttpServer() {
  Wake(wake_fd_);
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

std::vector<std::string> TestHttpServer::peers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peers_;
}

std::vector<std::string> TestHttpServer::WaitPeers(size_t n) const {
  std::unique_lock<std::mutex> lock(mu_);
  // The wait may end by time-out with fewer than n peers, so callers must check the size.
  cv_.wait_for(lock, std::chrono::seconds(5), [&] { return peers_.size() >= n; });
  return peers_;
}

// Connections are served one after another on this thread, so a stalled one holds up those behind
// it until its client leaves or the server stops.
void TestHttpServer::Loop() {
  while (WaitReadable(listen_fd_, wake_fd_)) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&sin), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the request is read, so WaitPeers also sees clients that send nothing or
      // are left without an answer.
      peers_.push_back(PeerText(sin));
      cv_.notify_all();
    }
    Serve(fd, PeerText(sin));
    ::close(fd);
  }
}

void TestHttpServer::Serve(int fd, const std::string&) {
  std::string head;
  char buf[4096];
  // Reads up to the blank line that ends the headers, in as many pieces as arrive. A head without
  // one is cut off at about 64 KiB and still handled.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    if (!WaitReadable(fd, wake_fd_)) return;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // The path lies between the first two spaces: in "GET /a HTTP/1.1" they are at 3 and 6, so
  // substr(4, 2) gives "/a".
  const size_t sp1 = head.find(' ');
  const size_t sp2 = head.find(' ', sp1 + 1);
  const std::string path = sp1 == std::string::npos ? "" : head.substr(sp1 + 1, sp2 - sp1 - 1);
  int n = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted per path over all connections: the first request for "/a" gets 0 and the next 1,
    // while "/b" starts at 0 again.
    n = counts_[path]++;
  }
  // Called without the lock, so a handler may call peers() on this server without a deadlock.
  const std::string response = handler_(path, n);
  if (response.empty()) {
    // Stall until the client gives up or the server stops.
    while (WaitReadable(fd, wake_fd_) && ::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    return;
  }
  size_t off = 0;
  while (off < response.size()) {
    // send may take only part of the data, hence the offset. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test program.
    const ssize_t w = ::send(fd, response.data() + off, response.size() - off, MSG_NOSIGNAL);
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

Result<std::unique_ptr<TestDnsResponder>> TestDnsResponder::Start(const NetNs& ns, const std::string& ip,
                                                                   std::map<std::string, std::string> records) {
  // Binds the standard DNS port, which must be free on this address inside the namespace.
  auto fd = BoundSocket(ns, ip, SOCK_DGRAM, 53);
  if (!fd.ok()) return fd.error();
  std::unique_ptr<TestDnsResponder> r(new TestDnsResponder);
  r->fd_ = *fd;
  r->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  r->records_ = std::move(records);
  r->thread_ = std::thread([raw = r.get()] { raw->Loop(); });
  return r;
}

TestDnsResponder::~TestDnsResponder() {
  Wake(wake_fd_);
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
  ::close(wake_fd_);
}

std::vector<std::string> TestDnsResponder::peers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peers_;
}

std::vector<std::string> TestDnsResponder::queries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queries_;
}

void TestDnsResponder::Loop() {
  uint8_t q[512];
  while (WaitReadable(fd_, wake_fd_)) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    const ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&sin), &len);
    // A DNS header has 12 bytes; anything shorter, or a failed receive, is ignored and leaves no
    // record.
    if (n < 12) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      peers_.push_back(PeerText(sin));
    }
    // The question: labels, then type and class.
    size_t at = 12;
    std::string name;
    while (at < static_cast<size_t>(n) && q[at] != 0) {
      const size_t l = q[at];
      if (at + 1 + l > static_cast<size_t>(n)) break;
      if (!name.empty()) name += '.';
      // Lower case, because DNS names ignore case and the keys of records_ are lower case.
      for (size_t i = 0; i < l; ++i) name += static_cast<char>(std::tolower(q[at + 1 + i]));
      at += 1 + l;
    }
    // Needs the zero byte that ends the name plus two bytes each of type and class.
    if (at + 5 > static_cast<size_t>(n)) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      queries_.push_back(name + " from " + PeerText(sin));
    }
    // For the name "a.b" the labels take bytes 12 to 15 and the zero is at 16, so the question
    // ends before 21.
    const size_t qend = at + 5;
    const uint16_t qtype = static_cast<uint16_t>(q[at + 1] << 8 | q[at + 2]);
    // The reply starts as a copy of the header and question, which keeps the query's ID for the
    // client to match.
    std::vector<uint8_t> reply(q, q + qend);
    reply[2] = 0x81;  // response, recursion desired
    reply[3] = 0x80;  // recursion available, rcode 0
    // Clears the answer, authority and additional counts, since whatever followed the question in
    // the query is not copied.
    reply[6] = reply[7] = reply[8] = reply[9] = reply[10] = reply[11] = 0;
    auto it = records_.find(name);
    if (it == records_.end()) {
      reply[3] |= 3;  // NXDOMAIN
    } else if (qtype == 1) {
      // One answer for type A. Other types of a known name keep a count of 0 and rcode 0: the name
      // exists but has no such record.
      reply[7] = 1;
      in_addr addr{};
      inet_pton(AF_INET, it->second.c_str(), &addr);
      const uint8_t* a = reinterpret_cast<const uint8_t*>(&addr);
      // 0xC0 0x0C points back to the name at offset 12; then come type A, class IN, a lifetime of
      // 30 seconds, the length 4 and the address in network order.
      const uint8_t answer[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, a[0], a[1], a[2], a[3]};
      reply.insert(reply.end(), std::begin(answer), std::end(answer));
    }
    ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&sin), len);
  }
}

}  // namespace velora::testsupport
