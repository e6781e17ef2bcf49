#include "testpeer/tls_stream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace velora::testpeer {
namespace {

constexpr auto kPollSlice = std::chrono::milliseconds(200);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr size_t kReadAheadBytes = 64 * 1024;
// Unsent bytes the socket may hold before a write waits, as at the client: downlink
// packets then wait in the session, not behind a deep kernel send buffer.
constexpr int kUnsentLowWater = 128 * 1024;
// The most the client may have in flight towards this end (TCP_WINDOW_CLAMP). A session
// that opens records more slowly than the client seals them would otherwise let megabytes
// wait in this socket's receive queue, first in first out, where every packet of every
// flow waits behind a bulk transfer; clamped, the backlog stays at the client, in its
// per-flow queue.
constexpr int kReceiveWindow = 256 * 1024;

}  // namespace

Result<std::unique_ptr<TlsServerStream>> TlsServerStream::Accept(SSL_CTX* ctx, int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const int no_delay = 1;  // tunnel packets go out as they come, as the client sends them
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof(no_delay));
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &kUnsentLowWater, sizeof(kUnsentLowWater));
  (void)setsockopt(fd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &kReceiveWindow, sizeof(kReceiveWindow));
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    close(fd);
    return Error::New("SSL_new failed");
  }
  // One system call takes what the socket holds, several records at a time.
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, kReadAheadBytes);
  SSL_set_fd(ssl, fd);
  std::unique_ptr<TlsServerStream> stream(new TlsServerStream(ssl, fd));
  stream->SetDeadline(std::chrono::steady_clock::now() + kHandshakeLimit);
  for (;;) {
    int rc;
    int err;
    {
      std::lock_guard<std::mutex> lock(stream->ssl_mu_);
      rc = SSL_accept(ssl);
      err = SSL_get_error(ssl, rc);
      ERR_clear_error();
    }
    if (rc == 1) break;
    if (Error wait = stream->WaitFor(err)) return Errorf("TLS handshake: %w", wait);
  }
  stream->SetDeadline(std::nullopt);
  return stream;
}

TlsServerStream::~TlsServerStream() {
  SSL_free(ssl_);
  close(fd_);
}

Error TlsServerStream::WaitFor(int ssl_error) {
  short events = 0;
  if (ssl_error == SSL_ERROR_WANT_READ) {
    events = POLLIN;
  } else if (ssl_error == SSL_ERROR_WANT_WRITE) {
    events = POLLOUT;
  } else if (ssl_error == SSL_ERROR_ZERO_RETURN) {
    return ternwick::sstp::kErrEndOfStream;
  } else {
    return Errorf("TLS error %d", ssl_error);
  }
  for (;;) {
    if (closed_) return Error::New("use of closed connection");
    auto slice = kPollSlice;
    {
      std::lock_guard<std::mutex> lock(deadline_mu_);
      if (deadline_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds(0)) return Error::New("i/o timeout");
        slice = std::min(slice, left);
      }
    }
    pollfd p{fd_, events, 0};
    const int rc = poll(&p, 1, static_cast<int>(slice.count()));
    if (rc > 0) return Error();
  }
}

Result<size_t> TlsServerStream::Read(std::span<uint8_t> out) {
  for (;;) {
    if (closed_) return Error::New("use of closed connection");
    size_t n = 0;
    int err;
    {
      std::lock_guard<std::mutex> lock(ssl_mu_);
      if (SSL_read_ex(ssl_, out.data(), out.size(), &n) == 1) return n;
      err = SSL_get_error(ssl_, 0);
      ERR_clear_error();
    }
    if (err == SSL_ERROR_SYSCALL) return ternwick::sstp::kErrEndOfStream;
    if (Error wait = WaitFor(err)) return wait;
  }
}

bool TlsServerStream::MoreWaiting() {
  {
    std::lock_guard<std::mutex> lock(ssl_mu_);
    if (SSL_has_pending(ssl_) == 1) return true;  // read ahead, processed or not
  }
  pollfd pfd{fd_, POLLIN, 0};
  return ::poll(&pfd, 1, 0) == 1;
}

Result<size_t> TlsServerStream::Write(std::span<const uint8_t> data) {
  for (;;) {
    if (closed_) return Error::New("use of closed connection");
    size_t n = 0;
    int err;
    {
      std::lock_guard<std::mutex> lock(ssl_mu_);
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) == 1) return n;
      err = SSL_get_error(ssl_, 0);
      ERR_clear_error();
    }
    if (err == SSL_ERROR_SYSCALL) return Error::New("tls write failed");
    if (Error wait = WaitFor(err)) return wait;
  }
}

Error TlsServerStream::SetDeadline(std::optional<TimePoint> deadline) {
  std::lock_guard<std::mutex> lock(deadline_mu_);
  deadline_ = deadline;
  return Error();
}

void TlsServerStream::Close() {
  closed_ = true;
  shutdown(fd_, SHUT_RDWR);
}

std::string TlsServerStream::ExportBinding(const std::string& label) {
  unsigned char out[32];
  {
    std::lock_guard<std::mutex> lock(ssl_mu_);
    if (SSL_export_keying_material(ssl_, out, sizeof out, label.data(), label.size(), nullptr, 0, 0) != 1) return "";
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : out) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

}  // namespace velora::testpeer
