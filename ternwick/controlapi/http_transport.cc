/*
 * Carries out one HTTP/1.1 exchange at a time per TLS connection and pools the connections that
 * can be used again. Exchange takes an idle connection or has Connect wait for a slot, dial and
 * shake hands; then it writes the request, parses the head and reads the body by its framing.
 * open_ counts connections in use as well as idle ones, so a slot is given back only when a
 * connection is dropped, not when it goes idle. open_ and idle_ are guarded by mu_, and sockets
 * are closed outside that lock.
 */
#include "ternwick/controlapi/http_transport.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <charconv>

#include "internal/httpwire/chunked.h"
#include "internal/netio/io_errors.h"
#include "internal/netio/system_roots.h"
#include "internal/runtime/format.h"
#include "ternwick/controlapi/ascii.h"
#include "ternwick/controlapi/errors.h"
#include "ternwick/controlapi/socket_handoff.h"

namespace velora::ternwick::controlapi {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// These two handshake errors mean the wrong peer and become kErrCertificateRejected; Connect
// reports other handshake errors as a transport failure.
bool IsCertificateFailure(const Error& err) { return err.Is(kErrCertificateUnverified) || err.Is(kErrPeerNotTls); }

// Caps a step's limit by the context's deadline. With the default timings, if connecting took 5 s
// of the 32 s exchange, the 30 s for the headers end at 32 s, not at 35 s.
SteadyClock::time_point Earlier(const Ctx& ctx, SteadyClock::time_point t) {
  auto d = ctx->Deadline();
  return d && *d < t ? *d : t;
}

// Reads from `conn` into `buf` until it holds at least `want` bytes; false on a failure.
bool ReadMore(TlsConn& conn, std::string& buf, size_t want) {
  char chunk[16384];
  // One read may bring more than `want`, so callers must expect surplus bytes in `buf`. The end of
  // the stream counts as a failure too.
  while (buf.size() < want) {
    auto n = conn.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(chunk), sizeof chunk));
    if (!n.ok()) return false;
    buf.append(chunk, *n);
  }
  return true;
}

struct Head {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Expects the head up to and including the CRLF of its last line, without the blank line. A single
// malformed header line refuses the whole reply.
bool ParseHead(std::string_view head, Head* out) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  // "HTTP/1.1 200" has 12 characters: the space is at index 8 and the status at 9 to 11. The
  // length test has to come before line[8] and the pointers below.
  if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ') return false;
  auto [p, ec] = std::from_chars(line.data() + 9, line.data() + 12, out->status);
  // from_chars stops at the first non-digit, so "20x" ends one short of the expected pointer and
  // is refused.
  if (ec != std::errc() || p != line.data() + 12 || out->status < 100 || out->status > 999) return false;
  head.remove_prefix(eol + 2);
  while (!head.empty()) {
    eol = head.find("\r\n");
    std::string_view h = head.substr(0, eol);
    head.remove_prefix(eol == std::string_view::npos ? head.size() : eol + 2);
    if (h.empty()) continue;
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    // Names are stored in lower case because Header compares them exactly.
    out->headers.emplace_back(AsciiLower(h.substr(0, colon)), Trim(h.substr(colon + 1)));
  }
  return true;
}

}  // namespace

// The first header of that name wins, and a missing one gives the same "" as an empty one.
std::string HttpReply::Header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return value;
  }
  return "";
}

Result<std::shared_ptr<SSL_CTX>> NewTlsContext(const std::string& roots_pem) {
  // The deleter frees the context on each early return below.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Error::New("create TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (roots_pem.empty()) {
    if (Error err = tlsroots::LoadSystemRoots(ctx.get())) return err;
    return ctx;
  }
  // The BIO reads the caller's string in place without a copy, so it must not outlive roots_pem.
  BIO* bio = BIO_new_mem_buf(roots_pem.data(), static_cast<int>(roots_pem.size()));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  int added = 0;
  // Ends when no further certificate can be read. The store takes its own reference, so ours is
  // freed whether or not the add succeeded.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  // The read that ends the loop leaves an error in OpenSSL's per-thread queue, where a later TLS
  // call on this thread could mistake it for its own.
  ERR_clear_error();
  if (added == 0) return Error::New("no root certificate in the given set");
  return ctx;
}

HttpTransport::HttpTransport(std::string address, std::string server_name, std::string host_header, DialFunc dial,
                             std::shared_ptr<SSL_CTX> tls, TransportTimings timings)
    : address_(std::move(address)),
      serverName_(std::move(server_name)),
      hostHeader_(std::move(host_header)),
      dial_(std::move(dial)),
      tls_(std::move(tls)),
      timings_(timings) {}

