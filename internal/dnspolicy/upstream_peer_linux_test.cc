// Exchanges with a real DNS server: Debian's unbound on loopback, over every transport.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "internal/dnspolicy/dns_engine.h"
#include "internal/dnspolicy/doh_client.h"
#include "internal/dnspolicy/dns_messages_test_util.h"
#include "internal/dnspolicy/dns_peers_test_util.h"
#include "internal/dnspolicy/ip_country_table.h"
#include "internal/dnspolicy/upstream_pool.h"

namespace velora::dnspolicy {
namespace {

using testing::Query;
using testing::UnboundPeer;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const Bytes kA = {192, 0, 2, 1};
// Exchanges that should succeed return at once; the deadline only bounds a broken one,
// so it is generous for sanitizer builds on a loaded machine.
constexpr auto kExchangeDeadline = 20s;

// An HTTPS server on 127.0.0.1 that answers every request with a redirect.
class RedirectingServer {
 public:
  RedirectingServer(const std::string& cert, const std::string& key, std::string location)
      : location_(std::move(location)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one and getsockname reads it back. Two of
    // these servers can therefore run together.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  // The thread must end before the descriptor and the TLS context are released, because serve()
  // uses both for each connection.
  ~RedirectingServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  // Handles one connection at a time on a single thread, so a slow client delays the next one and
  // also the destructor's join.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      timeval tv{10, 0};  // generous: the client may run under a sanitizer on a loaded machine
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      // A client that rejects the certificate fails here and is not counted as a request.
      if (SSL_accept(ssl) == 1) {
        char buf[4096];
        std::string request;
        // The header may arrive over several reads, so the search covers all text collected so
        // far. A close or a receive timeout ends the loop early.
        while (request.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        // Counted before the reply goes out, so a test that has seen the reply also sees the new
        // count.
        ++requests_;
        // A 307 asks the client to repeat the same method and body at the new location. The zero
        // length and the close tell it that nothing follows and that this connection is finished,
        // which frees the single thread for the next client.
        const std::string reply = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location_ +
                                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::string location_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// One unbound process serves the whole suite, and the tests share it through peer_. Pools are made
// per test instead, so counters and connections start fresh.
class UnboundTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(::access(testing::kUnboundProgram, X_OK), 0) << "unbound is missing: run scripts/install-deps.sh";
    std::vector<std::string> data = {"www.velora.test. 60 IN A 192.0.2.1", "www.velora.test. 60 IN AAAA 2001:db8::1",
                                     "ready.velora.test. 60 IN A 192.0.2.9"};
    // An answer of about 5,000 bytes: too long for any transport.
    for (int i = 0; i < 300; ++i) data.push_back("big.velora.test. 60 IN A 198.51.100." + std::to_string(i % 250));
    // The loop above wraps at 250, so its last 50 entries repeat addresses (250 gives .0 again).
    // With these 50 there are 300 distinct A records; at 16 bytes each with compressed names they
    // take 4,800 bytes, past the 4,096 limit.
    for (int i = 0; i < 50; ++i) data.push_back("big.velora.test. 60 IN A 203.0.113." + std::to_string(i));
    auto started = UnboundPeer::Start(data);
    ASSERT_TRUE(started.ok()) << started.error().message();
    // Ownership moves to the static raw pointer, and TearDownTestSuite deletes it.
    peer_ = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }

  // Without the peer's CA file the pool has no reason to accept its certificates, which the
  // unknown-CA cases depend on.
  std::shared_ptr<UpstreamPool> pool(bool withCA = true) {
    UpstreamTlsSettings tls;
    if (withCA) tls.ExtraRootFiles = {peer_->caFile()};
    return NewUpstreamPool(nullptr, tls);
  }
  // The group is "cn" unless a caller changes it afterwards; the engine test does so for its
  // second server.
  static UpstreamServerSettings server(std::string addr, UpstreamProto proto, std::string serverName = "") {
    UpstreamServerSettings s;
    s.Addr = std::move(addr);
    s.Proto = proto;
    s.Group = "cn";
    s.ServerName = std::move(serverName);
    return s;
  }
  static std::string dohURL(const std::string& host) {
    return "https://" + host + ":" + std::to_string(peer_->httpsPort()) + "/dns-query";
  }
  // Gives an empty value unless the answer holds exactly one address, so comparing with kA also
  // rejects extra records.
  static Bytes addresses(const Bytes& response) {
    auto ips = extractAnswerIPs(response);
    return ips.ok() && ips->ips.size() == 1 ? ips->ips[0] : Bytes{};
  }

  static UnboundPeer* peer_;
};
UnboundPeer* UnboundTest::peer_ = nullptr;

TEST_F(UnboundTest, EveryTransportAnswers) {
  auto p = pool();
  struct Case {
    const char* title;
    UpstreamServerSettings server;
  };
  // The URL keeps dns.test as the name to verify, while the bootstrap address says where to
  // connect, so the name need not resolve.
  UpstreamServerSettings dohBootstrap = server(dohURL("dns.test"), UpstreamProto::DoH);
  dohBootstrap.BootstrapAddress = "127.0.0.1";
  const std::vector<Case> cases = {
      {"udp", server(peer_->plainAddr(), UpstreamProto::UDP)},
      {"tcp", server(peer_->plainAddr(), UpstreamProto::TCP)},
      {"dot by address, named certificate", server(peer_->tlsAddr(), UpstreamProto::DoT, "dns.test")},
      {"dot by address only", server(peer_->tlsAddr(), UpstreamProto::DoT)},
      {"doh shared client", server(dohURL("localhost"), UpstreamProto::DoH)},
      {"doh bound by server name", server(dohURL("127.0.0.1"), UpstreamProto::DoH, "dns.test")},
      {"doh bound by bootstrap", dohBootstrap},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto upstream = p->AddServer(c.server);
    for (int i = 0; i < 2; ++i) {  // the second exchange reuses what the first left
      // The upper-case WWW differs from the zone data, so the answer must be matched without
      // regard to case.
      UpstreamQueryResult r = p->Query(Context::WithTimeout(Context::Background(), kExchangeDeadline), *upstream,
                                       Query(static_cast<uint16_t>(0x100 + i), "WWW.velora.test"));
      ASSERT_FALSE(r.err) << r.err.message();
      // The pool puts a random ID on the wire and writes the caller's back into the answer, so
      // 0x100 and then 0x101 must return although the server saw other values.
      EXPECT_EQ(ReadUint16(r.response, 0), 0x100 + i);
      EXPECT_EQ(addresses(r.response), kA);
    }
    EXPECT_TRUE(upstream->Healthy());
  }
}

TEST_F(UnboundTest, CertificatesAreAlwaysVerified) {
  struct Case {
    const char* title;
    bool withCA;
    UpstreamServerSettings server;
    const char* wantPrefix;
  };
  // Each case breaks one thing: the wrong-name cases keep the CA, and the unknown-CA cases keep a
  // name that the certificate covers. A failure thus points at one check.
  const std::vector<Case> cases = {
      {"dot, wrong name", true, server(peer_->tlsAddr(), UpstreamProto::DoT, "other.test"), "dot tls handshake: "},
      {"dot, unknown CA", false, server(peer_->tlsAddr(), UpstreamProto::DoT, "dns.test"), "dot tls handshake: "},
      {"doh, wrong name", true, server(dohURL("127.0.0.1"), UpstreamProto::DoH, "other.test"), "doh request: "},
      {"doh, unknown CA", false, server(dohURL("localhost"), UpstreamProto::DoH), "doh request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto p = pool(c.withCA);
    auto upstream = p->AddServer(c.server);
    UpstreamQueryResult r =
        p->Query(Context::WithTimeout(Context::Background(), kExchangeDeadline), *upstream, Query(1, "www.velora.test"));
    ASSERT_TRUE(r.err);
    // rfind from position 0 matches only at the start, so this is a prefix test; the detail after
    // it comes from the TLS or HTTP layer and is left open.
    EXPECT_EQ(r.err.message().rfind(c.wantPrefix, 0), 0u) << r.err.message();
    // The failed query is recorded once on the server, whatever the transport did underneath.
    EXPECT_EQ(upstream->Stats().TotalFail, 1u);
  }
}

// A bound DoH exchange opens its sockets itself: bound to the source, the hook applied,
// and only to the bootstrap address.
TEST_F(UnboundTest, BoundDohUsesSourceAndHook) {
  auto p = pool();
  std::vector<std::string> calls;
  UpstreamServerSettings s = server(dohURL("dns.test"), UpstreamProto::DoH);
  s.BootstrapAddress = "127.0.0.1";
  s.BindAddr = "127.0.0.1";
  s.Control = [&](std::string_view network, std::string_view address, uintptr_t) {
    calls.push_back(std::string(network) + " " + std::string(address));
    return Error();
  };
  auto upstream = p->AddServer(s);
  UpstreamQueryResult r = p->Query(Context::WithTimeout(Context::Background(), kExchangeDeadline), *upstream, Query(4, "www.velora.test"));
  ASSERT_FALSE(r.err) << r.err.message();
  // One entry proves that a single socket was opened, and that the hook was given the bootstrap
  // address rather than the URL's host name.
  EXPECT_EQ(calls, std::vector<std::string>{"tcp4 127.0.0.1:" + std::to_string(peer_->httpsPort())});

  s.Control = [](std::string_view, std::string_view, uintptr_t) { return Error::New("adapter is gone"); };
  // AddServer takes the settings by value, so the first server keeps its old hook and the changed
  // settings need a server of their own.
  upstream = p->AddServer(s);
  r = p->Query(Context::WithTimeout(Context::Background(), kExchangeDeadline), *upstream, Query(4, "www.velora.test"));
  EXPECT_EQ(r.err.message(), "doh request: adapter is gone");
}

// Answers over 4,096 bytes are errors on every transport, never cut messages.
TEST_F(UnboundTest, OverlongAnswersFail) {
  auto p = pool();
  struct Case {
    UpstreamServerSettings server;
    std::string wantPrefix;
  };
  // On the stream transports the length prefix alone is enough to refuse, before any of the body
  // is read. The UDP case ends with the TCP message because the pool repeats a truncated answer
  // over TCP. DoH has no such prefix, so there the limit acts while the body is read.
  const std::vector<Case> cases = {
      {server(peer_->plainAddr(), UpstreamProto::UDP), "tcp invalid response length: "},  // TC, then TCP
      {server(peer_->plainAddr(), UpstreamProto::TCP), "tcp invalid response length: "},
      {server(peer_->tlsAddr(), UpstreamProto::DoT, "dns.test"), "dot invalid response length: "},
      {server(dohURL("localhost"), UpstreamProto::DoH), "doh read body: response larger than 4096 bytes"},
  };
  for (const Case& c : cases) {
    auto upstream = p->AddServer(c.server);
    UpstreamQueryResult r =
        p->Query(Context::WithTimeout(Context::Background(), kExchangeDeadline), *upstream, Query(2, "big.velora.test"));
    ASSERT_TRUE(r.err) << c.server.Addr;
    EXPECT_EQ(r.err.message().rfind(c.wantPrefix, 0), 0u) << r.err.message();
  }
}

// The shared DoH client keeps at most two idle connections to one host and reuses them.
TEST_F(UnboundTest, SharedDohClientKeepsTwoIdlePerHost) {
  // The client is built directly, without a pool, so that its idle handles can be counted.
  auto tls = std::make_shared<const UpstreamTls>(UpstreamTlsSettings{{peer_->caFile()}});
  DohClient client(tls);
  const UpstreamServerSettings s = server(dohURL("localhost"), UpstreamProto::DoH);
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  // Four exchanges at once can need more than the two connections that may stay idle, so the
  // surplus has to be dropped when they finish.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto r = client.Exchange(Context::WithTimeout(Context::Background(), kExchangeDeadline), s, Query(3, "www.velora.test"));
      if (r.ok()) ++answered;
    });
  }
  // The idle count is settled only after the threads have ended, so the checks come after the
  // joins.
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 4);
  EXPECT_EQ(client.IdleHandles(), 2u);
  // A further exchange must leave the count at two, as one does that borrows an idle connection
  // and gives it back.
  ASSERT_TRUE(client.Exchange(Context::Background(), s, Query(4, "www.velora.test")).ok());
  EXPECT_EQ(client.IdleHandles(), 2u);
}

// The shared client follows redirects only to https; a bound exchange follows none.
TEST_F(UnboundTest, DohRedirects) {
  auto p = pool();
  // The redirector presents the peer's own certificate, so the TLS step passes and the failure
  // comes from the plain http target.
  RedirectingServer toHttp(peer_->certFile(), peer_->keyFile(),
                           "http://127.0.0.1:" + std::to_string(peer_->httpsPort()) + "/dns-query");
  auto shared = p->AddServer(server("https://localhost:" + std::to_string(toHttp.port()) + "/dns-query",
                                    UpstreamProto::DoH));
  UpstreamQueryResult r = p->Query(Context::WithTimeout(Context::Background(), kExchangeDeadline), *shared, Query(5, "www.velora.test"));
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.message().rfind("doh request: ", 0), 0u) << r.err.message();

