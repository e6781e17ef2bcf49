// Test-only DNS servers on 127.0.0.1 that misbehave on purpose: each answers a query
// with whatever its handler returns (raw datagrams, or raw bytes on a TCP connection).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace velora::dnspolicy::testing {

using Bytes = std::vector<uint8_t>;

// The few calls that differ between POSIX sockets and Winsock (sockets stay ints).
#ifdef _WIN32
inline int OpenTestSocket(int type) {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started ? static_cast<int>(::socket(AF_INET, type, 0)) : -1;
}
inline void CloseTestSocket(int fd) { ::closesocket(static_cast<SOCKET>(fd)); }
inline int PollTestSocket(pollfd* p, int ms) { return ::WSAPoll(p, 1, ms); }
inline constexpr int kTestSendFlags = 0;
#else
inline int OpenTestSocket(int type) { return ::socket(AF_INET, type, 0); }
inline void CloseTestSocket(int fd) { ::close(fd); }
inline int PollTestSocket(pollfd* p, int ms) { return ::poll(p, 1, ms); }
inline constexpr int kTestSendFlags = MSG_NOSIGNAL;
#endif

// Serves until destroyed; the handler runs on the server's thread.
class LoopbackServer {
 public:
  // UDP: every datagram in the returned list is sent back, in order.
  using UdpHandler = std::function<std::vector<Bytes>(const Bytes& query)>;
  // TCP: the query without its length prefix; the returned bytes are written as they are.
  using TcpHandler = std::function<Bytes(const Bytes& query)>;

  // `port` 0 picks a free one; a TCP and a UDP server may share a port.
  static std::unique_ptr<LoopbackServer> Udp(UdpHandler handler, uint16_t port = 0) {
    auto s = std::unique_ptr<LoopbackServer>(new LoopbackServer(SOCK_DGRAM, port));
    s->thread_ = std::thread([raw = s.get(), handler = std::move(handler)] { raw->serveUdp(handler); });
    return s;
  }
  static std::unique_ptr<LoopbackServer> Tcp(TcpHandler handler, uint16_t port = 0) {
    auto s = std::unique_ptr<LoopbackServer>(new LoopbackServer(SOCK_STREAM, port));
    ::listen(s->fd_, 16);
    s->thread_ = std::thread([raw = s.get(), handler = std::move(handler)] { raw->serveTcp(handler); });
    return s;
  }
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    CloseTestSocket(fd_);
  }
  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int queries() const { return queries_.load(); }

  // The length-prefixed form of a message.
  static Bytes Framed(const Bytes& msg) {
    Bytes out = {static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
    out.insert(out.end(), msg.begin(), msg.end());
    return out;
  }

 private:
  LoopbackServer(int type, uint16_t port) {
    fd_ = OpenTestSocket(type);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
  }
  bool readable(int fd) {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    return PollTestSocket(&p, 20) > 0;
  }
  void serveUdp(const UdpHandler& handler) {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      if (!readable(fd_)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const auto n = ::recvfrom(fd_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                                reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      ++queries_;
      for (const Bytes& d : handler(Bytes(buf.begin(), buf.begin() + n))) {
        ::sendto(fd_, reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size()), 0,
                 reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  void serveTcp(const TcpHandler& handler) {
    while (!stop_) {
      if (!readable(fd_)) continue;
      const int c = static_cast<int>(::accept(fd_, nullptr, nullptr));
      if (c < 0) continue;
      uint8_t len[2];
      if (readFull(c, len, 2)) {
        Bytes q((len[0] << 8) | len[1]);
        if (readFull(c, q.data(), q.size())) {
          ++queries_;
          const Bytes out = handler(q);
          size_t sent = 0;
          while (sent < out.size()) {
            const auto n = ::send(c, reinterpret_cast<const char*>(out.data()) + sent,
                                  static_cast<int>(out.size() - sent), kTestSendFlags);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
          }
        }
      }
      CloseTestSocket(c);
    }
  }
  bool readFull(int fd, uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n && !stop_) {
      if (!readable(fd)) continue;
      const auto r = ::recv(fd, reinterpret_cast<char*>(p) + got, static_cast<int>(n - got), 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return got == n;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace velora::dnspolicy::testing