HttpTransport::~HttpTransport() { CloseIdle(); }

void HttpTransport::CloseIdle() {
  // The list is swapped out under the lock and closed after it, so closing sockets does not hold
  // up other exchanges. Connections in use are not touched.
  std::deque<Idle> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    idle.swap(idle_);
    open_ -= idle.size();
  }
  slotFree_.notify_all();
  for (auto& i : idle) i.conn->CloseTcp();
}

// Waits until fewer than kMaxConnections are open or the context ends. On true the caller owns one
// slot and must either give it back or pass it on with the connection.
bool HttpTransport::AcquireSlot(const Ctx& ctx) {
  // The callback takes mu_ before it notifies, so the wake-up cannot fall between the waiter's
  // check and its sleep. It is set up before the lock below is taken, and removed after that lock
  // is released.
  ScopedOnDone wake(ctx, [this] {
    std::lock_guard<std::mutex> lock(mu_);
    slotFree_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  slotFree_.wait(lock, [&] { return open_ < kMaxConnections || ctx->Done(); });
  // A finished context wins even when a slot is free.
  if (ctx->Done()) return false;
  ++open_;
  return true;
}

void HttpTransport::ReleaseSlot() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
  }
  slotFree_.notify_all();
}

// Takes the connection that went idle last. Those found expired or closed on the way give up their
// slots; the one returned keeps its slot, so open_ does not change for it.
std::shared_ptr<TlsConn> HttpTransport::TakeIdle() {
  std::vector<std::shared_ptr<TlsConn>> expired;
  std::shared_ptr<TlsConn> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const auto now = SteadyClock::now();
    while (!idle_.empty()) {
      Idle i = std::move(idle_.back());
      idle_.pop_back();
      if (now - i.since >= timings_.idle || i.conn->closed()) {
        expired.push_back(std::move(i.conn));
        --open_;
        continue;
      }
      out = std::move(i.conn);
      break;
    }
  }
  if (!expired.empty()) slotFree_.notify_all();
  for (auto& c : expired) c->CloseTcp();
  return out;
}

void HttpTransport::PutIdle(std::shared_ptr<TlsConn> conn) {
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back({std::move(conn), SteadyClock::now()});
}

// On success the slot passes to the caller together with the connection; each failure after
// AcquireSlot has to release it.
Result<std::shared_ptr<TlsConn>> HttpTransport::Connect(const Ctx& ctx) {
  if (!AcquireSlot(ctx)) return kErrTransportFailed;
  auto conn = dial_(ctx, "tcp", address_);
  if (!conn.ok() || !*conn) {
    ReleaseSlot();
    return kErrTransportFailed;
  }
  auto fd = TakeSocket(**conn);
  conn = Error::New("released");  // dropped, not closed: a close would shut the shared socket down
  if (!fd.ok()) {
    ReleaseSlot();
    return kErrTransportFailed;
  }
  ClientTlsConfig config;
  config.ctx = tls_;
  config.server_name = serverName_;
  auto tls = TlsConn::Handshake(ctx, *fd, config, Earlier(ctx, SteadyClock::now() + timings_.handshake));
  if (!tls.ok()) {
    ReleaseSlot();
    return IsCertificateFailure(tls.error()) ? kErrCertificateRejected : kErrTransportFailed;
  }
  return *tls;
}

