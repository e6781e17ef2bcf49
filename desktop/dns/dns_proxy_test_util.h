// Test-only helpers of the proxy tests: a tiny DNS client over UDP and TCP, a canned
// upstream answer, and a real `unbound` started inside a namespace the test made.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <span>
#include <string_view>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tunnel/dns_stub.h"
#include "internal/dnspolicy/dns_log.h"
#include "internal/runtime/format.h"
#include "testsupport/netns.h"

namespace velora::dnstest {

using Bytes = std::vector<uint8_t>;

// Collects a proxy's rendered log lines.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  dnspolicy::LogSink sink() {
    return [this](std::string_view format, std::span<const FmtArg> args) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(FormatArgs(format, args));
    };
  }
  int Count(std::string_view part) {
    std::lock_guard<std::mutex> lock(mu);
    int n = 0;
    for (const std::string& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
  bool Has(std::string_view part) { return Count(part) > 0; }
};

inline Bytes Query(const std::string& name, uint16_t qtype = 1, uint16_t id = 0x4242) {
  auto q = BuildDnsQuery(name, qtype, id);
  return q.ok() ? *q : Bytes();
}

inline sockaddr_in Loopback4(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

inline bool Readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
}

// One datagram to ip:port and its answer, or nullopt after `wait`.
inline std::optional<Bytes> UdpAsk(const std::string& ip, uint16_t port, const Bytes& message,
                                   std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa = Loopback4(ip, port);
  ::sendto(fd, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  std::optional<Bytes> out;
  if (Readable(fd, wait)) {
    Bytes buf(65536);
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n > 0) out = Bytes(buf.begin(), buf.begin() + n);
  }
  ::close(fd);
  return out;
}

inline int TcpConnect(const std::string& ip, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = Loopback4(ip, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes or `wait` passes; `closed` tells which.
inline Bytes TcpReadAll(int fd, bool* closed, std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
  Bytes out;
  *closed = false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!Readable(fd, left)) break;
    uint8_t buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      break;
    }
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

inline Bytes Framed(const Bytes& message) {
  Bytes out = {static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// The upstream's answer to an A query: one A record `a.b.c.d` with TTL 60.
// The query's records past its question (a client's EDNS record) are dropped.
inline Bytes AnswerA(const Bytes& query, const uint8_t (&ip)[4]) {
  size_t end = 12;
  while (end < query.size() && query[end] != 0) end += 1 + query[end];
  end += 5;  // the root label, type and class
  Bytes out(query.begin(), query.begin() + static_cast<std::ptrdiff_t>(std::min(end, query.size())));
  out[2] = 0x81;
  out[3] = 0x80;
  out[7] = 1;  // ANCOUNT
  out[8] = out[9] = out[10] = out[11] = 0;
  const uint8_t record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, ip[0], ip[1], ip[2], ip[3]};
  out.insert(out.end(), std::begin(record), std::end(record));
  return out;
}

inline int Rcode(const Bytes& message) { return message.size() > 3 ? message[3] & 0x0f : -1; }

// `unbound` answering the zone "test." from local data on ip:53 inside `ns`, in the
// foreground; killed (by its own process id) when the object goes.
class Unbound {
 public:
  static std::unique_ptr<Unbound> Start(const testsupport::NetNs& ns, const std::string& ip,
                                        const std::vector<std::string>& localData) {
    auto u = std::unique_ptr<Unbound>(new Unbound());
    u->dir_ = std::filesystem::temp_directory_path() / ("velora-unbound-" + ns.name());
    std::filesystem::create_directories(u->dir_);
    const std::string conf = (u->dir_ / "unbound.conf").string();
    std::ofstream out(conf);
    out << "server:\n  interface: " << ip << "\n  port: 53\n  do-daemonize: no\n  use-syslog: no\n"
        << "  logfile: \"\"\n  chroot: \"\"\n  username: \"\"\n  directory: \"" << u->dir_.string() << "\"\n"
        << "  pidfile: \"\"\n  do-ip6: no\n  num-threads: 1\n  module-config: \"iterator\"\n"
        << "  access-control: 0.0.0.0/0 allow\n  local-zone: \"test.\" static\n";
    for (const std::string& line : localData) out << "  local-data: \"" << line << "\"\n";
    out << "remote-control:\n  control-enable: no\n";
    out.close();
    u->pid_ = ::fork();
    if (u->pid_ == 0) {
      ::execlp("ip", "ip", "netns", "exec", ns.name().c_str(), "unbound", "-d", "-c", conf.c_str(), nullptr);
      ::_exit(127);
    }
    return u;
  }
  ~Unbound() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

 private:
  Unbound() = default;
  pid_t pid_ = -1;
  std::filesystem::path dir_;
};

}  // namespace velora::dnstest
