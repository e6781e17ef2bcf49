// Source binding and the socket-control hook, tested between two namespaces joined by
// two veth links: the server answers every query with the source address it saw.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "internal/dnspolicy/dns_messages_test_util.h"
#include "internal/netaddr/ip_address.h"
#include "internal/dnspolicy/upstream_pool.h"
#include "testsupport/netns.h"

namespace velora::dnspolicy {
namespace {

using testing::AnswerTo;
using testing::Query;
using testsupport::NetNs;
using testsupport::RunCommand;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Answers UDP and TCP queries on one address with an A record holding the last four
// bytes of the client's source address.
class SourceEchoServer {
 public:
  // Both sockets are created inside the namespace and stay tied to it for life, so the serving
  // thread can use them without entering the namespace itself.
  SourceEchoServer(const NetNs& ns, const std::string& ip, uint16_t port) {
    EXPECT_TRUE(ns.RunInside([&] {
                    // A colon appears in IPv6 text but not in dotted IPv4, so it is enough to pick
                    // the address family.
                    const bool v6 = ip.find(':') != std::string::npos;
                    sockaddr_storage ss{};
                    socklen_t len;
                    if (v6) {
                      auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
                      sa->sin6_family = AF_INET6;
                      sa->sin6_port = htons(port);
                      inet_pton(AF_INET6, ip.c_str(), &sa->sin6_addr);
                      len = sizeof *sa;
                    } else {
                      auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
                      sa->sin_family = AF_INET;
                      sa->sin_port = htons(port);
                      inet_pton(AF_INET, ip.c_str(), &sa->sin_addr);
                      len = sizeof *sa;
                    }
                    udp_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
                    tcp_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
                    // Lets the TCP bind succeed while connections of an earlier server on the same
                    // port still linger in TIME_WAIT.
                    int one = 1;
                    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                    EXPECT_EQ(::bind(udp_, reinterpret_cast<sockaddr*>(&ss), len), 0);
                    EXPECT_EQ(::bind(tcp_, reinterpret_cast<sockaddr*>(&ss), len), 0);
                    ::listen(tcp_, 8);
                  }).ok());
    // Started last, once both sockets are bound and the TCP one listens, so a client may send as
    // soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loop, the join waits for it (an idle loop notices within
  // one 20 ms poll), and only then are the descriptors closed, so serve() cannot poll a closed or
  // reused one.
  ~SourceEchoServer() {
    stop_ = true;
    thread_.join();
    ::close(udp_);
    ::close(tcp_);
  }

 private:
  static Bytes Reply(const Bytes& q, const sockaddr_storage& from) {
    Bytes src(4);
    if (from.ss_family == AF_INET) {
      std::memcpy(src.data(), &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, 4);
    } else {
      // An IPv6 address has 16 bytes; skipping 12 leaves the last four, which is what an A record
      // can hold.
      std::memcpy(src.data(), reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr) + 12, 4);
    }
    return AnswerTo(q, 0x8180, {src});
  }
  void serve() {
    while (!stop_) {
      pollfd p[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      // The timeout exists so that stop_ is looked at again even when no client sends anything. An
      // interrupted or failed poll takes the same path.
      if (::poll(p, 2, 20) <= 0) continue;
      sockaddr_storage from{};
      // Passed in as the buffer's capacity and overwritten with the real address size, which the
      // UDP reply then hands to sendto.
      socklen_t len = sizeof from;
      if (p[0].revents & POLLIN) {
        Bytes buf(512);
        const ssize_t n = ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          const Bytes r = Reply(Bytes(buf.begin(), buf.begin() + n), from);
          ::sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
      if (p[1].revents & POLLIN) {
        const int c = ::accept(tcp_, reinterpret_cast<sockaddr*>(&from), &len);
        if (c < 0) continue;
        uint8_t hdr[2];
        Bytes q;
        // MSG_WAITALL blocks until the requested count has arrived, since TCP may deliver the
        // prefix and the query in pieces. A client that closes early gives a short count and gets
        // no reply.
        if (::recv(c, hdr, 2, MSG_WAITALL) == 2) {
          q.resize((hdr[0] << 8) | hdr[1]);
          if (::recv(c, q.data(), q.size(), MSG_WAITALL) == static_cast<ssize_t>(q.size())) {
            Bytes r = Reply(q, from);
            Bytes framed = {static_cast<uint8_t>(r.size() >> 8), static_cast<uint8_t>(r.size())};
            framed.insert(framed.end(), r.begin(), r.end());
            ::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
          }
        }
        ::close(c);
      }
    }
  }
  int udp_ = -1, tcp_ = -1;
  // Atomic because the destroying thread writes it while the serving thread reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Client namespace C and server namespace S, joined by links c1-s1 (10.81.1.0/24) and
// c2-s2 (10.81.2.0/24). The server's service address 10.81.9.9 is reached over c1 by
// default and over c2 only by a socket tied to c2.
class TwoLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns from SetUp and the test body does not run, so the null namespaces and
    // server are not touched.
    if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2";
    auto c = NetNs::Create("dnsc");
    auto s = NetNs::Create("dnss");
    ASSERT_TRUE(c.ok() && s.ok());
    c_ = std::move(*c);
    s_ = std::move(*s);
    const std::string cn = c_->name(), sn = s_->name();
    for (const auto& step : std::vector<std::vector<std::string>>{
             {"ip", "-n", cn, "link", "add", "c1", "type", "veth", "peer", "name", "s1", "netns", sn},
             {"ip", "-n", cn, "link", "add", "c2", "type", "veth", "peer", "name", "s2", "netns", sn},
             {"ip", "-n", cn, "addr", "add", "10.81.1.1/24", "dev", "c1"},
             {"ip", "-n", cn, "addr", "add", "10.81.2.1/24", "dev", "c2"},
             {"ip", "-n", sn, "addr", "add", "10.81.1.2/24", "dev", "s1"},
             {"ip", "-n", sn, "addr", "add", "10.81.2.2/24", "dev", "s2"},
             {"ip", "-n", sn, "addr", "add", "10.81.9.9/32", "dev", "lo"},
             {"ip", "-n", cn, "link", "set", "c1", "up"},
             {"ip", "-n", cn, "link", "set", "c2", "up"},
             {"ip", "-n", sn, "link", "set", "s1", "up"},
             {"ip", "-n", sn, "link", "set", "s2", "up"},
             {"ip", "-n", cn, "route", "add", "10.81.9.9/32", "via", "10.81.1.2", "dev", "c1", "metric", "10"},
             {"ip", "-n", cn, "route", "add", "10.81.9.9/32", "via", "10.81.2.2", "dev", "c2", "metric", "20"},
         }) {
      ASSERT_TRUE(RunCommand(step).ok()) << step[4];
    }
    // The service address sits on the server's loopback, not on s1 or s2, so it can be reached
    // over either link.
    server_ = std::make_unique<SourceEchoServer>(*s_, "10.81.9.9", 53);
  }

  // The source the server saw, as dotted text, or the exchange's error. With `hosts`,
  // the exchange sees that text as /etc/hosts (a private mount namespace of the thread).
  std::string ask(UpstreamServerSettings settings, const std::string& hosts = "") {
    std::string out;
    EXPECT_TRUE(c_->RunInside([&] {
                    if (!hosts.empty() && !privateHosts(hosts)) {
                      out = "cannot replace /etc/hosts";
                      return;
                    }
                    // A new pool for each call, so no connection or health state carries over
                    // between cases.
                    auto pool = NewUpstreamPool(nullptr);
                    auto server = pool->AddServer(settings);
                    UpstreamQueryResult r =
                        pool->Query(Context::WithTimeout(Context::Background(), 2s), *server, Query(3, "who.example"));
                    if (r.err) {
                      out = r.err.message();
                      return;
                    }
                    auto ips = extractAnswerIPs(r.response);
                    // An answer that cannot be parsed, or that holds some other number of
                    // addresses than one, leaves the result empty, which matches none of the
                    // expected texts.
                    if (ips.ok() && ips->ips.size() == 1) out = netaddr::FormatIPAddr(*netaddr::IPAddrFromBytes(ips->ips[0]));
                  }).ok());
    return out;
  }

  // Must run on the thread that will do the exchange, because the new mount namespace belongs to
  // the calling thread. The file name carries the namespace's name to keep fixtures apart.
  bool privateHosts(const std::string& text) {
    const std::string path = "/tmp/velora-hosts-" + c_->name();
    {
      FILE* f = std::fopen(path.c_str(), "w");
      if (f == nullptr) return false;
      std::fputs(text.c_str(), f);
      std::fclose(f);
    }
    // The steps depend on each other: unshare gives the thread its own mount table, marking it
    // private recursively stops the next mount from spreading to the machine's own, and the bind
    // mount then covers /etc/hosts. A failure skips the rest.
    const bool ok = ::unshare(CLONE_FS | CLONE_NEWNS) == 0 &&
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    // Removes just the name in /tmp; the bind mount keeps the file itself alive, so /etc/hosts
    // still shows the text.
    std::remove(path.c_str());
    return ok;
  }

  std::unique_ptr<NetNs> c_, s_;
  // Declared after the namespaces, so it is destroyed first and its thread has ended before they
  // go.
  std::unique_ptr<SourceEchoServer> server_;
};

TEST_F(TwoLinks, SourceAddressAndControlHookChooseTheLink) {
  // Guards the list, which the hook extends during an exchange and the test reads at the end.
  std::mutex mu;
  std::vector<std::string> calls;
  physicalSocketControl toC2 = [&](std::string_view network, std::string_view address, uintptr_t fd) {
    {
      std::lock_guard lock(mu);
      calls.push_back(std::string(network) + " " + std::string(address));
    }
    // A socket tied to c2 can use just the routes through c2, so the metric-20 route applies and
    // the source becomes 10.81.2.1.
    const char dev[] = "c2";
    if (::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_BINDTODEVICE, dev, sizeof dev) != 0) {
      return Error::New("bind to device failed");
    }
    return Error();
  };
  physicalSocketControl refuse = [](std::string_view, std::string_view, uintptr_t) {
    return Error::New("adapter is gone");
  };
  struct Case {
    const char* title;
    UpstreamProto proto;
    std::string bind;
    physicalSocketControl control;
    // Either the source address the server saw or the full error text, as ask() returns both
    // through one string.
    std::string want;
  };
  const std::vector<Case> cases = {
      {"udp, system's choice", UpstreamProto::UDP, "", nullptr, "10.81.1.1"},
      {"tcp, system's choice", UpstreamProto::TCP, "", nullptr, "10.81.1.1"},
      {"udp, bound to the second address", UpstreamProto::UDP, "10.81.2.1", nullptr, "10.81.2.1"},
      {"tcp, bound to the second address", UpstreamProto::TCP, "10.81.2.1", nullptr, "10.81.2.1"},
      {"udp, hook ties the socket to c2", UpstreamProto::UDP, "", toC2, "10.81.2.1"},
      {"tcp, hook ties the socket to c2", UpstreamProto::TCP, "", toC2, "10.81.2.1"},
      {"hook refuses", UpstreamProto::UDP, "", refuse, "udp dial 10.81.9.9:53: adapter is gone"},
      {"source not on this host", UpstreamProto::TCP, "10.81.3.1", nullptr,
       "tcp dial 10.81.9.9:53: bind 10.81.3.1: Cannot assign requested address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    UpstreamServerSettings s;
    s.Addr = "10.81.9.9:53";
    s.Proto = c.proto;
    s.BindAddr = c.bind;
    s.Control = c.control;
    EXPECT_EQ(ask(s), c.want);
  }
  std::lock_guard lock(mu);
  // Just the two toC2 cases record a call, in table order. The hook sees the family-specific
  // network name and the destination with its port.
  EXPECT_EQ(calls, (std::vector<std::string>{"udp4 10.81.9.9:53", "tcp4 10.81.9.9:53"}));
}

// A named host with distinct IPv4 and IPv6 sources: IPv4 first, IPv6 only when IPv4
// fails. The name "dns.velora.test" stands for 127.0.0.1 and ::1 in a private hosts file.
TEST_F(TwoLinks, NamedHostTriesIPv4ThenIPv6) {
  const std::string hosts = "127.0.0.1 dns.velora.test\n::1 dns.velora.test\n";
  // Loopback is separate in each namespace, so this server has to live in the client's namespace,
  // where ask() runs.
  SourceEchoServer v6only(*c_, "::1", 5300);
  UpstreamServerSettings s;
  s.Addr = "dns.velora.test:5300";
  s.Proto = UpstreamProto::TCP;
  s.BindAddr = "127.0.0.1";
  s.AlternateBindIPv6 = "::1";
  EXPECT_EQ(ask(s, hosts), "0.0.0.1");  // the last four bytes of ::1: the IPv6 attempt answered
  // The IPv6 server is still running, so the changed answer shows preference for IPv4 and not mere
  // availability.
  SourceEchoServer v4(*c_, "127.0.0.1", 5300);
  EXPECT_EQ(ask(s, hosts), "127.0.0.1");  // now IPv4 answers first
}

}  // namespace
}  // namespace velora::dnspolicy
