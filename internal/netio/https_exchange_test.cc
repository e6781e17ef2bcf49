// The one HTTPS exchange against the loopback HTTPS double with the test CA: redirects
// are answers unless asked for, the body limit holds at the exact byte, the deadline and
// the context end a stalled exchange, pinned addresses stand in for the name (and refuse
// any other peer), the environment's proxies are ignored, and a kept handle reuses its
// connection.
#include "internal/netio/https_exchange.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/held_call.h"
#include "testsupport/https_service_double.h"
#include "testsupport/scoped_env.h"
#include "testsupport/tls_test_server.h"

namespace velora::netio {
namespace {

using testsupport::HttpsReply;
using testsupport::HttpsRequest;

// The test CA's certificate, added to a connection's roots.
void AddTestCa(const std::string& ca_file, SSL_CTX* ctx) {
  FILE* f = std::fopen(ca_file.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  ASSERT_NE(cert, nullptr);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert);
  X509_free(cert);
}

class HttpsExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.Handle("GET", "/hello", [](const HttpsRequest&) { return HttpsReply::Json(200, "hello"); });
  }
  void TearDown() override {
    held_.Release();
    service_.Stop();
  }

  HttpsRequest Sent(size_t i) const { return service_.requests().at(i); }

  netio::HttpsRequest Get(const std::string& path) const {
    netio::HttpsRequest r;
    r.url = service_.base_url() + path;
    r.caFile = pki_.ca_file();
    r.totalLimit = std::chrono::seconds(20);
    return r;
  }

  tunneltest::TestPki pki_;
  testsupport::HttpsServiceDouble service_{pki_};
  testsupport::HeldCall held_;
};

TEST_F(HttpsExchangeTest, PostCarriesTheCallersHeadersCredentialsAndBody) {
  service_.Handle("POST", "/v1/report", [](const HttpsRequest& r) { return HttpsReply::Json(201, r.body); });
  netio::HttpsRequest r = Get("/v1/report");
  r.method = "POST";
  r.body = R"({"a":1})";
  r.headers = {"Content-Type: application/json", "X-Probe: yes"};
  r.username = "device_7";
  r.password = "pa:ss";
  r.http1Only = true;
  HttpsResult result = ExchangeHttps(Context::Background(), r);
  ASSERT_EQ(result.code, CURLE_OK) << result.errorText;
  EXPECT_EQ(result.status, 201);
  EXPECT_EQ(result.reason.substr(0, 3), "201");
  EXPECT_EQ(result.body, R"({"a":1})");
  EXPECT_FALSE(result.overLimit);
  const HttpsRequest sent = Sent(0);
  EXPECT_EQ(sent.headers.at("content-type"), "application/json");
  EXPECT_EQ(sent.headers.at("x-probe"), "yes");
  EXPECT_EQ(sent.headers.at("authorization"), "Basic ZGV2aWNlXzc6cGE6c3M=");  // device_7:pa:ss
}

TEST_F(HttpsExchangeTest, ARedirectIsTheAnswerUnlessTheCallerFollowsIt) {
  service_.Handle("GET", "/moved", [this](const HttpsRequest&) {
    HttpsReply reply;
    reply.status = 302;
    reply.headers = {{"Location", service_.base_url() + "/hello"}};
    return reply;
  });
  HttpsResult refused = ExchangeHttps(Context::Background(), Get("/moved"));
  EXPECT_EQ(refused.code, CURLE_OK);
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.location, service_.base_url() + "/hello");
  EXPECT_EQ(service_.count("/hello"), 0u);

  netio::HttpsRequest follow = Get("/moved");
  follow.followRedirects = 3;
  HttpsResult followed = ExchangeHttps(Context::Background(), follow);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "hello");

  // A pinned exchange never follows, whatever it asks.
  follow.pinned = {*netaddr::ParseIPAddr("127.0.0.1")};
  EXPECT_EQ(ExchangeHttps(Context::Background(), follow).status, 302);
  EXPECT_EQ(service_.count("/hello"), 1u);
}

TEST_F(HttpsExchangeTest, TheBodyLimitHoldsAtTheExactByte) {
  const std::string body(1000, 'x');
  service_.Handle("GET", "/big", [&](const HttpsRequest&) { return HttpsReply::Json(200, body); });
  struct Case {
    size_t limit;
    bool over;
  };
  for (const Case& c : {Case{1000, false}, Case{999, true}, Case{0, true}}) {
    SCOPED_TRACE(c.limit);
    netio::HttpsRequest r = Get("/big");
    r.maxBody = c.limit;
    HttpsResult result = ExchangeHttps(Context::Background(), r);
    EXPECT_EQ(result.overLimit, c.over);
    EXPECT_EQ(result.code, c.over ? CURLE_WRITE_ERROR : CURLE_OK);
    EXPECT_EQ(result.body.size(), c.over ? c.limit + 1 : body.size());
    EXPECT_EQ(result.status, 200);
  }
}

TEST_F(HttpsExchangeTest, AStreamedBodyTakesOnlyASuccessfulAnswer) {
  std::string streamed;
  netio::HttpsRequest r = Get("/hello");
  r.onBody = [&](std::string_view chunk) {
    streamed.append(chunk);
    return Error();
  };
  EXPECT_EQ(ExchangeHttps(Context::Background(), r).code, CURLE_OK);
  EXPECT_EQ(streamed, "hello");

  streamed.clear();
  r.url = service_.base_url() + "/missing";
  HttpsResult missing = ExchangeHttps(Context::Background(), r);
  EXPECT_EQ(missing.code, CURLE_OK);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.reason.substr(0, 3), "404");
  EXPECT_EQ(streamed, "");

  const Error stop = Error::New("enough");
  r.url = service_.base_url() + "/hello";
  r.onBody = [&](std::string_view) { return stop; };
  HttpsResult stopped = ExchangeHttps(Context::Background(), r);
  EXPECT_EQ(stopped.code, CURLE_WRITE_ERROR);
  EXPECT_TRUE(stopped.bodyError.Is(stop));
}

