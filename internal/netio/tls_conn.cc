#include "internal/netio/tls_conn.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/crypto.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/netio/dialer.h"
#include "internal/netio/io_errors.h"
#include "internal/netio/socket_ops.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf8_path.h"
#include "internal/netio/system_roots.h"

namespace velora {
namespace {

constexpr auto kPollSlice = std::chrono::milliseconds(250);
constexpr auto kCloseAlertLimit = std::chrono::milliseconds(250);
constexpr size_t kReadAheadBytes = 64 * 1024;
constexpr size_t kRecordPlaintext = 16 * 1024;  // TLS's largest record payload
constexpr size_t kBulkWrite = 256 * 1024;       // sealed before one send, well below the queue limit

std::string OpenSslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return Sprintf("%s: %s", what, buf);
}

// Whether OpenSSL's error `code` says the peer's bytes are no TLS at all.
bool PeerNotTls(unsigned long code) {
  if (ERR_GET_LIB(code) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(code)) {
    case SSL_R_WRONG_VERSION_NUMBER:
#ifdef SSL_R_RECORD_LAYER_FAILURE
    case SSL_R_RECORD_LAYER_FAILURE:
#endif
    case SSL_R_PACKET_LENGTH_TOO_LONG:
    case SSL_R_UNKNOWN_PROTOCOL:
      return true;
    default:
      return false;
  }
}

Result<std::string> ReadConfigCertificate(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return Errorf("open %s: %s", path, std::strerror(errno ? errno : ENOENT));
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return Errorf("read %s: %s", path, std::strerror(errno));
  return data.str();
}

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
BioPtr MemBio(const std::string& data) {
  return BioPtr(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())), BIO_free);
}

bool IsIpLiteral(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

Clock::time_point FromTicks(int64_t ticks) { return Clock::time_point(Clock::duration(ticks)); }

// A socket BIO over SocketSend/SocketRecv: a peer that has gone away must give a write
// error, never a SIGPIPE that ends the process; the BIO works on Winsock handles too.
TlsSocketBio* SocketOf(BIO* bio) { return static_cast<TlsSocketBio*>(BIO_get_data(bio)); }

int NoSigpipeWrite(BIO* bio, const char* data, int len) {
  BIO_clear_retry_flags(bio);
  TlsSocketBio* socket = SocketOf(bio);
  if (socket->after_handshake) {
    // Straight out when nothing waits before it; the rest waits in order, and a socket
    // error shows when the connection sends what waits.
    long sent = 0;
    if (!socket->busy && !socket->hold && socket->queued.empty()) {
      sent = std::max(0L, SocketSend(socket->fd, data, static_cast<size_t>(len)));
    }
    if (socket->queued.size() + static_cast<size_t>(len - sent) > socket->queued_limit) return -1;
    // Same element type on both sides, so the copy is one memmove.
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    socket->queued.insert(socket->queued.end(), bytes + sent, bytes + len);
    return len;
  }
  const long n = SocketSend(socket->fd, data, static_cast<size_t>(len));
  if (n < 0 && LastSocketErrorRetry()) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int NoSigpipeRead(BIO* bio, char* data, int len) {
  BIO_clear_retry_flags(bio);
  TlsSocketBio* socket = SocketOf(bio);
  if (socket->after_handshake) {
    // What the connection received outside the TLS lock; when that is used up, the end
    // of the stream or the error that followed it, or "come back later".
    const size_t have = socket->received_end - socket->received_begin;
    if (have > 0) {
      const size_t n = std::min(have, static_cast<size_t>(len));
      std::memcpy(data, socket->received.data() + socket->received_begin, n);
      socket->received_begin += n;
      if (socket->received_begin == socket->received_end) socket->received_begin = socket->received_end = 0;
      return static_cast<int>(n);
    }
    if (socket->received_eof) return 0;
    if (socket->received_error != 0) return -1;
    BIO_set_retry_read(bio);
    return -1;
  }
  const long n = SocketRecv(socket->fd, data, static_cast<size_t>(len));
  if (n < 0 && LastSocketErrorRetry()) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

int NoSigpipePuts(BIO* bio, const char* text) { return NoSigpipeWrite(bio, text, static_cast<int>(std::strlen(text))); }

long NoSigpipeCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int NoSigpipeCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* NoSigpipeMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "velora socket");
    BIO_meth_set_write(m, NoSigpipeWrite);
    BIO_meth_set_read(m, NoSigpipeRead);
    BIO_meth_set_puts(m, NoSigpipePuts);
    BIO_meth_set_ctrl(m, NoSigpipeCtrl);
    BIO_meth_set_create(m, NoSigpipeCreate);
    return m;
  }();
  return method;
}

}  // namespace