Result<HttpReply> HttpTransport::Exchange(const Ctx& parent, const HttpRequest& request, size_t body_limit) {
  // This limit also covers waiting for a slot, dialling and the handshake, not just the HTTP part.
  Ctx ctx = Context::WithTimeout(parent, timings_.exchange);
  struct CancelOnExit {
    Ctx ctx;
    ~CancelOnExit() { ctx->Cancel(); }
  } cancel{ctx};
  std::shared_ptr<TlsConn> conn = TakeIdle();
  if (!conn) {
    auto made = Connect(ctx);
    if (!made.ok()) return made.error();
    conn = *made;
  }
  bool keep = false;
  // Settles the connection and its slot, and must run exactly once on each path from here: a
  // second call would lower open_ twice or pool the connection twice.
  auto finish = [&] {
    if (keep) {
      PutIdle(conn);
    } else {
      conn->CloseTcp();
      ReleaseSlot();
    }
  };
  // Closing the socket is what breaks a blocked read or write when the context ends. Declared
  // after `cancel`, it is destroyed first, so the Cancel on a normal exit does not close a
  // connection just returned to the pool.
  ScopedOnDone closeOnEnd(ctx, [conn] { conn->CloseTcp(); });

  std::string wire = request.method + " " + request.path + " HTTP/1.1\r\nHost: " + hostHeader_ + "\r\n";
  for (const auto& [name, value] : request.headers) wire += name + ": " + value + "\r\n";
  if (request.body) wire += "Content-Length: " + std::to_string(request.body->size()) + "\r\n";
  wire += "\r\n";
  if (request.body) wire += *request.body;
  conn->SetWriteDeadline(Earlier(ctx, SteadyClock::time_point::max()));
  if (conn->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()))) {
    finish();
    return kErrTransportFailed;
  }

  // Set once for the whole head, so a peer that sends a byte at a time gains no extra time.
  conn->SetReadDeadline(Earlier(ctx, SteadyClock::now() + timings_.headers));
  std::string buf;
  size_t headEnd = std::string::npos;
  while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxReplyHead || !ReadMore(*conn, buf, buf.size() + 1)) {
      finish();
      return kErrTransportFailed;
    }
  }
  // A single read can overshoot the limit, so the position found is checked as well; the four
  // bytes of the blank line's end count too.
  if (headEnd + 4 > kMaxReplyHead) {
    finish();
    return kErrTransportFailed;
  }
  Head head;
  if (!ParseHead(std::string_view(buf).substr(0, headEnd + 2), &head)) {
    finish();
    return kErrTransportFailed;
  }
  HttpReply reply;
  reply.status = head.status;
  reply.headers = std::move(head.headers);
  // What remains is the start of the body, if it came in the same read.
  buf.erase(0, headEnd + 4);
  if (reply.status < 200 || reply.status > 299) {
    finish();  // the body stays unread; the connection goes
    return reply;
  }
  conn->SetReadDeadline(Earlier(ctx, SteadyClock::time_point::max()));
  const std::string length = reply.Header("content-length");
  const bool closeAfter = AsciiLower(reply.Header("connection")) == "close";
  if (reply.status == 204) {
    // Bytes after a reply without a body would be taken for the start of the next reply, so such a
    // connection is not reused.
    keep = !closeAfter && buf.empty();
  } else if (!length.empty()) {
    size_t n = 0;
    auto [p, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    // The entire value must be a number: "12a" stops early, and a value too large for size_t sets
    // ec.
    if (ec != std::errc() || p != length.data() + length.size()) {
      finish();
      return kErrTransportFailed;
    }
    // Refused on the announced length, before more of the body is read or stored.
    if (n > body_limit) {
      finish();
      return kErrProtocolInvalid;
    }
    if (!ReadMore(*conn, buf, n)) {
      finish();
      return kErrTransportFailed;
    }
    // Must be worked out before the resize, which would hide surplus bytes.
    keep = !closeAfter && buf.size() == n;
    buf.resize(n);
    reply.body = std::move(buf);
  } else if (AsciiLower(reply.Header("transfer-encoding")) == "chunked") {
    httpwire::ChunkedDecoder decoder(body_limit);
    std::string body;
    for (;;) {
      size_t used = 0;
      const httpwire::ChunkedDecoder::Status status = decoder.Feed(buf, &used, &body);
      // Only what the decoder consumed is removed; an incomplete piece stays for the next Feed,
      // after at least one more byte is read.
      buf.erase(0, used);
      if (status == httpwire::ChunkedDecoder::Status::kDone) break;
      if (status != httpwire::ChunkedDecoder::Status::kMore) {
        finish();
        return status == httpwire::ChunkedDecoder::Status::kTooLong ? kErrProtocolInvalid : kErrTransportFailed;
      }
      if (!ReadMore(*conn, buf, buf.size() + 1)) {
        finish();
        return kErrTransportFailed;
      }
    }
    reply.body = std::move(body);  // a chunked reply is not reused: the connection goes
  } else {
    // Delimited by the close: read to the end within the limit.
    char chunk[16384];
    for (;;) {
      auto n = conn->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(chunk), sizeof chunk));
      if (!n.ok()) {
        if (n.error().Is(kErrEOF)) break;
        finish();
        return kErrTransportFailed;
      }
      buf.append(chunk, *n);
      // The limit is checked after each read, so at most one chunk is held beyond it.
      if (buf.size() > body_limit) {
        finish();
        return kErrProtocolInvalid;
      }
    }
    reply.body = std::move(buf);
  }
  // The limits are lifted before finish, because once pooled the connection may already belong to
  // another exchange.
  conn->SetReadDeadline(SteadyClock::time_point::max());
  conn->SetWriteDeadline(SteadyClock::time_point::max());
  finish();
  return reply;
}

}  // namespace velora::ternwick::controlapi