  // This target is unbound's real DoH endpoint, so the address checked below can have come only
  // through the followed redirect.
  RedirectingServer toHttps(peer_->certFile(), peer_->keyFile(), dohURL("localhost"));
  const std::string url = "https://localhost:" + std::to_string(toHttps.port()) + "/dns-query";
  shared = p->AddServer(server(url, UpstreamProto::DoH));
  r = p->Query(Context::WithTimeout(Context::Background(), kExchangeDeadline), *shared, Query(6, "www.velora.test"));
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(addresses(r.response), kA);

  // Same URL as before; the bootstrap address alone turns this into a bound exchange.
  UpstreamServerSettings bound = server(url, UpstreamProto::DoH);
  bound.BootstrapAddress = "127.0.0.1";
  auto boundServer = p->AddServer(bound);
  r = p->Query(Context::WithTimeout(Context::Background(), kExchangeDeadline), *boundServer, Query(7, "www.velora.test"));
  EXPECT_EQ(r.err.message(), "doh status: 307");
  // One request from the shared client and one from the bound exchange: neither asked the
  // redirector twice.
  EXPECT_EQ(toHttps.requests(), 2);
}

TEST_F(UnboundTest, HealthProbeOverEveryTransport) {
  auto p = pool();
  p->AddServer(server(peer_->plainAddr(), UpstreamProto::UDP));
  p->AddServer(server(peer_->plainAddr(), UpstreamProto::TCP));
  p->AddServer(server(peer_->tlsAddr(), UpstreamProto::DoT, "dns.test"));
  p->AddServer(server(dohURL("localhost"), UpstreamProto::DoH));
  // Returns after joining its probe threads, so the counters below are final. The background
  // context sets no deadline; each probe has its own timeout of three seconds.
  p->HealthCheck(Context::Background());
  for (const UpstreamStat& s : p->AllStats()) {
    EXPECT_TRUE(s.Healthy) << s.Addr;
    // The counters start at zero with the new pool, so one query and no failure means that the
    // probe was the sole exchange and succeeded.
    EXPECT_EQ(s.TotalQuery, 1u) << s.Addr;
    EXPECT_EQ(s.TotalFail, 0u) << s.Addr;
  }
}

