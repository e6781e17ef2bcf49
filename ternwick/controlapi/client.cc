/*
 * Talks to the control service over HTTPS: registers a device, then syncs accounts, sends
 * heartbeats, fetches commands and reports sessions for that registration. Client::New checks the
 * origin and token and builds the transport. Register yields the Registration that the other calls
 * take; they build their path with GatewayPath and send its RuntimeID as a header. All calls go
 * through Request, which adds the authorization, enforces the size limits and turns a status
 * outside 2xx into an HTTPError.
 */
#include "ternwick/controlapi/client.h"

#include "internal/jsontext/json_dump.h"
#include "ternwick/controlapi/ascii.h"
#include "ternwick/controlapi/errors.h"

namespace velora::ternwick::controlapi {
namespace {

using control::ValidID;

constexpr char kPrefix[] = "/internal/v1/gateways/";

// The forms of one address that the transport and client need. For "[v6]:8443" host is "v6", while
// hostHeader and dialAddress keep the brackets. For a plain "host" dialAddress gains ":443" and
// hostHeader stays as written.
struct Origin {
  std::string base;        // "https://host[:port]"
  std::string host;        // without brackets
  std::string hostHeader;  // as written ("host[:port]")
  std::string dialAddress; // "host:port" / "[v6]:port"
};

// A bare https origin: scheme (any case), host, optional port, optional "/".
std::optional<Origin> ParseOrigin(const std::string& url) {
  const size_t sep = url.find("://");
  if (sep == std::string::npos || AsciiLower(url.substr(0, sep)) != "https") return std::nullopt;
  std::string rest = url.substr(sep + 3);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  // Trailing slashes are already gone, so a slash found here means a path, which is refused along
  // with a query, fragment or user info.
  if (rest.empty() || rest.find_first_of("/?#@\\ \t\r\n") != std::string::npos) return std::nullopt;
  Origin o;
  o.hostHeader = rest;
  std::string port = "443";
  if (rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    o.host = rest.substr(1, close - 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    if (o.host.empty()) return std::nullopt;
    o.dialAddress = "[" + o.host + "]:";
  } else {
    const size_t colon = rest.find(':');
    o.host = rest.substr(0, colon);
    // An IPv6 address without brackets either has an empty host or leaves a colon in port, and
    // both are refused.
    if (colon != std::string::npos) port = rest.substr(colon + 1);
    if (o.host.empty()) return std::nullopt;
    o.dialAddress = o.host + ":";
  }
  // The order matters: std::stoi throws on text without digits or on a number too large for int,
  // and the earlier tests rule out both.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoi(port) > 65535) {
    return std::nullopt;
  }
  o.dialAddress += port;
  o.base = AsciiLower(url.substr(0, sep)) + "://" + rest;
  return o;
}

}  // namespace

// The status is in the code text and in the payload: 503 gives "control_http_503", and callers can
// still read the status and the wait through AsHTTPError.
Error NewHTTPError(int status, std::chrono::seconds retry_after) {
  return Error::WithPayload("control_http_" + std::to_string(status), HTTPError{status, retry_after});
}

const HTTPError* AsHTTPError(const Error& err) { return err.As<HTTPError>(); }

Result<std::string> GatewayPath(const Registration& registration) {
  // The gateway ID is checked before it becomes part of a URL path. The runtime ID is not in the
  // path, but callers send it as a header next to it.
  if (!ValidID(registration.GatewayID) || !ValidID(registration.RuntimeID)) return kErrProtocolInvalid;
  return std::string(kPrefix) + registration.GatewayID;
}

Result<std::shared_ptr<Client>> Client::New(const std::string& base, const std::string& token, DialFunc dial,
                                            const std::string& roots_pem, TransportTimings timings) {
  auto origin = ParseOrigin(base);
  // A line break in the token would end the Authorization header early and start another one, so
  // it is refused here, once, before any request is built.
  if (!origin || token.empty() || token.size() > kMaxTokenBytes || token.find_first_of("\r\n") != std::string::npos ||
      !dial) {
    return kErrProtocolInvalid;
  }
  auto tls = NewTlsContext(roots_pem);
  if (!tls.ok()) return kErrProtocolInvalid;
  auto transport = std::make_unique<HttpTransport>(origin->dialAddress, origin->host, origin->hostHeader,
                                                   std::move(dial), *tls, timings);
  return std::shared_ptr<Client>(new Client(origin->base, token, std::move(transport)));
}

void Client::Close() { transport_->CloseIdle(); }

// Builds and checks the whole request before the exchange, so a refused body or runtime ID sends
// nothing. No body means no Content-Type, while an empty JSON object still counts as a body. An
// empty runtime_id leaves its header out, as Register needs before it has a runtime.
Result<Client::Reply> Client::Request(const Ctx& ctx, const std::string& method, const std::string& path,
                                      const std::optional<nlohmann::json>& body, const std::string& runtime_id) {
  HttpRequest request;
  request.method = method;
  request.path = path;
  if (body) {
    std::string text;
    try {
      text = jsontext::Dump(*body);
    } catch (const nlohmann::json::exception&) {
      // A value that cannot be written as JSON becomes an ordinary error, so the exception does
      // not reach the caller.
      return kErrProtocolInvalid;
    }
    if (text.size() > kMaxRequestBody) return kErrProtocolInvalid;
    request.body = std::move(text);
  }
  request.headers.emplace_back("Authorization", "Bearer " + token_);
  request.headers.emplace_back("Accept", "application/json");
  if (body) request.headers.emplace_back("Content-Type", "application/json");
  if (!runtime_id.empty()) {
    if (!ValidID(runtime_id)) return kErrProtocolInvalid;
    request.headers.emplace_back("X-SSTP-Runtime-ID", runtime_id);
  }
  auto reply = transport_->Exchange(ctx, request, kMaxReplyBody);
  if (!reply.ok()) return reply.error();
  // Redirects count as failures too: a 302 comes back as "control_http_302". The current time is
  // passed along because Retry-After may hold a date instead of a number of seconds.
  if (reply->status < 200 || reply->status > 299) {
    return NewHTTPError(reply->status, RetryAfterWait(reply->Header("retry-after"), std::chrono::system_clock::now()));
  }
  return Reply{reply->status, std::move(reply->body)};
}

// Works in two steps: it asks for the service's capabilities, and sends the registration only if
// the answer meets every condition below. The final registration is validated again, because it
// comes from a separate reply.
Result<Registration> Client::Register(const Ctx& ctx, const std::string& device_id,
                                      const std::string& registration_id) {
  if (!ValidID(device_id) || !ValidID(registration_id)) return kErrProtocolInvalid;
  auto capability =
      Request(ctx, "POST", std::string(kPrefix) + "capabilities", nlohmann::json{{"device_id", device_id}}, "");
  if (!capability.ok()) {
    const HTTPError* h = AsHTTPError(capability.error());
    // A 404 or 405 is taken to mean that the service lacks the capabilities endpoint. Other
    // failures pass unchanged, so a 503 keeps its status and retry wait.
    if (h && (h->Status == 404 || h->Status == 405)) return kErrCapabilityRequired;
    return capability.error();
  }
  auto offered = DecodeRegistration(capability->body);
  // The decode result is tested first, since the later conditions read through it. An unreadable
  // offer is reported like an insufficient one.
  if (!offered.ok() || offered->DeviceID != device_id || !offered->DeviceAuthenticated || !offered->DataTLS ||
      offered->RuntimeProtocol != 1 || !offered->HasCapability(kRuntimeFencing)) {
    return kErrCapabilityRequired;
  }
  nlohmann::json body{{"device_id", device_id}, {"registration_id", registration_id}, {"runtime_protocol", 1}};
  auto reply = Request(ctx, "POST", std::string(kPrefix) + "register", body, "");
  if (!reply.ok()) return reply.error();
  auto registration = DecodeRegistration(reply->body);
  if (!registration.ok()) return kErrProtocolInvalid;
  if (Error err = registration->Validate(device_id)) return err;
  return registration;
}

Result<std::vector<Account>> Client::Sync(const Ctx& ctx, const Registration& registration) {
  auto path = GatewayPath(registration);
  if (!path.ok()) return path.error();
  auto reply = Request(ctx, "GET", *path + "/sync", std::nullopt, registration.RuntimeID);
  if (!reply.ok()) return reply.error();
  return DecodeAccounts(reply->body);
}

Error Client::Heartbeat(const Ctx& ctx, const Registration& registration) {
  auto path = GatewayPath(registration);
  if (!path.ok()) return path.error();
  auto reply = Request(ctx, "POST", *path + "/heartbeat", nlohmann::json::object(), registration.RuntimeID);
  if (!reply.ok()) return reply.error();
  auto echoed = DecodeRegistration(reply->body);
  // A 2xx status is not enough: the reply must name the same gateway and runtime, so an answer
  // about another runtime counts as a failure.
  if (!echoed.ok() || echoed->GatewayID != registration.GatewayID || echoed->RuntimeID != registration.RuntimeID) {
    return kErrProtocolInvalid;
  }
  return echoed->Validate(registration.DeviceID);
}

Result<std::optional<control::Command>> Client::Next(const Ctx& ctx, const Registration& registration) {
  auto path = GatewayPath(registration);
  if (!path.ok()) return path.error();
  auto reply = Request(ctx, "GET", *path + "/sessions/next", std::nullopt, registration.RuntimeID);
  if (!reply.ok()) return reply.error();
  // No command waiting is a success with an empty optional, and must be handled before decoding
  // because a 204 has no body.
  if (reply->status == 204) return std::optional<control::Command>();
  auto command = DecodeCommand(reply->body);
  if (!command.ok()) return kErrProtocolInvalid;
  return std::optional<control::Command>(std::move(*command));
}

Error Client::Offline(const Ctx& ctx, const Registration& registration) {
  auto path = GatewayPath(registration);
  if (!path.ok()) return path.error();
  auto reply = Request(ctx, "POST", *path + "/offline", nlohmann::json::object(), registration.RuntimeID);
  // Any 2xx status is success; the reply body is not looked at.
  return reply.ok() ? Error() : reply.error();
}

// Sends the outcome and traffic counters of one session. The session ID is checked first because
// it becomes part of the path. Negative counters are sent as 0, so a BytesIn of -5 is reported as
// 0.
Error Client::Report(const Ctx& ctx, const std::string& session_id, const SessionReport& report,
                     const Registration& registration) {
  if (!ValidID(session_id)) return kErrProtocolInvalid;
  auto path = GatewayPath(registration);
  if (!path.ok()) return path.error();
  // nlohmann::json keeps its members sorted, so the body's keys are in alphabetical order.
  nlohmann::json body{{"reason", report.Reason},
                      {"authenticated", report.Authenticated},
                      {"username", report.Username},
                      {"assigned_ip", report.AssignedIP},
                      {"bytes_in", std::max<int64_t>(report.BytesIn, 0)},
                      {"bytes_out", std::max<int64_t>(report.BytesOut, 0)},
                      {"packets_in", std::max<int64_t>(report.PacketsIn, 0)},
                      {"packets_out", std::max<int64_t>(report.PacketsOut, 0)}};
  auto reply = Request(ctx, "POST", *path + "/sessions/" + session_id + "/report", body, registration.RuntimeID);
  return reply.ok() ? Error() : reply.error();
}

}  // namespace velora::ternwick::controlapi
