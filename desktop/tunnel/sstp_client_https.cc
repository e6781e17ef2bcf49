// SstpClient: the HTTPS call that opens an SSTP connection (dial, TLS, request, reply).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include "internal/netaddr/host_port.h"
#include "internal/netio/dns_stub.h"
#include "internal/netio/io_errors.h"
#include "desktop/tunnel/sstp_client.h"
#include "desktop/tunnel/sstp_http.h"

namespace velora {
namespace {

using L = TunnelLogLevel;

constexpr auto kDialLimit = std::chrono::seconds(10);
// Each fallback resolver's lookup gets this much of its own, so a silent resolver
// leaves the next one its full time.
constexpr auto kFallbackLookupLimit = std::chrono::seconds(10);

// Accepts only address literals; a host name returns false and leaves the flag untouched, so
// callers initialize it. An IPv6 literal that wraps an IPv4 address sets the flag just as plain
// IPv4 does.
bool ParseIp(const std::string& text, bool* is_v4_or_mapped) {
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    *is_v4_or_mapped = true;
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    *is_v4_or_mapped = IN6_IS_ADDR_V4MAPPED(&a6);
    return true;
  }
  return false;
}

}  // namespace

// The deadline is a fixed point in time, not a fresh allowance per step: a connect that takes 4
// seconds leaves 6 for the handshake. A second dial after the DNS fallback computes its own
// deadline and gets 10 seconds again.
Result<std::shared_ptr<TlsConn>> SstpClient::dialTls(const Ctx& ctx, const std::string& host, const std::string& port,
                                                     const ClientTlsConfig& tls) {
  // One limit covers the TCP connect and the TLS handshake of each dial.
  const Clock::time_point deadline = Clock::now() + kDialLimit;
  Result<int> fd = dialer_->Dial(ctx, DialNetwork::kTcp, host, port, deadline);
  if (!fd.ok()) return fd.error();
  return TlsConn::Handshake(ctx, *fd, tls, deadline);
}

// Dials by name first and turns to the fallback resolvers only when the name could not be
// resolved. Other dial or TLS errors are returned as they are, since another address lookup would
// not answer them.
Result<std::shared_ptr<TlsConn>> SstpClient::establishConnectionWithDNSFallback(const Ctx& ctx,
                                                                               const std::string& address,
                                                                               const ClientTlsConfig& tls) {
  auto split = netaddr::SplitHostPort(address);
  // The port must be present before std::stoll reads it further down, because std::stoll throws on
  // text without digits.
  if (!split || split->port.empty()) {
    return Error::New(log_->Format("parse_address_failed", Errorf("address %s: missing port in address", address)));
  }
  const std::string& host = split->host;
  const std::string& port = split->port;
  Result<std::shared_ptr<TlsConn>> conn = dialTls(ctx, host, port, tls);
  if (conn.ok()) {
    auto remote = netaddr::SplitHostPort((*conn)->RemoteAddress());
    bool v4 = false;
    // The peer's address is recorded only when it parses as an IP literal, so the network hook
    // never receives a host name from here.
    if (remote && ParseIp(remote->host, &v4)) hooks_.network->SetResolvedServerIp(remote->host);
    return conn;
  }
  const Error first = conn.error();
  if (!first.Is(kErrNameNotResolved)) return first;

  log_->Key(L::kWarn, "CONN", "dns_resolution_failed", first);
  Result<std::string> ip = resolveWithFallbackDNS(ctx, host);
  if (!ip.ok()) {
    log_->Key(L::kWarn, "CONN", "backup_dns_resolution_failed", ip.error());
    // The caller gets the original lookup error; the failure of the fallback resolvers appears
    // only in the log.
    return first;
  }
  // This joined form is for the log line only; the dial below takes the bare address and the port
  // separately.
  const std::string resolved = SstpServerAddress(*ip, std::stoll(port));
  log_->Key(L::kInfo, "CONN", "using_resolved_ip", host, resolved);
  // The certificate is still checked against server_host (tls.server_name).
  conn = dialTls(ctx, *ip, port, tls);
  if (!conn.ok()) {
    log_->Key(L::kWarn, "CONN", "ip_connection_failed", conn.error());
    return conn.error();
  }
  hooks_.network->SetResolvedServerIp(*ip);
  log_->Key(L::kInfo, "CONN", "backup_dns_connection_success");
  return conn;
}

