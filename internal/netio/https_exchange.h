// One HTTP(S) exchange over libcurl, made the way every client of the program makes it:
// never through a proxy (the environment's proxy variables are ignored), no redirect
// followed unless the caller asks, certificates and host names verified against the
// system's trust (plus the caller's CA file or roots), TLS 1.2 at least, the reply body
// bounded, the whole exchange within the caller's limit and cancelled with its context.
//
// Pinned addresses replace name resolution: the URL's host is handed to curl with those
// addresses alone, and every socket curl opens is checked against them (address and the
// URL's port) before it exists, so a pinned exchange never resolves a name and never
// connects anywhere else.
//
// The result is structured (curl's code, the HTTP status, the body, whether the limit
// was hit, what refused a socket); callers decide by these, never by the words of an
// error text.
//
// Runs on the caller's thread; any number may run at once, each with its own handle. A
// kept handle (HttpsHandle) is used by one exchange at a time.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/netaddr/ip_address.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace velora::netio {

// Where one socket of an exchange goes.
struct HttpsSocketTarget {
  int family = 0;  // AF_INET or AF_INET6
  int socktype = 0;
  int protocol = 0;
  netaddr::IPAddr address;
  uint16_t port = 0;
};

struct HttpsRequest {
  std::string url{};
  std::string method = "GET";          // "GET" or "POST"
  std::string_view body{};             // POST only; must outlive the exchange
  std::vector<std::string> headers{};  // "Name: value" lines
  bool allowPlainHttp = false;         // "http:" URLs too; "https:" alone otherwise
  bool http1Only = false;              // no HTTP/2
  std::string username{}, password{};  // HTTP Basic when either is set
  std::string caFile{};                // roots read from this PEM file ("" for none)
  // Adds the caller's roots to each connection's TLS context; chains through a barred
  // certificate stay refused.
  std::function<void(SSL_CTX*)> addRoots{};
  // When not empty, the only addresses the URL's host may be connected to.
  std::vector<netaddr::IPAddr> pinned{};
  // When set, opens every socket in place of the system's socket call (a socket bound to
  // an interface, with its controls applied). Its error is kept in the result.
  std::function<Result<curl_socket_t>(const HttpsSocketTarget&)> openSocket{};
  Clock::duration connectLimit{0};  // each connection attempt; 0 leaves it to totalLimit
  Clock::duration totalLimit = std::chrono::seconds(30);  // the whole exchange, body included
  size_t maxBody = 65536;
  // When set, receives the body of a 2xx answer as it arrives, in place of `body` and
  // `maxBody` (other answers' bodies are dropped); its error stops the transfer.
  std::function<Error(std::string_view chunk)> onBody{};
  // Redirects curl follows itself (only to https); 0 refuses them: the 3xx answer is the
  // result, its target in `location`. Not with `pinned`.
  int followRedirects = 0;
};

struct HttpsResult {
  CURLcode code = CURLE_OK;  // CURLE_FAILED_INIT: nothing was sent (no handle, a bad request)
  long status = 0;           // 0 when no answer arrived
  std::string reason;        // the status line after the version ("404 Not Found")
  std::string body;          // at most maxBody + 1 bytes: the one past the limit marks it
  bool overLimit = false;    // the body passed maxBody; the transfer stopped there
  std::string location;      // a redirect answer's target
  bool peerRefused = false;  // a socket to an address or port outside `pinned` was refused
  Error socketError;         // openSocket's failure
  Error bodyError;           // onBody's failure
  std::string errorText;     // curl's own words, for messages only
};

// A handle kept between exchanges so that its connection is reused (at most one kept,
// for at most `idleLife`; 0 leaves curl's own limit). Move-only; one exchange at a time.
class HttpsHandle {
 public:
  explicit HttpsHandle(std::chrono::seconds idleLife = std::chrono::seconds(0));
  ~HttpsHandle();
  HttpsHandle(HttpsHandle&& other) noexcept;
  HttpsHandle& operator=(HttpsHandle&& other) noexcept;
  HttpsHandle(const HttpsHandle&) = delete;
  HttpsHandle& operator=(const HttpsHandle&) = delete;

  // Closes the kept connection.
  void Close();

 private:
  friend HttpsResult ExchangeHttps(const Ctx&, const HttpsRequest&, HttpsHandle*);
  CURL* curl_ = nullptr;
  std::chrono::seconds idleLife_;
};

// Runs one exchange: on a handle of its own, closed afterwards, or on `kept` (its
// connection reused when it still stands).
HttpsResult ExchangeHttps(const Ctx& ctx, const HttpsRequest& request, HttpsHandle* kept = nullptr);

// The parts of an http(s) URL as libcurl reads it: the host without brackets, the port
// written or the scheme's default; nullopt when it does not read.
struct HttpUrlParts {
  std::string scheme, host, port, path;
};
std::optional<HttpUrlParts> SplitHttpUrl(const std::string& url);

}  // namespace velora::netio
