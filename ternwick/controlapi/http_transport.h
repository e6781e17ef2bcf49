// HTTP/1.1 over TLS for the control API client, over connections made only by the
// caller's dial function: at most 4 connections to the host (4 kept idle, each closed
// after 30 s), TLS 1.2 or later with a handshake limit of 8 s, reply headers within 30 s
// and 16,384 bytes, no proxy, no redirects followed, no HTTP/2.
//
// Thread-safe: several exchanges may run at once, each on a connection of its own.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/netio/tls_conn.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"
#include "ternwick/packetgateway/native_conn.h"

namespace velora::ternwick::controlapi {

using DialFunc = std::function<Result<std::shared_ptr<packetgateway::NativeConn>>(
    const Ctx& ctx, const std::string& network, const std::string& address)>;

struct TransportTimings {
  std::chrono::milliseconds handshake{8000};
  std::chrono::milliseconds headers{30000};
  std::chrono::milliseconds exchange{32000};
  std::chrono::milliseconds idle{30000};
};

struct HttpRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;                                          // 2xx replies only
  std::string Header(std::string_view lower_name) const;
};

inline constexpr size_t kMaxConnections = 4;
inline constexpr size_t kMaxReplyHead = 16384;

class HttpTransport {
 public:
  // `address` is what the dial function gets ("host:port"); `server_name` is the name
  // the certificate must carry; `host_header` the request's Host.
  HttpTransport(std::string address, std::string server_name, std::string host_header, DialFunc dial,
                std::shared_ptr<SSL_CTX> tls, TransportTimings timings = {});
  ~HttpTransport();

  // One exchange. A reply outside 2xx comes back without its body (the connection is
  // dropped unread). A 2xx body larger than `body_limit` bytes gives
  // kErrProtocolInvalid. Failures: kErrCertificateRejected, kErrTransportFailed.
  Result<HttpReply> Exchange(const Ctx& ctx, const HttpRequest& request, size_t body_limit);
  // Closes the idle connections.
  void CloseIdle();

 private:
  struct Idle {
    std::shared_ptr<TlsConn> conn;
    std::chrono::steady_clock::time_point since;
  };
  Result<std::shared_ptr<TlsConn>> Connect(const Ctx& ctx);
  std::shared_ptr<TlsConn> TakeIdle();
  void PutIdle(std::shared_ptr<TlsConn> conn);
  bool AcquireSlot(const Ctx& ctx);
  void ReleaseSlot();

  const std::string address_, serverName_, hostHeader_;
  const DialFunc dial_;
  const std::shared_ptr<SSL_CTX> tls_;
  const TransportTimings timings_;
  std::mutex mu_;
  std::condition_variable slotFree_;
  size_t open_ = 0;
  std::deque<Idle> idle_;
};

// A client TLS context: TLS 1.2 or later, peers verified against `roots_pem` (PEM text;
// empty: the system's roots).
Result<std::shared_ptr<SSL_CTX>> NewTlsContext(const std::string& roots_pem);

}  // namespace velora::ternwick::controlapi