// The whole engine over real transports: an auto query answered by both groups and
// decided by the fixture's country table.
TEST_F(UnboundTest, EngineResolvesThroughBothGroups) {
  auto p = pool();
  // Both groups point at the same unbound over different transports, so they return the same
  // address and the country table decides which group is credited.
  UpstreamServerSettings cn = server(peer_->plainAddr(), UpstreamProto::UDP);
  UpstreamServerSettings global = server(peer_->tlsAddr(), UpstreamProto::DoT, "dns.test");
  global.Group = "global";
  p->AddServer(cn);
  p->AddServer(global);
  std::ifstream in(std::string(VELORA_SOURCE_DIR) + "/internal/dnspolicy/testdata/ip_country_fixture.txt");
  auto geo = IpCountryTable::Parse(in);
  ASSERT_TRUE(geo.ok());
  DnsEngine engine(NewDnsCache(16), p, nullptr, *geo);
  auto r = engine.Resolve(Context::Background(), Query(9, "www.velora.test"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(addresses(*r), kA);
  EXPECT_EQ(engine.GetStats().CnHits, 1u);
  // A name not asked before, so the cached answer for www cannot serve it.
  auto nx = engine.Resolve(Context::Background(), Query(10, "absent.velora.test"));
  ASSERT_TRUE(nx.ok());
  // Code 3 says that the name does not exist. It is a valid answer, so Resolve succeeds and passes
  // it on instead of reporting an error.
  EXPECT_EQ(getRCode(*nx), 3);
}

}  // namespace
}  // namespace velora::dnspolicy