Result<ClientTlsConfig> BuildClientTlsConfig(const ClientTlsSettings& config) {
  ClientTlsConfig out;
  out.server_name = config.server_host;
  out.verify = config.verify_cert;
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw) return Error::New(OpenSslError("create TLS context"));
  out.ctx = std::shared_ptr<SSL_CTX>(raw, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A read takes what the socket holds (several records) in one system call, instead of
  // one call for a record's header and one for its body.
  SSL_CTX_set_read_ahead(raw, 1);
  SSL_CTX_set_default_read_buffer_len(raw, kReadAheadBytes);
  SSL_CTX_set_verify(raw, config.verify_cert ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  // System roots; without them only the configured CA file can vouch for the server.
  (void)tlsroots::LoadSystemRoots(raw);

  if (!config.ca_cert_file.empty()) {
    Result<std::string> pem = ReadConfigCertificate(config.ca_cert_file);
    if (!pem.ok()) return Errorf("read VPN CA: %w", pem.error());
    X509_STORE* store = SSL_CTX_get_cert_store(raw);
    BioPtr bio = MemBio(*pem);
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (X509_STORE_add_cert(store, cert) == 1) ++added;
      X509_free(cert);
    }
    ERR_clear_error();
    if (added == 0) return Error::New("VPN CA file contains no certificates");
  }

  if (!config.cert_file.empty() || !config.key_file.empty()) {
    Result<std::string> cert_pem = ReadConfigCertificate(config.cert_file);
    if (!cert_pem.ok()) return cert_pem.error();
    Result<std::string> key_pem = ReadConfigCertificate(config.key_file);
    if (!key_pem.ok()) return key_pem.error();
    BioPtr cert_bio = MemBio(*cert_pem);
    X509* leaf = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
    if (!leaf) return Error::New(OpenSslError("tls: failed to find any PEM data in certificate input"));
    const int used = SSL_CTX_use_certificate(raw, leaf);
    X509_free(leaf);
    if (used != 1) return Error::New(OpenSslError("tls: load client certificate"));
    while (X509* extra = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr)) {
      if (SSL_CTX_add0_chain_cert(raw, extra) != 1) {
        X509_free(extra);
        return Error::New(OpenSslError("tls: load certificate chain"));
      }
    }
    ERR_clear_error();
    BioPtr key_bio = MemBio(*key_pem);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
    if (!key) return Error::New(OpenSslError("tls: failed to find any PEM data in key input"));
    const int key_used = SSL_CTX_use_PrivateKey(raw, key);
    EVP_PKEY_free(key);
    if (key_used != 1 || SSL_CTX_check_private_key(raw) != 1) {
      return Error::New(OpenSslError("tls: private key does not match public key"));
    }
  }
  return out;
}

TlsConn::TlsConn(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) { bio_.fd = fd; }

TlsConn::~TlsConn() {
  SSL_free(ssl_);
  CloseSocket(fd_);
}

Result<std::shared_ptr<TlsConn>> TlsConn::Handshake(const Ctx& ctx, int fd, const ClientTlsConfig& config,
                                                    Clock::time_point deadline) {
  if (config.unsent_low_water > 0) SetUnsentLowWater(fd, config.unsent_low_water);
  return handshakeWith(
      ctx, fd, config.ctx.get(), config.queued_send_limit, false,
      [&config](SSL* ssl) {
        if (IsIpLiteral(config.server_name)) {
          // An address is checked against the certificate's IP entries and gets no SNI.
          if (config.verify) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), config.server_name.c_str());
        } else if (!config.server_name.empty()) {
          SSL_set_tlsext_host_name(ssl, config.server_name.c_str());
          if (config.verify) SSL_set1_host(ssl, config.server_name.c_str());
        }
      },
      deadline);
}

Result<std::shared_ptr<TlsConn>> TlsConn::Accept(const Ctx& ctx, int fd, const std::shared_ptr<SSL_CTX>& server_ctx,
                                                 Clock::time_point deadline, size_t queued_send_limit) {
  return handshakeWith(ctx, fd, server_ctx.get(), queued_send_limit, true, [](SSL*) {}, deadline);
}

