// Test-only helpers of the proxy tests: a tiny DNS client over UDP and TCP on the
// loopback address and a canned upstream answer.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/netio/dns_stub.h"
#include "internal/dnspolicy/dns_log.h"
#include "internal/runtime/format.h"
#include "testsupport/loopback_socket.h"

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

// One datagram to 127.0.0.1:port and its answer, or nullopt after `wait`.
inline std::optional<Bytes> UdpAsk(uint16_t port, const Bytes& message,
                                   std::chrono::milliseconds wait = std::chrono::milliseconds(2000)) {
  const testsupport::LoopbackSocket socket = testsupport::LoopbackSocket::Udp();
  testsupport::SendDatagram(socket.fd(), message.data(), message.size(), testsupport::LoopbackPeer(port));
  std::optional<Bytes> out;
  if (testsupport::WaitReadable(socket.fd(), wait)) {
    Bytes buf(65536);
    const long n = testsupport::ReceiveBytes(socket.fd(), buf.data(), buf.size());
    if (n > 0) out = Bytes(buf.begin(), buf.begin() + n);
  }
  return out;
}

// Everything the server sends until it closes or `wait` passes; `closed` tells which.
inline Bytes TcpReadAll(int fd, bool* closed, std::chrono::milliseconds wait = std::chrono::milliseconds(3000)) {
  Bytes out;
  *closed = false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!testsupport::WaitReadable(fd, left)) break;
    uint8_t buf[4096];
    const long n = testsupport::ReceiveBytes(fd, buf, sizeof buf);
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

}  // namespace velora::dnstest
