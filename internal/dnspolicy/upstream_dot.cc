// DNS over TLS: the framed exchange of TCP inside an OpenSSL client connection whose
// certificate and host name are always verified.
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "internal/netaddr/host_port.h"
#include "internal/dnspolicy/upstream_dial.h"
#include "internal/dnspolicy/upstream_transport.h"
#include "internal/runtime/format.h"

namespace velora::dnspolicy {
namespace {

constexpr auto kDotTimeout = std::chrono::seconds(5);

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

Error SslError(SSL* ssl, int rc) {
  const int code = SSL_get_error(ssl, rc);
  const unsigned long detail = ERR_get_error();
  if (detail != 0) {
    char buf[256] = {};
    ERR_error_string_n(detail, buf, sizeof buf);
    std::string text = buf;
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) text += Sprintf(" (%s)", X509_verify_cert_error_string(verify));
    ERR_clear_error();
    return Error::New(text);
  }
  if (code == SSL_ERROR_ZERO_RETURN) return Error::New("EOF");
  return Errorf("tls error %d", code);
}

// The TLS session talks to memory buffers; the bytes travel through the socket's own
// send and receive, which never raise SIGPIPE and honour the deadline and the context.
class TlsPipe {
 public:
  TlsPipe(SSL* ssl, UpstreamSocket& sock, Ctx ctx, Clock::time_point deadline)
      : ssl_(ssl), sock_(sock), ctx_(std::move(ctx)), deadline_(deadline) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);  // an empty buffer means "wait", not EOF
    SSL_set_bio(ssl_, in_, out_);     // the session owns both now
  }

  // Runs one SSL call until it completes; 0 when the peer closed the session.
  template <class Op>
  Result<int> Run(Op op) {
    for (;;) {
      ERR_clear_error();
      const int rc = op();
      if (Error err = flush()) return err;
      if (rc > 0) return rc;
      const int code = SSL_get_error(ssl_, rc);
      if (code == SSL_ERROR_ZERO_RETURN) return 0;
      if (code != SSL_ERROR_WANT_READ) return SslError(ssl_, rc);
      uint8_t buf[16384];
      auto n = sock_.Receive(ctx_, buf, deadline_);
      if (!n.ok()) return n.error();
      if (*n == 0) {
        BIO_set_mem_eof_return(in_, 0);
      } else {
        BIO_write(in_, buf, static_cast<int>(*n));
      }
    }
  }

 private:
  Error flush() {
    uint8_t buf[16384];
    while (BIO_ctrl_pending(out_) > 0) {
      const int n = BIO_read(out_, buf, sizeof buf);
      if (n <= 0) break;
      if (Error err = sock_.Send(ctx_, std::span<const uint8_t>(buf, static_cast<size_t>(n)), deadline_)) return err;
    }
    return {};
  }

  SSL* ssl_;
  UpstreamSocket& sock_;
  Ctx ctx_;
  Clock::time_point deadline_;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
};

class TlsChannel : public ByteChannel {
 public:
  TlsChannel(SSL* ssl, TlsPipe& pipe) : ssl_(ssl), pipe_(pipe) {}
  Error Write(std::span<const uint8_t> data) override {
    auto n = pipe_.Run([&] { return SSL_write(ssl_, data.data(), static_cast<int>(data.size())); });
    if (!n.ok()) return n.error();
    return *n == 0 ? Error::New("EOF") : Error();
  }
  Result<size_t> Read(std::span<uint8_t> out) override {
    auto n = pipe_.Run([&] { return SSL_read(ssl_, out.data(), static_cast<int>(out.size())); });
    if (!n.ok()) return n.error();
    return static_cast<size_t>(*n);
  }

 private:
  SSL* ssl_;
  TlsPipe& pipe_;
};

// SNI (for a name) and the identity the certificate must carry: ServerName, else the
// host of Addr.
Error SetPeerIdentity(SSL* ssl, const std::string& name) {
  if (auto literal = netaddr::ParseIPAddr(name)) {
    if (X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), literal->bytes.data(), literal->is4 ? 4 : 16) != 1) {
      return Error::New("set TLS peer address");
    }
    return {};
  }
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1 || SSL_set1_host(ssl, name.c_str()) != 1) {
    return Errorf("set TLS server name %q", name);
  }
  return {};
}

}  // namespace

Result<DnsResponse> queryDoT(const Ctx& ctx, const UpstreamServerSettings& server, DnsBytes query,
                             const UpstreamTls& tls) {
  if (tls.err()) return Errorf("dot tls handshake: %w", tls.err());
  const Clock::time_point deadline = exchangeDeadline(ctx, kDotTimeout);
  auto sock = dialUpstream(ctx, server, SocketKind::kTcp, deadline);
  if (!sock.ok()) return Errorf("dot dial %s: %w", server.Addr, sock.error());
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(tls.ctx()));
  if (!ssl) return Error::New("dot tls handshake: cannot create a TLS session");
  std::string name = server.ServerName;
  if (name.empty()) {
    auto split = netaddr::SplitHostPort(server.Addr);
    name = split ? split->host : server.Addr;
  }
  if (Error err = SetPeerIdentity(ssl.get(), name)) return Errorf("dot tls handshake: %w", err);
  SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, nullptr);
  TlsPipe pipe(ssl.get(), **sock, ctx, deadline);
  auto handshake = pipe.Run([&] { return SSL_connect(ssl.get()); });
  if (!handshake.ok()) return Errorf("dot tls handshake: %w", handshake.error());
  if (*handshake == 0) return Error::New("dot tls handshake: EOF");
  TlsChannel channel(ssl.get(), pipe);
  return exchangeFramed(channel, query, "dot");
}

}  // namespace velora::dnspolicy