Result<std::shared_ptr<TlsConn>> TlsConn::handshakeWith(const Ctx& ctx, int fd, SSL_CTX* ssl_ctx,
                                                        size_t queued_send_limit, bool server,
                                                        const std::function<void(SSL*)>& prepare,
                                                        Clock::time_point deadline) {
  SSL* ssl = SSL_new(ssl_ctx);
  if (!ssl) {
    CloseSocket(fd);
    return Error::New(OpenSslError("create TLS session"));
  }
  std::shared_ptr<TlsConn> conn(new TlsConn(fd, ssl));
  // Every write is a whole batch of tunnel packets (or a control message that must not
  // wait): waiting for more to send would only add round-trip time through the tunnel.
  SetNoDelay(fd);
  BIO* bio = BIO_new(NoSigpipeMethod());
  if (!bio) return Error::New(OpenSslError("create socket BIO"));
  // Nobody else holds the connection yet; the lock is for the analysis's sake.
  MutexLock lock(conn->ssl_mu_);
  BIO_set_data(bio, &conn->bio_);
  conn->bio_.queued_limit = queued_send_limit;
  SSL_set_bio(ssl, bio, bio);
  prepare(ssl);
  for (;;) {
    if (Error err = ctx->Err()) return err;
    ERR_clear_error();
    const int rc = server ? SSL_accept(ssl) : SSL_connect(ssl);
    if (rc == 1) {
      conn->bio_.after_handshake = true;
      return conn;
    }
    const int code = SSL_get_error(ssl, rc);
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      const short events = code == SSL_ERROR_WANT_READ ? kSocketReadable : kSocketWritable;
      if (Error err = WaitSocket(ctx, fd, events, deadline)) return err;
      continue;
    }
    if (Error err = ctx->Err()) return err;  // a cancel that broke the handshake
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      return NetworkError(Sprintf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(verify)),
                          kErrCertificateUnverified);
    }
    if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      const std::string reason = LastSocketErrorText();
      return NetworkError(!reason.empty() ? Sprintf("tls handshake: %s", reason) : "tls handshake: EOF",
                          !reason.empty() ? Error() : kErrEOF);
    }
    // Read before the error text is taken: taking it empties OpenSSL's error queue.
    const bool not_tls = PeerNotTls(ERR_peek_error());
    return NetworkError(OpenSslError("tls handshake"), not_tls ? kErrPeerNotTls : Error());
  }
}

Error TlsConn::WaitIo(int ssl_error, const std::atomic<int64_t>& deadline, const std::atomic<bool>* ready) {
  const short events = ssl_error == SSL_ERROR_WANT_WRITE ? kSocketWritable : kSocketReadable;
  for (;;) {
    if (closed_.load()) return kErrClosedConn;
    if (ready && ready->load()) return Error();
    const Clock::time_point limit = FromTicks(deadline.load());
    const Clock::time_point now = Clock::now();
    if (now >= limit) return NetworkError("i/o timeout", kErrIOTimeout);
    // Sliced so that a moved deadline is noticed; a close wakes the poll at once.
    const auto slice = std::min<Clock::duration>(limit - now, kPollSlice);
    const auto slice_ms = std::chrono::ceil<std::chrono::milliseconds>(slice).count();
    const int rc = PollSocket(fd_, events, static_cast<int>(slice_ms));
    if (rc < 0) return NetworkError(Sprintf("poll: %s", LastSocketErrorText()));
    if (rc > 0) return Error();
  }
}