// Asks the resolvers in list order and stops at the first that returns an address. Within one
// answer IPv4 wins whatever its position: an IPv6 address followed by an IPv4 one yields the
// second.
Result<std::string> SstpClient::resolveWithFallbackDNS(const Ctx& ctx, const std::string& host) {
  for (const std::string& server : config_->fallback_resolvers) {
    log_->Key(L::kDebug, "CONN", "dns.trying_dns_server", server);
    const Clock::time_point deadline = Clock::now() + kFallbackLookupLimit;
    Result<std::vector<std::string>> addresses = ResolveWithServer(ctx, *dialer_, server, host, deadline);
    if (addresses.ok() && !addresses->empty()) {
      for (const std::string& a : *addresses) {
        bool v4 = false;
        if (ParseIp(a, &v4) && v4) {
          log_->Key(L::kInfo, "CONN", "dns.resolve_result_ipv4", server, host, a);
          return a;
        }
      }
      // Reached only when the answer holds no IPv4 address; front() is valid because the list was
      // checked to be non-empty.
      log_->Key(L::kInfo, "CONN", "dns.resolve_result_ipv6", server, host, addresses->front());
      return addresses->front();
    }
    log_->Key(L::kDebug, "CONN", "dns_server_resolution_failed", server,
              addresses.ok() ? Error::New("no addresses") : addresses.error());
    // Once the context is done, asking the remaining servers is pointless, so the loop ends and
    // the common failure is returned.
    if (ctx->Done()) break;
  }
  return Error::New(log_->Format("dns.all_backup_dns_failed", host));
}

