/*
 * Runs the HTTPS double against a real TLS client and checks its head parser directly. Exchange
 * sends several requests in one write on one connection and collects the raw replies, so the first
 * test can check their text and order before it looks at what the double recorded. The second test
 * feeds the parser malformed and valid heads.
 */
#include "testsupport/https_service_double.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

#include "testsupport/loopback_socket.h"

namespace velora::testsupport {
namespace {

// Sends `requests` on one TLS connection verified against the test CA and returns all
// that came back until the server closed or `replies` answers arrived.
std::string Exchange(const tunneltest::TestPki& pki, int port, const std::string& requests) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, pki.ca_file().c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  const int fd = ConnectLoopback(port);
  SetIoTimeout(fd, std::chrono::seconds(5));
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set1_host(ssl, "localhost");
  std::string out;
  if (SSL_connect(ssl) == 1) {
    SSL_write(ssl, requests.data(), static_cast<int>(requests.size()));
    char buf[4096];
    // Ends when the server closes or the five-second receive timeout strikes, so the last request
    // should carry Connection: close to avoid the wait.
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  // SSL_set_fd leaves the socket with the caller, so SSL_free does not close fd.
  SSL_free(ssl);
  CloseConnection(fd);
  SSL_CTX_free(ctx);
  return out;
}

TEST(HttpsServiceDouble, ServesRegisteredEndpointsInOrderAndRecordsRequests) {
  tunneltest::TestPki pki;
  HttpsServiceDouble service(pki);
  service.Handle("POST", "/v1/echo", [](const HttpsRequest& r) {
    return HttpsReply::Json(200, "{\"got\":" + r.body + ",\"auth\":\"" + r.headers.at("authorization") + "\"}");
  });
  service.Handle("GET", "/v1/slow-down", [](const HttpsRequest&) {
    HttpsReply reply = HttpsReply::Json(429, "{}");
    reply.headers.emplace_back("Retry-After", "2");
    return reply;
  });

  // Content-Length 7 is exactly {"a":1}; a wrong count would shift the start of the GET that
  // follows it.
  const std::string out = Exchange(pki, service.port(),
                                   "POST /v1/echo?x=1 HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer t\r\n"
                                   "Content-Length: 7\r\n\r\n{\"a\":1}"
                                   "GET /v1/slow-down HTTP/1.1\r\nHost: a\r\n\r\n"
                                   "GET /nowhere HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  const size_t first = out.find("HTTP/1.1 200 OK");
  const size_t second = out.find("HTTP/1.1 429 Too Many Requests");
  const size_t third = out.find("HTTP/1.1 404 Not Found");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  ASSERT_NE(third, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_NE(out.find("{\"got\":{\"a\":1},\"auth\":\"Bearer t\"}"), std::string::npos);
  EXPECT_NE(out.find("Retry-After: 2"), std::string::npos);

  ASSERT_TRUE(service.WaitCount("/nowhere", 1, std::chrono::seconds(2)));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/v1/echo?x=1");
  EXPECT_EQ(requests[0].path, "/v1/echo");
  EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer t");
  EXPECT_EQ(service.count("/v1/slow-down"), 1u);
}

TEST(HttpsServiceDouble, RequestHeadParserRefusesWhatIsNotARequest) {
  HttpsRequest r;
  EXPECT_FALSE(ParseRequestHead("HELLO\r\n\r\n", &r));
  // A fresh object per case, since a refused head can leave fields set: here method, target and
  // path are filled before the bad header line is met.
  HttpsRequest s;
  EXPECT_FALSE(ParseRequestHead("GET / HTTP/1.1\r\nno colon here\r\n\r\n", &s));
  HttpsRequest t;
  ASSERT_TRUE(ParseRequestHead("PUT /a?b HTTP/1.1\r\nX-Sstp-Runtime-Id:  r1 \r\n\r\n", &t));
  EXPECT_EQ(t.headers.at("x-sstp-runtime-id"), "r1");
}

}  // namespace
}  // namespace velora::testsupport