TEST_F(HttpsExchangeTest, TheDeadlineAndTheContextEndAStalledExchange) {
  service_.Handle("GET", "/stall", [this](const HttpsRequest&) {
    held_.Hold();
    return HttpsReply::Json(200, "late");
  });
  netio::HttpsRequest r = Get("/stall");
  r.totalLimit = std::chrono::milliseconds(300);
  EXPECT_EQ(ExchangeHttps(Context::Background(), r).code, CURLE_OPERATION_TIMEDOUT);

  r.totalLimit = std::chrono::seconds(20);
  Ctx ctx = Context::WithCancel(Context::Background());
  std::thread cancel([&] {
    held_.WaitEntered();
    ctx->Cancel();
  });
  HttpsResult cancelled = ExchangeHttps(ctx, r);
  cancel.join();
  EXPECT_EQ(cancelled.code, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(cancelled.status, 0);
}

TEST_F(HttpsExchangeTest, PinnedAddressesStandInForTheNameAndNoOtherPeerIsReached) {
  // The certificate's name, which no resolver knows: only the pin can reach it.
  netio::HttpsRequest r = Get("/hello");
  r.url = "https://enroll.velora.test:" + std::to_string(service_.port()) + "/hello";
  r.pinned = {*netaddr::ParseIPAddr("127.0.0.1")};
  HttpsResult reached = ExchangeHttps(Context::Background(), r);
  EXPECT_EQ(reached.code, CURLE_OK) << reached.errorText;
  EXPECT_EQ(reached.body, "hello");

  // The URL names an address outside the pins: its socket is never made.
  r.url = service_.base_url() + "/hello";
  r.pinned = {*netaddr::ParseIPAddr("127.0.0.2")};
  HttpsResult refused = ExchangeHttps(Context::Background(), r);
  EXPECT_NE(refused.code, CURLE_OK);
  EXPECT_TRUE(refused.peerRefused);
  EXPECT_EQ(service_.count("/hello"), 1u);

  // The caller's socket hook sees the pinned target; its failure is kept.
  r.url = "https://enroll.velora.test:" + std::to_string(service_.port()) + "/hello";
  r.pinned = {*netaddr::ParseIPAddr("127.0.0.1")};
  std::vector<HttpsSocketTarget> seen;
  const Error noSocket = Error::New("no socket here");
  r.openSocket = [&](const HttpsSocketTarget& target) -> Result<curl_socket_t> {
    seen.push_back(target);
    return noSocket;
  };
  HttpsResult hooked = ExchangeHttps(Context::Background(), r);
  EXPECT_NE(hooked.code, CURLE_OK);
  EXPECT_FALSE(hooked.peerRefused);
  EXPECT_TRUE(hooked.socketError.Is(noSocket));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(netaddr::FormatIPAddr(seen[0].address), "127.0.0.1");
  EXPECT_EQ(seen[0].port, service_.port());
}

TEST_F(HttpsExchangeTest, TheEnvironmentsProxiesAreIgnored) {
  // A proxy that is never there: a request that used it would fail to connect.
  std::vector<std::unique_ptr<testsupport::ScopedEnv>> env;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) {
    env.push_back(std::make_unique<testsupport::ScopedEnv>(name, "http://127.0.0.1:9"));
  }
  env.push_back(std::make_unique<testsupport::ScopedEnv>("NO_PROXY", std::nullopt));
  env.push_back(std::make_unique<testsupport::ScopedEnv>("no_proxy", std::nullopt));
  HttpsResult result = ExchangeHttps(Context::Background(), Get("/hello"));
  EXPECT_EQ(result.code, CURLE_OK) << result.errorText;
  EXPECT_EQ(result.body, "hello");
}

TEST_F(HttpsExchangeTest, TrustComesFromTheSystemTheCaFileOrTheCallersRoots) {
  netio::HttpsRequest r = Get("/hello");
  r.caFile.clear();
  EXPECT_EQ(ExchangeHttps(Context::Background(), r).code, CURLE_PEER_FAILED_VERIFICATION);

  r.addRoots = [this](SSL_CTX* ctx) { AddTestCa(pki_.ca_file(), ctx); };
  EXPECT_EQ(ExchangeHttps(Context::Background(), r).code, CURLE_OK);

  // Plain http is refused unless the caller allows it.
  r.url = "http://127.0.0.1:" + std::to_string(service_.port()) + "/hello";
  EXPECT_EQ(ExchangeHttps(Context::Background(), r).code, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_EQ(service_.count("/hello"), 1u);
}

TEST_F(HttpsExchangeTest, AKeptHandleReusesItsConnection) {
  HttpsHandle kept;
  ASSERT_EQ(ExchangeHttps(Context::Background(), Get("/hello"), &kept).code, CURLE_OK);
  ASSERT_EQ(ExchangeHttps(Context::Background(), Get("/hello"), &kept).code, CURLE_OK);
  ASSERT_EQ(ExchangeHttps(Context::Background(), Get("/hello")).code, CURLE_OK);
  kept.Close();
  ASSERT_EQ(ExchangeHttps(Context::Background(), Get("/hello"), &kept).code, CURLE_OK);
  ASSERT_EQ(service_.requests().size(), 4u);
  EXPECT_EQ(Sent(0).connection, Sent(1).connection);
  EXPECT_NE(Sent(2).connection, Sent(1).connection);
  EXPECT_NE(Sent(3).connection, Sent(1).connection);
}

}  // namespace
}  // namespace velora::netio
