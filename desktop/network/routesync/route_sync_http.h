// The pinned HTTPS client of a route-sync session: POSTs JSON to one endpoint over
// libcurl with no proxy, https only, no redirects (a redirect answer is a failure),
// certificate and host name verified (the configured CA file or the system store), and
// every connection made only to the addresses resolved when the session began (the name
// is never resolved again; a socket to any other address or port is refused). One
// connection is kept alive between requests.
//
// One request at a time: the session's fetch worker owns the client while it posts;
// CloseIdleConnections is called when no request runs.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/netaddr/ip_address.h"
#include "internal/netio/https_exchange.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

inline const Error kErrRouteSyncRedirect = Error::New("route sync redirects are forbidden");
inline const Error kErrRouteSyncDestination = Error::New("unexpected route sync transport destination");
inline const Error kErrRouteSyncUnreachable = Error::New("cannot reach pinned route sync endpoint");
inline const Error kErrRouteSyncResponseSize = Error::New("invalid route synchronization response size");

struct routeSyncHttpAnswer {
  long status = 0;
  std::string body;  // at most `max_body` bytes
};

struct routeSyncHttpSettings {
  std::string url;                           // https://host[:port]/path
  std::vector<netaddr::IPAddr> addresses;  // the pinned addresses of the URL host, in order
  std::string caFile;                        // "" for the system store
  std::string username, password;            // HTTP Basic
  std::chrono::milliseconds connectPerAddress{1000};
  std::chrono::milliseconds total{5000};
  size_t maxBody = 524288;
};

class routeSyncHttpClient {
 public:
  explicit routeSyncHttpClient(routeSyncHttpSettings settings);
  ~routeSyncHttpClient();
  routeSyncHttpClient(const routeSyncHttpClient&) = delete;
  routeSyncHttpClient& operator=(const routeSyncHttpClient&) = delete;

  // POSTs `json` with Content-Type application/json. A transport failure, a refused
  // destination, a redirect or a body over the limit is an error.
  Result<routeSyncHttpAnswer> Post(const Ctx& ctx, const std::string& json);
  void CloseIdleConnections();
  const routeSyncHttpSettings& settings() const { return settings_; }

 private:
  routeSyncHttpSettings settings_;
  std::mutex mu_;
  netio::HttpsHandle handle_;  // kept for connection reuse
};

// The host of an https URL ("" when the URL does not read) and its port ("443" when
// none is written).
struct routeSyncUrlParts {
  std::string scheme, host, port, path;
};
Result<routeSyncUrlParts> routeSyncUrl(const std::string& url);

}  // namespace velora