Result<size_t> TlsConn::Read(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  for (;;) {
    if (closed_.load()) return kErrClosedConn;
    ReadStep step;
    if (starved_ && !fed_by_writer_.load()) {
      // The system call that fetches the session's input runs outside the TLS lock; the
      // lock is taken once, to hand the bytes over and open them.
      UniqueMutexLock receiving(recv_mu_);
      int got_sys = 0;
      const long got = receive(&got_sys);
      if (got < 0 && got_sys == 0) {
        receiving.unlock();
        // A writer that receives between the check above and the poll takes what the
        // poll would wait for: the slices look at its hand-over too.
        if (Error err = WaitIo(SSL_ERROR_WANT_READ, read_deadline_, &fed_by_writer_)) return err;
        continue;
      }
      MutexLock lock(ssl_mu_);
      feedLocked(got, got_sys);
      receiving.unlock();
      step = readLocked(out);
    } else {
      MutexLock lock(ssl_mu_);
      step = readLocked(out);
    }
    const int rc = step.rc;
    const int code = step.code;
    // A key update answer or an alert the read produced.
    if (step.answered) sendLeftovers();
    if (rc > 0) return static_cast<size_t>(rc);
    if (closed_.load()) return kErrClosedConn;
    if (code == SSL_ERROR_WANT_READ && starved_) continue;  // receives at the top
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
      if (Error err = WaitIo(code, read_deadline_)) return err;
      continue;
    }
    if (code == SSL_ERROR_ZERO_RETURN) return kErrEOF;
    if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      if (step.sys == 0 || rc == 0) return kErrEOF;
      return NetworkErrorWithCode(Sprintf("read tcp %s: %s", RemoteAddress(), SocketErrorText(step.sys)), step.sys);
    }
    return NetworkError(OpenSslError("tls read"));
  }
}

TlsConn::ReadStep TlsConn::readLocked(std::span<uint8_t> out) {
  ReadStep step;
  fed_by_writer_.store(false);
  ERR_clear_error();
  step.rc = SSL_read(ssl_, out.data(), static_cast<int>(std::min<size_t>(out.size(), 1 << 30)));
  if (step.rc <= 0) step.code = SSL_get_error(ssl_, step.rc);
  step.sys = bio_.received_error != 0 ? bio_.received_error : LastSocketErrorCode();
  bool ended = false;
  if (step.rc > 0 && bulk_.load()) {
    step.rc += static_cast<int>(readBufferedLocked(out.subspan(static_cast<size_t>(step.rc)), &ended));
  }
  // Nothing left to open without more input: the next Read receives first. A session
  // that has ended (the close alert opened behind the data) tells the next Read so.
  starved_ = step.rc <= 0 ? step.code == SSL_ERROR_WANT_READ
                          : !ended && SSL_has_pending(ssl_) == 0 && bio_.received_begin == bio_.received_end;
  step.answered = !bio_.queued.empty();
  return step;
}

long TlsConn::receive(int* sys) {
  *sys = 0;
  if (incoming_.empty()) incoming_.resize(kReadAheadBytes);
  for (;;) {
    const long n = SocketRecv(fd_, incoming_.data(), incoming_.size());
    if (n >= 0) return n;
    if (LastSocketErrorRetry()) return -1;
    *sys = LastSocketErrorCode();
    if (*sys != EINTR) return -1;
  }
}

void TlsConn::feedLocked(long got, int sys) {
  if (got == 0) {
    bio_.received_eof = true;
  } else if (got < 0) {
    bio_.received_error = sys;
  } else if (bio_.received_begin == bio_.received_end) {
    // The usual case: the session took all it had, so the buffers trade places.
    incoming_.swap(bio_.received);
    bio_.received_begin = 0;
    bio_.received_end = static_cast<size_t>(got);
    if (incoming_.size() < kReadAheadBytes) incoming_.resize(kReadAheadBytes);
  } else {
    const size_t n = static_cast<size_t>(got);
    if (bio_.received.size() < bio_.received_end + n) bio_.received.resize(bio_.received_end + n);
    std::memcpy(bio_.received.data() + bio_.received_end, incoming_.data(), n);
    bio_.received_end += n;
  }
}

Error TlsConn::feedForWrite() {
  for (;;) {
    if (closed_.load()) return kErrClosedConn;
    int sys = 0;
    {
      MutexLock receiving(recv_mu_);
      const long got = receive(&sys);
      if (got >= 0 || sys != 0) {
        MutexLock lock(ssl_mu_);
        feedLocked(got, sys);
        fed_by_writer_.store(true);  // the reader opens it although it thought the input used up
        return Error();
      }
    }
    if (Error err = WaitIo(SSL_ERROR_WANT_READ, write_deadline_)) return err;
  }
}

Error TlsConn::Write(std::span<const uint8_t> data) {
  Error err;
  {
    MutexLock write_lock(write_mu_);
    err = writeLocked(data);
  }
  // A reader may have sealed records while this write held the send side.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (leftovers_.load()) sendLeftovers();
  return err;
}

