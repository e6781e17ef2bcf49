#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "desktop/tunnel/dialer.h"
#include "desktop/tunnel/io_errors.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// Closes the descriptor unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int release() { return std::exchange(fd_, -1); }
  int get() const { return fd_; }

 private:
  int fd_;
};

Error ConnectOne(const Ctx& ctx, const addrinfo* ai, Clock::time_point deadline, int* out) {
  FdGuard fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (fd.get() < 0) return NetworkError(Sprintf("socket: %s", std::strerror(errno)));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return NetworkError(Sprintf("dial: connect: %s", std::strerror(errno)));
    if (Error err = WaitSocket(ctx, fd.get(), POLLOUT, deadline)) return err;
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) return NetworkError(Sprintf("dial: connect: %s", std::strerror(so_error)));
  }
  *out = fd.release();
  return Error();
}

class SystemDialer : public TunnelDialer {
 public:
  Result<int> Dial(const Ctx& ctx, DialNetwork network, const std::string& host, const std::string& port,
                   Clock::time_point deadline) override {
    if (Error err = ctx->Err()) return err;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = network == DialNetwork::kTcp ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* list = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) {
      if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_AGAIN || rc == EAI_FAIL) {
        return Error::WithCauses(Sprintf("lookup %s: no such host", host), {kErrNameNotResolved});
      }
      return NetworkError(Sprintf("lookup %s: %s", host, gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, ::freeaddrinfo);
    Error last;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
      int fd = -1;
      last = ConnectOne(ctx, ai, deadline, &fd);
      if (!last) return fd;
      if (ctx->Done() || Clock::now() >= deadline) break;
    }
    return last ? last : NetworkError(Sprintf("dial %s: no addresses", host));
  }
};

}  // namespace

std::shared_ptr<TunnelDialer> NewSystemDialer() { return std::make_shared<SystemDialer>(); }

Error WaitSocket(const Ctx& ctx, int fd, short events, Clock::time_point deadline) {
  FdGuard wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return NetworkError(Sprintf("eventfd: %s", std::strerror(errno)));
  const int wake_fd = wake.get();
  ScopedOnDone on_done(ctx, [wake_fd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof(one));
  });
  for (;;) {
    if (Error err = ctx->Err()) return err;
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return NetworkError("i/o timeout", kErrIOTimeout);
      timeout_ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int rc = ::poll(fds, 2, timeout_ms);
    if (rc < 0 && errno != EINTR) return NetworkError(Sprintf("poll: %s", std::strerror(errno)));
    if (fds[1].revents) continue;  // the context ended: reported at the top
    if (rc > 0 && fds[0].revents) return Error();
  }
}

}  // namespace velora
