// A stand-in for the HTTPS services the client talks to (control, account, enrollment,
// relay set-up): a JSON-over-HTTPS server on 127.0.0.1 with the test PKI's certificate.
// Each test registers the answers of the endpoints it needs; the double records every
// request so the test can check what a real service would check (headers, body, order).
//
// Test-only; thread-safe. Requests on one connection are served in order (keep-alive);
// an unregistered endpoint answers 404.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testsupport/tls_test_server.h"

namespace velora::testsupport {

struct HttpsRequest {
  std::string method;
  std::string target;                         // path and query as sent
  std::string path;                           // target without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int connection = 0;  // index of the TLS connection it came on
};

struct HttpsReply {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Length
  bool drop = false;  // close the connection without an answer
  bool chunked = false;  // `body` is already chunk-coded: sent as is, without Content-Length

  static HttpsReply Json(int status, std::string body);
};

class HttpsServiceDouble {
 public:
  using Handler = std::function<HttpsReply(const HttpsRequest&)>;

  explicit HttpsServiceDouble(const tunneltest::TestPki& pki);
  ~HttpsServiceDouble();

  // Answers `method` requests for `path` (no query) with `handler`; a later call for the
  // same endpoint replaces the earlier one.
  void Handle(const std::string& method, const std::string& path, Handler handler);

  int port() const { return server_->port(); }
  std::string base_url() const;  // "https://127.0.0.1:<port>"

  std::vector<HttpsRequest> requests() const;
  // How many requests reached `path` so far.
  size_t count(const std::string& path) const;
  // Waits until `path` saw at least `n` requests; false after `timeout`.
  bool WaitCount(const std::string& path, size_t n, std::chrono::milliseconds timeout);
  // Ends every connection and stops accepting; returns once no handler runs, and no
  // handler runs afterwards. Endpoints call it before they go away.
  void Stop();

 private:
  void Serve(tunneltest::ServerConn& conn, int index);
  HttpsReply Dispatch(const HttpsRequest& request);

  mutable std::mutex mu_;
  std::condition_variable idle_;  // running_ reached 0
  int running_ = 0;               // handlers answering now
  bool stopped_ = false;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<HttpsRequest> requests_;
  std::unique_ptr<tunneltest::ScriptedSstpServer> server_;
};

// Parses one request head ("GET /x HTTP/1.1\r\nName: v\r\n\r\n") into `out`; false when
// it is not a request line with headers.
bool ParseRequestHead(const std::string& head, HttpsRequest* out);

}  // namespace velora::testsupport
