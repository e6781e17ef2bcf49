/*
 * Turns sign-in, device registration and grant refresh into one HTTPS request each, and reports
 * every failure as a public code. The three calls check their arguments and hand over to
 * request(), which dials through the caller's function, does the TLS handshake, sends, and reads
 * the head and then the body within size and time limits. mapReply turns the status and the JSON
 * envelope into an error or the "data" value, which the calls then decode. A device config is
 * returned only after controlURL has accepted it.
 */
#include "ternwick/accountapi/account_api.h"

#include <nlohmann/json.hpp>

#include "internal/httpwire/chunked.h"
#include "internal/jsontext/json_dump.h"
#include "internal/jsontext/json_int.h"
#include "internal/jsontext/json_text.h"
#include "internal/netaddr/host_port.h"
#include "internal/netio/io_errors.h"
#include "internal/netio/socket_ops.h"
#include "internal/netio/tls_conn.h"
#include "ternwick/accountapi/exit_identifiers.h"
#include "ternwick/accountapi/exit_time.h"
#include "ternwick/accountapi/http_reply.h"
#include "ternwick/accountapi/json_fields.h"
#include "ternwick/exitcodes/public_codes.h"

namespace velora::ternwick::accountapi {
namespace {

// All three limits are inclusive: a payload of exactly 16,384 bytes is sent, one byte more is
// refused.
constexpr size_t kMaxRequestBody = 16384;
constexpr size_t kMaxReplyHead = 16384;
constexpr size_t kMaxReplyBody = 524288;

// Used for handshake failures only. A certificate that does not verify counts as a wrong peer,
// anything else as an unreachable service; dial, write and read failures return
// kBackendUnavailable directly.
Error exchangeFailure(const Error& cause) {
  if (cause.Is(kErrCertificateUnverified)) return exitcodes::kProtocolRejected;
  return exitcodes::kBackendUnavailable;
}

}  // namespace

// Checks types and formats only; whether the values are usable is left to controlURL. Fields are
// stored as they are read, so after a false return `out` may be partly filled and must be dropped.
bool decodeDeviceConfig(const nlohmann::json& j, exitDeviceConfig& out) {
  if (!j.is_object()) return false;
  std::string expires;
  if (!readJSONText(j, "device_id", out.Device) || !readJSONText(j, "sstp_middle_host", out.MiddleHost) ||
      !readJSONText(j, "sstp_device_token", out.SSTPToken) || !readJSONText(j, "tunnel_token", out.RefreshToken) ||
      !readJSONText(j, "expires_at", expires)) {
    return false;
  }
  // A missing or null port is not an error here. MiddlePort keeps its default of 0, which
  // controlURL then refuses as below 1.
  if (auto it = j.find("sstp_middle_port"); it != j.end() && !it->is_null()) {
    auto v = jsontext::Int64(*it);
    if (!v) return false;
    out.MiddlePort = *v;
  }
  if (!readJSONBool(j, "sstp_middle_tls", out.MiddleTLS)) return false;
  // An empty expiry leaves Expires at its default value, which controlURL treats as malformed
  // rather than as expired.
  if (!expires.empty()) {
    auto t = parseRFC3339(expires);
    if (!t) return false;
    out.Expires = *t;
  }
  return true;
}

// Form is checked before time, so a config that is both malformed and expired reports
// protocol_rejected. One that expires exactly at `now` already counts as expired.
Result<std::string> exitDeviceConfig::controlURL(SysTime now) const {
  // The listed characters would end the host part of the URL or change its meaning: in "a@b", "a"
  // would become user info. The colon is left out of the list because a bare IPv6 address needs
  // it.
  const bool hostOK = !MiddleHost.empty() && MiddleHost.size() <= 253 &&
                      MiddleHost.find_first_of(std::string("/\\@?# \t\r\n")) == std::string::npos;
  if (!exitValidID(Device) || !MiddleTLS || !exitValidToken(SSTPToken) || !exitValidToken(RefreshToken) ||
      Expires == SysTime{} || MiddlePort < 1 || MiddlePort > 65535 || !hostOK) {
    return exitcodes::kProtocolRejected;
  }
  if (Expires <= now) return exitcodes::kIdentityExpired;
  // Brackets are removed first so that "[2001:db8::7]" and "2001:db8::7" give the same origin,
  // with exactly one pair put back.
  std::string host = MiddleHost;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.erase(0, 1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.pop_back();
  auto url = canonicalExitOrigin("https://" + netaddr::JoinHostPort(host, std::to_string(MiddlePort)));
  if (!url.ok()) return exitcodes::kInvalidOptions;
  return url;
}

// The status decides first, and a body counts only with 200. `data` is assigned in the last step,
// so on any error it still holds what the caller passed in.
Error mapReply(int status, const std::string& body, bool bodyTooLong, nlohmann::json& data) {
  switch (status) {
    case 401: return exitcodes::kIdentityRequired;
    case 403: return exitcodes::kAuthorizationRevoked;
    case 409: return exitcodes::kIdentityConflict;
    case 429: return exitcodes::kBackendUnavailable;
    default: break;
  }
  if (status >= 500) return exitcodes::kBackendUnavailable;
  // Redirects end here as well: a 302 is refused and its Location is not followed.
  if (status != 200) return exitcodes::kProtocolRejected;
  if (bodyTooLong) return exitcodes::kProtocolRejected;
  // Malformed text comes back as a discarded value instead of an exception, and valid JSON that is
  // not an object is refused with it.
  const nlohmann::json j = jsontext::Parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return exitcodes::kProtocolRejected;
  auto code = j.find("code");
  if (code == j.end()) return exitcodes::kProtocolRejected;
  const auto value = jsontext::Int64(*code);
  if (!value) return exitcodes::kProtocolRejected;
  if (*value == 1011) return exitcodes::kIdentityExpired;
  if (*value != 0) return exitcodes::kIdentityRequired;
  auto d = j.find("data");
  // Only a missing or null "data" is refused. It may still be a string or a number, so the callers
  // check for an object themselves.
  if (d == j.end() || d->is_null()) return exitcodes::kProtocolRejected;
  data = *d;
  return {};
}

// Everything before the dial can refuse without opening a connection: a bad origin, an oversized
// payload, an invalid token or an unusable TLS configuration.
Error networkExitAPI::request(const Ctx& ctx, const SocketDial& dial, const std::string& method,
                              const std::string& path, const std::string& token, const std::string& registerSource,
                              const nlohmann::ordered_json* body, nlohmann::json& data) const {
  auto origin = canonicalExitOrigin(origin_);
  if (!origin.ok()) return origin.error();
  std::string payload;
  if (body) {
    payload = jsontext::Dump(*body);
    if (payload.size() > kMaxRequestBody) return exitcodes::kInvalidOptions;
  }
  if (!token.empty() && !exitValidToken(token)) return exitcodes::kCredentialUnavailable;
  // Host and port of the origin.
  std::string authority = origin->substr(8);
  // The canonical origin leaves out port 443, so that is the default. An IPv6 authority such as
  // "[::1]:8443" splits into host "::1" and port "8443"; the brackets must go because JoinHostPort
  // adds them again.
  std::string host = authority, port = "443";
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) port = authority.substr(close + 2);
  } else if (const size_t colon = authority.find(':'); colon != std::string::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  const std::string dialAddress = netaddr::JoinHostPort(host, port);

  std::string head = method + " " + path + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  // GET carries the token as a Bearer authorization, other methods in a "Token" header. An empty
  // token, as in login, sends neither.
  if (!token.empty()) head += method == "GET" ? "Authorization: Bearer " + token + "\r\n" : "Token: " + token + "\r\n";
  if (!registerSource.empty()) head += "X-Register-Source: " + registerSource + "\r\n";
  head += "Content-Type: application/json\r\nAccept: application/json\r\nConnection: close\r\n";
  if (body) head += "Content-Length: " + std::to_string(payload.size()) + "\r\n";
  head += "\r\n";

  // This timeout starts before the dial, so it covers connecting and the handshake as well. The
  // guard cancels the context on every way out.
  const Ctx exchange = Context::WithTimeout(ctx, limits_.total);
  struct canceller {
    Ctx c;
    ~canceller() { c->Cancel(); }
  } endExchange{exchange};

  ClientTlsSettings settings;
  settings.server_host = host;
  settings.verify_cert = true;
  settings.ca_cert_file = caFile_;
  auto tls = BuildClientTlsConfig(settings);
  if (!tls.ok()) return exitcodes::kBackendUnavailable;
  auto fd = dial(exchange, dialAddress);
  if (!fd.ok()) return exitcodes::kBackendUnavailable;
  auto conn = TlsConn::Handshake(exchange, *fd, *tls, Clock::now() + limits_.handshake);
  if (!conn.ok()) return exchangeFailure(conn.error());
  std::shared_ptr<TlsConn> c = *conn;
  // Closing the socket makes a blocked read or write fail at once when the caller cancels or the
  // time runs out. The lambda holds its own reference, so the connection stays alive while the
  // hook is registered.
  const uint64_t hook = exchange->OnDone([c] { c->CloseTcp(); });
  // Declared after endExchange and therefore destroyed before it: the hook is removed and the
  // socket closed before the context is cancelled.
  struct closer {
    const Ctx& ctx;
    uint64_t hook;
    std::shared_ptr<TlsConn> c;
    ~closer() {
      ctx->RemoveOnDone(hook);
      c->CloseTcp();
    }
  } closeAtEnd{exchange, hook, c};
  const Clock::time_point totalDeadline = Clock::now() + limits_.total;
  c->SetDeadline(totalDeadline);
  const std::string wire = head + payload;
  if (Error err = c->Write(std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()))) {
    return exitcodes::kBackendUnavailable;
  }

