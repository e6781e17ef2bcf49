// What the LAN-pair namespace tests share: veth links between namespaces and a TCP echo
// service on the LAN host.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/netns.h"

namespace velora::lanpairtest {

using testsupport::NetNs;

// A veth pair "<name>a" in `a` and "<name>b" in `b`, addressed and up.
inline void Link(const NetNs& a, const std::string& a_addr, const NetNs& b, const std::string& b_addr,
                 const std::string& name) {
  ASSERT_FALSE(testsupport::RunCommand({"ip", "link", "add", name + "a", "type", "veth", "peer", "name", name + "b"}));
  ASSERT_FALSE(testsupport::RunCommand({"ip", "link", "set", name + "a", "netns", a.name()}));
  ASSERT_FALSE(testsupport::RunCommand({"ip", "link", "set", name + "b", "netns", b.name()}));
  ASSERT_FALSE(a.Exec({"ip", "addr", "add", a_addr, "dev", name + "a"}));
  ASSERT_FALSE(b.Exec({"ip", "addr", "add", b_addr, "dev", name + "b"}));
  ASSERT_FALSE(a.Exec({"ip", "link", "set", name + "a", "up"}));
  ASSERT_FALSE(b.Exec({"ip", "link", "set", name + "b", "up"}));
}

// A blocking TCP echo on the LAN host that half-closes after its input ends, counting
// the connections that ended.
struct EchoServer {
  int listener = -1;
  std::atomic<int> ended{0};
  std::thread thread;
  std::mutex mu;
  std::vector<std::thread> connections;
  void Start() {
    thread = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(mu);
        connections.emplace_back([this, fd] {
          char buf[65536];
          for (;;) {
            const long n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
          }
          ::shutdown(fd, SHUT_WR);
          ::close(fd);
          ++ended;
        });
      }
    });
  }
  ~EchoServer() {
    ::shutdown(listener, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    for (std::thread& connection : connections) connection.join();  // their relays ended first
    ::close(listener);
  }
};

// Sends `text` on a connected socket and reads as many bytes back.
inline std::string Echo(int fd, const std::string& text) {
  EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<long>(text.size()));
  std::string got;
  char buf[4096];
  while (got.size() < text.size()) {
    const long n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A socket of `type` connected to 127.0.0.1:`port` from the calling thread's namespace,
// with a receive limit of 8 s: connect's result.
inline int ConnectLoopback(int type, uint16_t port, int* fd) {
  *fd = ::socket(AF_INET, type, 0);
  timeval limit{8, 0};
  ::setsockopt(*fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(*fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

}  // namespace velora::lanpairtest
