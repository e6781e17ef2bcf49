/*
 * Dials TCP or UDP on Linux so that a context's end or a deadline can interrupt each wait.
 * SystemDialer resolves the host through LookUp, then tries the addresses in order with ConnectOne
 * until one connects. ConnectOne uses non-blocking sockets and leaves the waiting to WaitSocket,
 * which polls the socket beside an eventfd that the context signals. The deadline is one absolute
 * time shared by the lookup and all attempts, and Clock::time_point::max() means none.
 */
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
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
  // Leaves -1 behind, which turns the destructor's close into a no-op; the caller now owns the
  // descriptor.
  int release() { return std::exchange(fd_, -1); }
  int get() const { return fd_; }

 private:
  int fd_;
};

Error ConnectOne(const Ctx& ctx, const addrinfo* ai, Clock::time_point deadline, int* out) {
  FdGuard fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
  if (fd.get() < 0) return NetworkError(Sprintf("socket: %s", std::strerror(errno)));
  if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) {
      // Saved first, because the calls that build the message may change errno.
      const int code = errno;
      return NetworkErrorWithCode(Sprintf("dial: connect: %s", std::strerror(code)), code);
    }
    // A pending connect makes the socket writable when it ends, whether it succeeded or failed, so
    // SO_ERROR must be read afterwards to tell which.
    if (Error err = WaitSocket(ctx, fd.get(), POLLOUT, deadline)) return err;
    int so_error = 0;
    socklen_t len = sizeof(so_error);
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) return NetworkErrorWithCode(Sprintf("dial: connect: %s", std::strerror(so_error)), so_error);
  }
  *out = fd.release();
  return Error();
}

using AddrList = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// One system name lookup, shared by the thread that runs it and the dial that waits.
struct PendingLookup {
  // Guards the fields below. Whichever side takes it first after the lookup or the wait ends
  // decides who frees the list.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the dial stopped waiting: the lookup thread frees the result
  int rc = 0;
  addrinfo* list = nullptr;
};

Error LookupError(const std::string& host, int rc) {
  // These codes carry kErrNameNotResolved, which a caller can test for; other resolver failures
  // become plain network errors.
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_AGAIN || rc == EAI_FAIL) {
    return Error::WithCauses(Sprintf("lookup %s: no such host", host), {kErrNameNotResolved});
  }
  return NetworkError(Sprintf("lookup %s: %s", host, gai_strerror(rc)));
}

// getaddrinfo cannot be interrupted, so a name (not an address literal) is looked up on
// a thread of its own while the dial waits for it, its deadline or its context; a lookup
// the dial gave up on finishes there and frees its own result.
Result<AddrList> LookUp(const Ctx& ctx, const std::string& host, const std::string& port, addrinfo hints,
                        Clock::time_point deadline) {
  addrinfo numeric = hints;
  numeric.ai_flags |= AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &numeric, &list);
  if (rc == 0) return AddrList(list, ::freeaddrinfo);
  // With AI_NUMERICHOST this code means that the host is not a literal; any other error is final.
  if (rc != EAI_NONAME) return LookupError(host, rc);

  auto pending = std::make_shared<PendingLookup>();
  // Everything is captured by value because the detached thread may outlive this call and its
  // arguments.
  std::thread([pending, host, port, hints] {
    addrinfo* found = nullptr;
    const int result = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    std::lock_guard<std::mutex> lock(pending->mu);
    if (pending->abandoned) {
      if (found) ::freeaddrinfo(found);
      return;
    }
    pending->done = true;
    pending->rc = result;
    pending->list = found;
    pending->cv.notify_all();
  }).detach();

  // Taking the mutex before notifying keeps the wake-up from falling between the waiter's check of
  // the context and its sleep, where it would be lost.
  ScopedOnDone wake(ctx, [pending] {
    std::lock_guard<std::mutex> lock(pending->mu);
    pending->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(pending->mu);
  auto finished = [&] { return pending->done || ctx->Done(); };
  if (deadline == Clock::time_point::max()) {
    pending->cv.wait(lock, finished);
  } else {
    pending->cv.wait_until(lock, deadline, finished);
  }
  // A finished lookup wins even if the context ended at the same moment.
  if (!pending->done) {
    pending->abandoned = true;
    if (Error err = ctx->Err()) return err;
    // A lookup that ran out of time failed to resolve the name, as far as the caller can
    // tell: it may still try its own resolvers.
    return Error::WithCauses(Sprintf("lookup %s: i/o timeout", host),
                             {kErrNameNotResolved, kErrNetwork, kErrIOTimeout});
  }
  if (pending->rc != 0) return LookupError(host, pending->rc);
  // PendingLookup has no destructor that frees the list, so ownership moves to the returned
  // AddrList here.
  return AddrList(std::exchange(pending->list, nullptr), ::freeaddrinfo);
}

class SystemDialer : public TunnelDialer {
 public:
  Result<int> Dial(const Ctx& ctx, DialNetwork network, const std::string& host, const std::string& port,
                   Clock::time_point deadline) override {
    if (Error err = ctx->Err()) return err;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = network == DialNetwork::kTcp ? SOCK_STREAM : SOCK_DGRAM;
    Result<AddrList> found = LookUp(ctx, host, port, hints, deadline);
    if (!found.ok()) return found.error();
    const addrinfo* list = found->get();
    Error last;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
      int fd = -1;
      last = ConnectOne(ctx, ai, deadline, &fd);
      if (!last) return fd;
      // Once the context or the deadline has ended, the remaining addresses could not be waited
      // for either.
      if (ctx->Done() || Clock::now() >= deadline) break;
    }
    // Reports the last address tried; earlier failures are overwritten.
    return last ? last : NetworkError(Sprintf("dial %s: no addresses", host));
  }
};

}  // namespace

std::shared_ptr<TunnelDialer> NewSystemDialer() { return std::make_shared<SystemDialer>(); }

// Success means only that poll reported something on the socket, which includes POLLERR and
// POLLHUP, so the caller must still check the socket's state.
Error WaitSocket(const Ctx& ctx, int fd, short events, Clock::time_point deadline) {
  FdGuard wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.get() < 0) return NetworkError(Sprintf("eventfd: %s", std::strerror(errno)));
  const int wake_fd = wake.get();
  // Declared after the eventfd's guard and so destroyed before it, while the descriptor is still
  // open.
  ScopedOnDone on_done(ctx, [wake_fd] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof(one));
  });
  for (;;) {
    if (Error err = ctx->Err()) return err;
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      // Rounded up, so 0.4 ms left becomes a 1 ms poll; rounding down would give 0 and spin until
      // the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return NetworkError("i/o timeout", kErrIOTimeout);
      // The cap keeps the value within poll's int; a longer wait just goes round the loop again.
      timeout_ms = static_cast<int>(std::min<int64_t>(left, 1 << 30));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int rc = ::poll(fds, 2, timeout_ms);
    if (rc < 0 && errno != EINTR) return NetworkError(Sprintf("poll: %s", std::strerror(errno)));
    if (fds[1].revents) continue;  // the context ended: reported at the top
    // A poll timeout or EINTR falls through to the next round, which checks the context and the
    // deadline anew.
    if (rc > 0 && fds[0].revents) return Error();
  }
}

}  // namespace velora