  // Reply head within its own limit and size.
  c->SetReadDeadline(std::min(totalDeadline, Clock::now() + limits_.headers));
  // `received` may already hold the start of the body when the head ends. Searching it from the
  // beginning each time also finds a blank line split between two reads.
  std::string received;
  size_t headEnd = std::string::npos;
  uint8_t buf[16384];
  while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
    // Tested before each read, so the buffer can pass the limit by one read of up to 16,384 bytes.
    // That is why the position of the head's end is checked again after the loop.
    if (received.size() > kMaxReplyHead) return exitcodes::kProtocolRejected;
    auto n = c->Read(buf);
    if (!n.ok()) return exitcodes::kBackendUnavailable;
    received.append(reinterpret_cast<const char*>(buf), *n);
  }
  if (headEnd > kMaxReplyHead) return exitcodes::kProtocolRejected;
  auto parsed = parseReplyHead(std::string_view(received).substr(0, headEnd));
  if (!parsed) return exitcodes::kProtocolRejected;
  // For any other status the code alone decides, so the body is not read.
  if (parsed->status != 200) return mapReply(parsed->status, "", false, data);
  auto framing = bodyFraming(*parsed);
  if (!framing) return exitcodes::kProtocolRejected;

  c->SetReadDeadline(totalDeadline);
  std::string rest = received.substr(headEnd + 4);
  // Reading stops once more than this is in hand, so a reply that declares a huge length is not
  // read to its end.
  const size_t wireLimit = kMaxReplyBody + 1;
  // A chunked body is decoded as it arrives; only an unfinished line stays in `rest`.
  httpwire::ChunkedDecoder chunked(kMaxReplyBody);
  auto chunkedStatus = httpwire::ChunkedDecoder::Status::kMore;
  std::string bodyText;
  // Must run once after every read, since for a chunked body it also decodes and consumes `rest`.
  // It runs before the first read too, because the whole body may have arrived with the head and
  // waiting for more would then stall until the deadline.
  auto complete = [&] {
    switch (framing->kind) {
      case BodyFraming::kLength: return rest.size() >= framing->length || rest.size() > wireLimit;
      case BodyFraming::kChunked: {
        size_t used = 0;
        chunkedStatus = chunked.Feed(rest, &used, &bodyText);
        rest.erase(0, used);
        return chunkedStatus != httpwire::ChunkedDecoder::Status::kMore;
      }
      case BodyFraming::kUntilClose: return rest.size() > wireLimit;
    }
    return true;
  };
  while (!complete()) {
    auto n = c->Read(buf);
    if (!n.ok()) {
      // The end of the stream completes a body only when nothing else marks its end. With a length
      // or chunks it means the reply was cut short.
      if (framing->kind == BodyFraming::kUntilClose && n.error().Is(kErrEOF)) break;
      return exitcodes::kBackendUnavailable;
    }
    rest.append(reinterpret_cast<const char*>(buf), *n);
  }
  bool tooLong = false;
  if (framing->kind == BodyFraming::kChunked) {
    if (chunkedStatus == httpwire::ChunkedDecoder::Status::kMalformed) return exitcodes::kProtocolRejected;
    tooLong = chunkedStatus == httpwire::ChunkedDecoder::Status::kTooLong;
    if (tooLong) bodyText.clear();
  } else {
    // Bytes beyond the declared length are dropped before the size test: with length 10 and 12
    // bytes in hand, 10 remain. A declared 600,000 stays above the limit and is reported as too
    // long.
    if (framing->kind == BodyFraming::kLength) rest.resize(std::min<uint64_t>(rest.size(), framing->length));
    tooLong = rest.size() > kMaxReplyBody;
    bodyText = std::move(rest);
  }
  return mapReply(200, bodyText, tooLong, data);
}

