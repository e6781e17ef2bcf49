// The exit control API client: capability check and registration, account sync,
// heartbeat, the long poll for session commands, session reports and the offline
// notice, over HTTPS JSON under "/internal/v1/gateways/". Every request leaves through
// the dial function of the physical path, never through the tunnel or a proxy.
//
// Strict: every malformed input, request or reply is one of the fixed errors of
// errors.h or an HTTPError. The client never retries or logs, and keeps no state but its
// connection pool, so several tasks may use one client at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/runtime/context.h"
#include "internal/runtime/result.h"
#include "ternwick/controlapi/account.h"
#include "ternwick/controlapi/http_transport.h"
#include "ternwick/controlapi/records.h"
#include "ternwick/internal/control/command.h"

namespace velora::ternwick::controlapi {

inline constexpr size_t kMaxRequestBody = 16384;
inline constexpr size_t kMaxReplyBody = 524288;
inline constexpr size_t kMaxTokenBytes = 2048;
inline constexpr std::chrono::seconds kMaxRetryAfter{300};

// The session report the engine sends when a session ended.
struct SessionReport {
  std::string Reason;
  bool Authenticated = false;
  std::string Username;
  std::string AssignedIP;
  int64_t BytesIn = 0, BytesOut = 0, PacketsIn = 0, PacketsOut = 0;
};

class Client {
 public:
  // Fails with kErrProtocolInvalid for a base origin that is not a bare https origin
  // (no user information, query, fragment or path but "/"), a token that is empty,
  // longer than 2048 bytes or holds a line break, or a missing dial function.
  // `roots_pem`: the trusted roots (PEM); empty: the system's.
  static Result<std::shared_ptr<Client>> New(const std::string& base, const std::string& token, DialFunc dial,
                                             const std::string& roots_pem, TransportTimings timings = {});

  Result<Registration> Register(const Ctx& ctx, const std::string& device_id, const std::string& registration_id);
  Result<std::vector<Account>> Sync(const Ctx& ctx, const Registration& registration);
  Error Heartbeat(const Ctx& ctx, const Registration& registration);
  // Nothing when the service answered 204.
  Result<std::optional<control::Command>> Next(const Ctx& ctx, const Registration& registration);
  Error Offline(const Ctx& ctx, const Registration& registration);
  Error Report(const Ctx& ctx, const std::string& session_id, const SessionReport& report,
               const Registration& registration);
  void Close();

  // The origin requests go to ("https://host[:port]").
  const std::string& base() const { return base_; }

 private:
  struct Reply {
    int status = 0;
    std::string body;
  };
  Client(std::string base, std::string token, std::unique_ptr<HttpTransport> transport)
      : base_(std::move(base)), token_(std::move(token)), transport_(std::move(transport)) {}
  Result<Reply> Request(const Ctx& ctx, const std::string& method, const std::string& path,
                        const std::optional<nlohmann::json>& body, const std::string& runtime_id);

  const std::string base_;
  const std::string token_;
  std::unique_ptr<HttpTransport> transport_;
};

// The wait a Retry-After value asks for at `now`: a decimal 0 to 300 as seconds, else an
// HTTP date (IMF-fixdate, RFC 850, asctime) clamped to 0 to 300 s, else 0.
std::chrono::seconds RetryAfterWait(const std::string& value, std::chrono::system_clock::time_point now);

// "/internal/v1/gateways/<gateway>", or kErrProtocolInvalid when the gateway or runtime
// identifier fails ValidID.
Result<std::string> GatewayPath(const Registration& registration);

}  // namespace velora::ternwick::controlapi
