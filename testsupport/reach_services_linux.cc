/*
 * Opens both services in one namespace, contacts them from the other and reports the source
 * addresses that arrive, which shows whether a machine on the way rewrote them. A socket stays in
 * the namespace it was opened in, so the calling thread can accept and receive without entering
 * either one. The services are bound before the client starts, and the kernel queues the
 * connection and the datagram until they are read.
 */
#include "testsupport/reach_services.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velora::testsupport {

namespace {

sockaddr_in IPv4(const std::string& address, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  // An empty address leaves the zeroed field, which is the wildcard 0.0.0.0.
  if (!address.empty()) inet_pton(AF_INET, address.c_str(), &a.sin_addr);
  return a;
}

std::string Text(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

}  // namespace

std::string ReachTcpAndUdpServices(const NetNs& host, const NetNs& from, const std::string& address, uint16_t port,
                                   time_t wait_seconds) {
  int tcp = -1, udp = -1;
  (void)host.RunInside([&] {
    const sockaddr_in any = IPv4("", port);
    tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    (void)bind(tcp, reinterpret_cast<const sockaddr*>(&any), sizeof any);
    (void)listen(tcp, 4);
    (void)bind(udp, reinterpret_cast<const sockaddr*>(&any), sizeof any);
  });
  // The receive limit also bounds accept. A limit of zero means no timeout, so wait_seconds must
  // be positive for "none" to be reported.
  timeval limit{wait_seconds, 0};
  setsockopt(tcp, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int client = -1, sender = -1;
  (void)from.RunInside([&] {
    const sockaddr_in to = IPv4(address, port);
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // On Linux the send timeout bounds connect as well.
    setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    (void)connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    (void)sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  });
  sockaddr_in seen{};
  socklen_t len = sizeof seen;
  const int accepted = accept(tcp, reinterpret_cast<sockaddr*>(&seen), &len);
  const std::string tcp_text = accepted >= 0 ? Text(seen) : "none";
  char byte = 0;
  // accept overwrote len with the size it stored, so it is reset before reuse.
  len = sizeof seen;
  const bool datagram = recvfrom(udp, &byte, 1, 0, reinterpret_cast<sockaddr*>(&seen), &len) == 1;
  const std::string udp_text = datagram ? Text(seen) : "none";
  for (int fd : {tcp, udp, client, sender, accepted}) {
    if (fd >= 0) close(fd);
  }
  return tcp_text + " " + udp_text;
}

}  // namespace velora::testsupport