Result<exitLogin> networkExitAPI::login(const Ctx& ctx, const SocketDial& dial,
                                        const NetworkExitLoginRequest& req) const {
  if (req.Account.empty() || req.Account.size() > 128 || req.Password.empty() || req.Password.size() > 1024) {
    return exitcodes::kInvalidOptions;
  }
  nlohmann::ordered_json body;
  body["password"] = req.Password;
  body["platform"] = "windows_corvel";
  body["username"] = req.Account;
  nlohmann::json data;
  if (Error err = request(ctx, dial, "POST", "/api/login", "", "", &body, data)) return err;
  exitLogin out;
  // Both values are checked here so that a bad one is blamed on the reply. An invalid token let
  // through would only fail later, in registerDevice, as kCredentialUnavailable.
  if (!data.is_object() || !readJSONText(data, "uid", out.Owner) || !readJSONText(data, "token", out.Token) ||
      !exitValidID(out.Owner) || !exitValidToken(out.Token)) {
    return exitcodes::kProtocolRejected;
  }
  return out;
}

Result<exitDeviceConfig> networkExitAPI::registerDevice(const Ctx& ctx, const SocketDial& dial,
                                                        const std::string& deviceName, const std::string& loginToken,
                                                        const std::string& hardwareID) const {
  // The prefix has 18 characters, which leaves 64 of the required 82 for the digest. install_id
  // reuses those 64, so the same hardware always registers under the same install_id.
  static const std::string kPrefix = "windows-hw-sha256-";
  if (deviceName.empty() || deviceName.size() > 128 || hardwareID.size() != 82 ||
      hardwareID.compare(0, kPrefix.size(), kPrefix) != 0) {
    return exitcodes::kInvalidOptions;
  }
  nlohmann::ordered_json body;
  body["device_fingerprint"] = std::string("kestrune-corvel/") + kProgramVersion;
  body["hardware_id"] = hardwareID;
  body["install_id"] = "corvel-" + hardwareID.substr(kPrefix.size());
  body["model"] = deviceName;
  body["name"] = deviceName;
  body["platform"] = "windows";
  body["relay_id"] = kRelayID;
  nlohmann::json data;
  if (Error err = request(ctx, dial, "POST", "/api/user/devices/register", loginToken, "windows_corvel", &body, data)) {
    return err;
  }
  exitDeviceConfig out;
  if (!decodeDeviceConfig(data, out)) return exitcodes::kProtocolRejected;
  // The URL itself is not returned; it is built to prove that the config is complete, unexpired
  // and usable.
  auto url = out.controlURL(timeNow());
  if (!url.ok()) return url.error();
  return out;
}

Result<exitDeviceConfig> networkExitAPI::refresh(const Ctx& ctx, const SocketDial& dial, const std::string& deviceID,
                                                 const std::string& refreshToken) const {
  // The id becomes part of the request path, so it has to be checked before the path is built.
  if (!exitValidID(deviceID)) return exitcodes::kIdentityRequired;
  nlohmann::json data;
  if (Error err = request(ctx, dial, "GET", "/api/device/devices/" + deviceID + "/config", refreshToken, "", nullptr,
                          data)) {
    return err;
  }
  exitDeviceConfig out;
  if (!decodeDeviceConfig(data, out)) return exitcodes::kProtocolRejected;
  // Compared before controlURL, so a config for another device is reported as a conflict even if
  // it has also expired.
  if (out.Device != deviceID) return exitcodes::kIdentityConflict;
  auto url = out.controlURL(timeNow());
  if (!url.ok()) return url.error();
  return out;
}

}  // namespace velora::ternwick::accountapi
