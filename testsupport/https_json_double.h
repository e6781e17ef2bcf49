// A test double of an HTTPS JSON service on loopback: each request's path (without the
// query) picks a handler that gives the whole reply; every request is recorded (method,
// path, headers, body) for the test to check. Built on the scripted TLS server and its
// throw-away PKI. Test-only; thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testsupport/tls_test_server.h"

namespace velora::testsupport {

struct RecordedRequest {
  std::string method, path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct JsonReply {
  int status = 200;
  std::string body;
  std::string extraHeaders;  // whole lines, each ending in CRLF
};

class HttpsJsonDouble {
 public:
  using Handler = std::function<JsonReply(const RecordedRequest& request)>;

  // Listens on 127.0.0.1 with `pki`'s server certificate ("localhost", 127.0.0.1).
  HttpsJsonDouble(const tunneltest::TestPki& pki, std::map<std::string, Handler> handlers);
  ~HttpsJsonDouble();

  int port() const { return server_->port(); }
  // "https://127.0.0.1:<port>".
  std::string origin() const;
  std::vector<RecordedRequest> requests() const;
  int connections() const { return server_->accepted(); }

  // {"code":0,"data":<data>} with status 200.
  static JsonReply Data(const std::string& dataJson);

 private:
  void serve(tunneltest::ServerConn& conn);

  std::map<std::string, Handler> handlers_;
  mutable std::mutex mu_;
  std::vector<RecordedRequest> requests_;
  std::unique_ptr<tunneltest::ScriptedSstpServer> server_;
};

}  // namespace velora::testsupport