Error TlsConn::writeLocked(std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    if (closed_.load()) return kErrClosedConn;
    int rc = 0;
    int code = 0;
    int sys = 0;
    bool queued = false;
    {
      MutexLock lock(ssl_mu_);
      ERR_clear_error();
      // One record at a time (where OpenSSL would cut them anyway), each sent as soon as
      // it is sealed: the peer opens one record while the next is being sealed.
      const bool bulk = bulk_.load();
      bio_.hold = bulk;
      rc = SSL_write(ssl_, data.data() + done,
                     static_cast<int>(std::min(data.size() - done, bulk ? kBulkWrite : kRecordPlaintext)));
      bio_.hold = false;
      if (rc <= 0) code = SSL_get_error(ssl_, rc);
      sys = LastSocketErrorCode();
      queued = takeQueuedLocked();  // a reader's records included
    }
    if (queued) {
      if (Error err = sendQueued()) return err;
    }
    if (rc > 0) {
      done += static_cast<size_t>(rc);
      continue;
    }
    if (closed_.load()) return kErrClosedConn;
    if (code == SSL_ERROR_WANT_READ) {
      if (Error err = feedForWrite()) return err;
      continue;
    }
    if (code == SSL_ERROR_WANT_WRITE) {
      if (Error err = WaitIo(code, write_deadline_)) return err;
      continue;
    }
    if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      if (sys == 0) return NetworkErrorWith(Sprintf("write tcp %s: broken pipe", RemoteAddress()), Error(), kErrBrokenPipe);
      return NetworkErrorWithCode(Sprintf("write tcp %s: %s", RemoteAddress(), SocketErrorText(sys)), sys);
    }
    return NetworkError(OpenSslError("tls write"));
  }
  return Error();
}

size_t TlsConn::readBufferedLocked(std::span<uint8_t> out, bool* ended) {
  size_t total = 0;
  // Only whole records already here: a partial one would make SSL_read ask the socket,
  // which answers "would block" and ends the loop without waiting.
  while (total < out.size() && SSL_has_pending(ssl_)) {
    const int rc = SSL_read(ssl_, out.data() + total, static_cast<int>(std::min<size_t>(out.size() - total, 1 << 30)));
    if (rc <= 0) {
      // The next Read meets the same state and reports it; only "more input" is not an end.
      *ended = SSL_get_error(ssl_, rc) != SSL_ERROR_WANT_READ;
      ERR_clear_error();
      break;
    }
    total += static_cast<size_t>(rc);
  }
  return total;
}

bool TlsConn::takeQueuedLocked() {
  sending_.swap(bio_.queued);  // sending_ was empty: the queue keeps its capacity
  leftovers_.store(false);
  bio_.busy = !sending_.empty();
  return bio_.busy;
}

Error TlsConn::sendQueued() {
  for (;;) {
    // On an error the send side stays busy: later records queue behind the lost ones and
    // every later send reports the broken socket.
    if (Error err = sendSealed()) return err;
    MutexLock lock(ssl_mu_);
    if (!takeQueuedLocked()) return Error();
  }
}

Error TlsConn::sendSealed() {
  size_t sent = 0;
  Error err;
  while (sent < sending_.size()) {
    if (closed_.load()) {
      err = kErrClosedConn;
      break;
    }
    const long n = SocketSend(fd_, sending_.data() + sent, sending_.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && LastSocketErrorRetry()) {
      err = WaitIo(SSL_ERROR_WANT_WRITE, write_deadline_);
      if (err) break;
      continue;
    }
    const int sys = n < 0 ? LastSocketErrorCode() : 0;
    if (closed_.load()) {
      err = kErrClosedConn;
    } else if (sys == 0) {
      err = NetworkErrorWith(Sprintf("write tcp %s: broken pipe", RemoteAddress()), Error(), kErrBrokenPipe);
    } else {
      err = NetworkErrorWithCode(Sprintf("write tcp %s: %s", RemoteAddress(), SocketErrorText(sys)), sys);
    }
    break;
  }
  sending_.clear();  // keeps its capacity for the next write
  return err;
}

void TlsConn::sendLeftovers() {
  leftovers_.store(true);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // A Write that holds write_mu_ now sees the flag when it lets go and sends them then.
  while (leftovers_.load() && write_mu_.try_lock()) {
    bool queued;
    {
      MutexLock lock(ssl_mu_);
      queued = takeQueuedLocked();
    }
    const Error err = queued ? sendQueued() : Error();  // a failure shows at the next read or write
    write_mu_.unlock();
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (err) return;
  }
}