// Runs the call in a fixed order: build TLS settings, register the attempt, dial, attach the
// connection, send the request, read the reply head, check the server's identity, promote. Until
// promotion succeeds, every failure after the dial closes the connection here before returning.
Error SstpClient::establishHTTPSConnectionContext(const Ctx& ctx) {
  ClientTlsSettings settings;
  settings.server_host = config_->server_host;
  settings.verify_cert = config_->verify_cert;
  settings.ca_cert_file = config_->ca_cert_file;
  settings.cert_file = config_->cert_file;
  settings.key_file = config_->key_file;
  // Done before the attempt is registered, so a settings error returns with no attempt to finish
  // and no socket opened.
  Result<ClientTlsConfig> tls = BuildClientTlsConfig(settings);
  if (!tls.ok()) return tls.error();
  const std::string address = SstpServerAddress(serverHost_, serverPort_);

  Ctx attempt_ctx = Context::WithCancel(ctx);
  std::shared_ptr<ConnectAttempt> attempt = beginConnectAttempt(attempt_ctx);
  // The destructor finishes the attempt on every return path. Locals are destroyed in reverse
  // order, so abort_io, declared later, stops watching attempt_ctx before finishConnectAttempt
  // runs; on success too, the promoted connection is no longer tied to that watch.
  struct Finish {
    SstpClient* self;
    std::shared_ptr<ConnectAttempt> attempt;
    ~Finish() { self->finishConnectAttempt(attempt); }
  } finish{this, attempt};

  Result<std::shared_ptr<TlsConn>> dialed = establishConnectionWithDNSFallback(attempt_ctx, address, *tls);
  if (!dialed.ok()) {
    log_->Key(L::kError, "", "tls_connection_failed", dialed.error());
    return dialed.error();
  }
  std::shared_ptr<TlsConn> conn = *dialed;
  // Data packets leave in batches: each batch is sealed, then sent with one system call.
  conn->SetBulkTransfer(true);
  // A refusal means the attempt no longer accepts a connection, so the freshly dialed one must be
  // closed here.
  if (!attachConnectingConn(attempt, conn)) {
    conn->Close();
    return kErrConnClosing;
  }
  // A cancel of the attempt from now on breaks the request and the reply read.
  ScopedOnDone abort_io(attempt_ctx, [conn] { conn->CloseTcp(); });

  // Zero or a negative timeout becomes 30 seconds. The deadline is shared by the request write and
  // the reply read, and the saturating helpers keep a huge setting from overflowing the time
  // point.
  const int64_t timeout = config_->timeout > 0 ? config_->timeout : 30;
  conn->SetDeadline(SaturatingAdd(Clock::now(), SaturatingSeconds(timeout)));
  log_->Key(L::kDebug, "CONN", "tls_connection_success", address);
  // An Error tests true when it holds a failure, and a default Error() means success; the checks
  // below rely on this.
  if (Error err = conn->EnableKeepAlive(config_->keep_alive)) {
    conn->Close();
    return err;
  }

  const std::string correlation = GenerateCorrelationId();
  const std::string request = BuildSstpCallRequest(address, correlation, config_->enable_ipv6);
  log_->Key(L::kDebug, "SSTP", "sending_sstp_request", correlation);
  if (Error err = conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()),
                                                       request.size()))) {
    // A cancel closes the TCP socket under the write, which then fails with an I/O error.
    // Reporting the context's error instead tells the caller that the attempt was canceled. The
    // reply read below does the same.
    if (attempt_ctx->Done()) err = attempt_ctx->Err();
    log_->Key(L::kError, "", "send_http_request_failed", err);
    conn->Close();
    return err;
  }

  // The reader may buffer bytes that arrived right behind the reply head. It is therefore passed
  // on with the connection at promotion; a new reader would lose those bytes.
  auto reader = std::make_shared<BufferedReader>(conn, BufferedReader::kDefaultSize);
  Result<HttpReplyHead> reply = ReadHttpReplyHead(*reader);
  if (!reply.ok()) {
    Error err = attempt_ctx->Done() ? attempt_ctx->Err() : reply.error();
    log_->Key(L::kError, "", "read_http_response_failed", err);
    conn->Close();
    return err;
  }
  if (reply->status != 200) {
    std::string text = log_->Format("http_response_status_error", reply->status, reply->Reason());
    while (!text.empty() && text.back() == ' ') text.pop_back();  // no reason phrase
    // The text contains the server's reason phrase, so it goes in as an argument to "%s"; a
    // percent sign in it is then not taken as a format directive.
    log_->Raw(L::kError, "", "%s", text);
    conn->Close();
    return Error::New(text);
  }
  if (Error identity = CheckServerIdentity(*reply)) {
    const std::string text =
        log_->Text(identity == kErrMissingServerInfo ? "missing_server_info_header" : "unauthorized_server");
    log_->Raw(L::kError, "", "%s", text);
    conn->Close();
    // The identity error travels as a cause, so the specific reason stays attached beneath the
    // translated message.
    return Error::WithCauses(log_->Format("connection_refused", text), {identity});
  }
  // IPv6 needs both sides: the local setting must be on and the header must be exactly "1". A
  // value such as "true" leaves it off.
  const bool ipv6 = config_->enable_ipv6 && reply->Header("X-Velorix-IPv6") == "1";
  // This is the last step that can fail. It can still refuse after a valid reply, and the
  // connection is then closed like any other failed one.
  if (!promoteConnectingConn(attempt, conn, reader, ipv6)) {
    conn->Close();
    return kErrConnClosing;
  }
  log_->Key(L::kInfo, "CONN", "server_identity_success");
  return Error();
}

}  // namespace velora
