#include "testpeer/tls_stream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace velora::testpeer {
namespace {

constexpr auto kPollSlice = std::chrono::milliseconds(200);
constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr size_t kReadAheadBytes = 64 * 1024;

}  // namespace

Result<std::unique_ptr<TlsServerStream>> TlsServerStream::Accept(SSL_CTX* ctx, int fd) {
  const int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const int no_delay = 1;  // tunnel packets go out as they come, as the client sends them
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof(no_delay));
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    close(fd);
    return Error::New("SSL_new failed");
  }
  // One system call takes what the socket holds, several records at a time.
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, kReadAheadBytes);
  BIO* socket = BIO_new_socket(fd, BIO_NOCLOSE);
  BIO* sealed = BIO_new(BIO_s_mem());
  if (!socket || !sealed) {
    BIO_free(socket);
    BIO_free(sealed);
    SSL_free(ssl);
    close(fd);
    return Error::New("BIO_new failed");
  }
  SSL_set_bio(ssl, socket, sealed);
  std::unique_ptr<TlsServerStream> stream(new TlsServerStream(ssl, sealed, fd));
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
    if (Error sent = stream->sendSealed()) return Errorf("TLS handshake: %w", sent);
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
    int err = SSL_ERROR_NONE;
    bool answered = false;
    {
      std::lock_guard<std::mutex> lock(ssl_mu_);
      if (SSL_read_ex(ssl_, out.data(), out.size(), &n) != 1) {
        err = SSL_get_error(ssl_, 0);
        ERR_clear_error();
      }
      answered = BIO_ctrl_pending(sealed_) > 0;
    }
    if (answered) (void)sendSealed();  // a key update answer or an alert; rare
    if (err == SSL_ERROR_NONE) return n;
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
  std::lock_guard<std::mutex> sending(write_mu_);
  for (;;) {
    if (closed_) return Error::New("use of closed connection");
    size_t n = 0;
    int err = SSL_ERROR_NONE;
    {
      std::lock_guard<std::mutex> lock(ssl_mu_);
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) {
        err = SSL_get_error(ssl_, 0);
        ERR_clear_error();
      }
      takeSealedLocked();
    }
    if (Error sent = sendTaken()) return sent;
    if (err == SSL_ERROR_NONE) return n;
    if (err == SSL_ERROR_SYSCALL) return Error::New("tls write failed");
    if (Error wait = WaitFor(err)) return wait;
  }
}

void TlsServerStream::takeSealedLocked() {
  char* bytes = nullptr;
  const long size = BIO_get_mem_data(sealed_, &bytes);
  if (size > 0) sending_.assign(bytes, bytes + size);
  (void)BIO_reset(sealed_);
}

Error TlsServerStream::sendTaken() {
  size_t sent = 0;
  Error err;
  while (sent < sending_.size()) {
    if (closed_) {
      err = Error::New("use of closed connection");
      break;
    }
    const ssize_t n = ::send(fd_, sending_.data() + sent, sending_.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if ((err = WaitFor(SSL_ERROR_WANT_WRITE))) break;
    } else {
      err = Error::New("tls write failed");
      break;
    }
  }
  sending_.clear();
  return err;
}

Error TlsServerStream::sendSealed() {
  std::lock_guard<std::mutex> sending(write_mu_);
  {
    std::lock_guard<std::mutex> lock(ssl_mu_);
    takeSealedLocked();
  }
  return sendTaken();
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

}  // namespace velora::testpeer