void TlsConn::Close() {
  if (closed_.load()) return;
  {
    // Best effort: queue the close alert unless the session stays busy for long.
    const auto give_up = Clock::now() + kCloseAlertLimit;
    for (;;) {
      if (ssl_mu_.try_lock()) {
        if (SSL_is_init_finished(ssl_)) {
          ERR_clear_error();
          SSL_shutdown(ssl_);
          ERR_clear_error();
        }
        ssl_mu_.unlock();
        break;
      }
      if (Clock::now() >= give_up) break;
      std::this_thread::yield();
    }
  }
  // The alert goes out with one attempt that does not wait, unless a write is sending.
  if (write_mu_.try_lock()) {
    {
      MutexLock lock(ssl_mu_);
      sending_.swap(bio_.queued);
    }
    if (!sending_.empty()) (void)SocketSend(fd_, sending_.data(), sending_.size());
    sending_.clear();
    write_mu_.unlock();
  }
  CloseTcp();
}

Error TlsConn::CloseWrite() {
  {
    MutexLock lock(ssl_mu_);
    if (!SSL_is_init_finished(ssl_)) return kErrClosedConn;
    ERR_clear_error();
    SSL_shutdown(ssl_);  // queues the alert; the session goes on reading
    ERR_clear_error();
    leftovers_.store(true);
  }
  // Sent in order behind any write in progress.
  sendLeftovers();
  return closed_.load() ? kErrClosedConn : Error();
}

void TlsConn::InspectSession(const std::function<void(const SSL*)>& inspect) const {
  MutexLock lock(ssl_mu_);
  inspect(ssl_);
}

void TlsConn::CloseTcp() {
  if (closed_.exchange(true)) return;
  ShutdownSocket(fd_);  // wakes blocked polls; the descriptor is closed with the object
}

Error TlsConn::EnableKeepAlive(int64_t period_seconds) {
  if (period_seconds <= 0) return Error();
  return SetKeepAlive(fd_, static_cast<int>(std::min<int64_t>(period_seconds, 32767)));
}

bool TlsConn::HandshakeComplete() const {
  MutexLock lock(ssl_mu_);
  return SSL_is_init_finished(ssl_) == 1;
}

Result<std::vector<uint8_t>> TlsConn::ExportKeyingMaterial(std::string_view label, size_t length) const {
  std::vector<uint8_t> out(length);
  MutexLock lock(ssl_mu_);
  if (SSL_export_keying_material(ssl_, out.data(), out.size(), label.data(), label.size(), nullptr, 0, 0) != 1) {
    ERR_clear_error();
    return Error::New("keying material export failed");
  }
  return out;
}

std::array<uint8_t, 32> TlsConn::PeerCertificateSha256() const {
  std::array<uint8_t, 32> digest{};
  MutexLock lock(ssl_mu_);
  X509* cert = SSL_get0_peer_certificate(ssl_);
  unsigned int len = 0;
  if (cert) X509_digest(cert, EVP_sha256(), digest.data(), &len);
  return digest;
}

namespace {

std::string FormatSocketAddress(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof(host));
    return Sprintf("%s:%d", host, ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof(host));
  if (a->sin6_scope_id != 0) return Sprintf("[%s%%%d]:%d", host, a->sin6_scope_id, ntohs(a->sin6_port));
  return Sprintf("[%s]:%d", host, ntohs(a->sin6_port));
}

}  // namespace

std::string TlsConn::RemoteAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSocketAddress(ss);
}

std::string TlsConn::LocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatSocketAddress(ss);
}

void ReleaseThreadTlsState() { OPENSSL_thread_stop(); }

Result<std::string> RouteBinding(const TlsConn* conn) {
  if (!conn) return Error::New("route sync requires a current TLS tunnel");
  if (!conn->HandshakeComplete()) return Error::New("route sync requires a completed TLS handshake");
  Result<std::vector<uint8_t>> material = conn->ExportKeyingMaterial("EXPORTER-sstp-route-sync-v1", 32);
  if (!material.ok()) return Error::New("TLS tunnel cannot bind route synchronization");
  std::string hex;
  for (uint8_t b : *material) hex += Sprintf("%02x", b);
  return hex;
}

}  // namespace velora
