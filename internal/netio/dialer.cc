/*
 * Turns a host and port into a connected socket. LookUpHost resolves the host to an address list,
 * and Dial tries the entries in order through ConnectOne until one connects; a single deadline and
 * context cover all of it. A literal is resolved on the calling thread, a name on a detached one
 * that shares a PendingLookup with the waiting dial. The flags in it, changed under its mutex,
 * settle which of the two threads owns the result.
 */
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/netio/dialer.h"
#include "internal/netio/io_errors.h"
#include "internal/netio/socket_ops.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

Error ConnectOne(const Ctx& ctx, const addrinfo* ai, Clock::time_point deadline, int* out) {
  Result<int> opened = NewSocket(ai->ai_family, ai->ai_socktype);
  if (!opened.ok()) return opened.error();
  SocketGuard fd(*opened);
  if (Error err = ConnectSocket(ctx, fd.get(), ai->ai_addr, ai->ai_addrlen, deadline)) {
    // A timeout, or a failure once the context has ended, goes up unchanged; others are wrapped
    // with the original as cause.
    return err.Is(kErrIOTimeout) || ctx->Done() ? err : NetworkError(Sprintf("dial: %s", err.message()), err);
  }
  *out = fd.release();
  return Error();
}

void FreeAddrList(addrinfo* list) { ::freeaddrinfo(list); }

// One system name lookup, shared by the thread that runs it and the dial that waits.
struct PendingLookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;  // the dial stopped waiting: the lookup thread frees the result
  int rc = 0;
  addrinfo* list = nullptr;
};

Error LookupError(const std::string& host, int rc) {
  // A temporary failure (EAI_AGAIN) counts as an unresolved name too, which lets the caller fall
  // back to its own resolvers.
  if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_AGAIN || rc == EAI_FAIL) {
    return Error::WithCauses(Sprintf("lookup %s: no such host", host), {kErrNameNotResolved});
  }
  return NetworkError(Sprintf("lookup %s: %s", host, LookupErrorText(rc)));
}

class SystemDialer : public TunnelDialer {
 public:
  Result<int> Dial(const Ctx& ctx, DialNetwork network, const std::string& host, const std::string& port,
                   Clock::time_point deadline) override {
    if (Error err = ctx->Err()) return err;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // The socket type also keeps getaddrinfo from listing each address once per protocol.
    hints.ai_socktype = network == DialNetwork::kTcp ? SOCK_STREAM : SOCK_DGRAM;
    Result<AddrList> found = LookUpHost(ctx, host, port, hints, deadline);
    if (!found.ok()) return found.error();
    const addrinfo* list = found->get();
    Error last;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
      int fd = -1;
      last = ConnectOne(ctx, ai, deadline, &fd);
      if (!last) return fd;
      // The remaining addresses share the same deadline and context, so trying them now could not
      // succeed.
      if (ctx->Done() || Clock::now() >= deadline) break;
    }
    return last ? last : NetworkError(Sprintf("dial %s: no addresses", host));
  }
};

}  // namespace

// A lookup the caller gave up on finishes on its own thread and frees its own result.
Result<AddrList> LookUpHost(const Ctx& ctx, const std::string& host, const std::string& port, const addrinfo& hints,
                            Clock::time_point deadline) {
  StartSockets();
  addrinfo numeric = hints;
  // With this flag getaddrinfo only parses and never queries a name server, so it does not block.
  // EAI_NONAME then means the host is no literal, and only that leads to the thread.
  numeric.ai_flags |= AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &numeric, &list);
  if (rc == 0) return AddrList(list, FreeAddrList);
  if (rc != EAI_NONAME) return LookupError(host, rc);

  auto pending = std::make_shared<PendingLookup>();
  // Everything is captured by value because the thread may outlive this call and its arguments.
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

  // Taking the mutex before notifying keeps a wake-up from falling between the waiter's check and
  // its sleep. This is registered before the lock below is taken, as a context already done may
  // run the callback at once on this thread.
  ScopedOnDone wake(ctx, [pending] {
    std::lock_guard<std::mutex> lock(pending->mu);
    pending->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(pending->mu);
  auto finished = [&] { return pending->done || ctx->Done(); };
  // The maximum time means no deadline; passed to wait_until it can overflow in the library's
  // clock arithmetic.
  if (deadline == Clock::time_point::max()) {
    pending->cv.wait(lock, finished);
  } else {
    pending->cv.wait_until(lock, deadline, finished);
  }
  // Tests done rather than the context, so a result that arrived together with a cancel is still
  // used. The lock is held since the wait, so the lookup thread cannot store a list between this
  // test and the abandoned mark.
  if (!pending->done) {
    pending->abandoned = true;
    if (Error err = ctx->Err()) return err;
    // A lookup that ran out of time failed to resolve the name, as far as the caller can
    // tell: it may still try its own resolvers.
    return Error::WithCauses(Sprintf("lookup %s: i/o timeout", host),
                             {kErrNameNotResolved, kErrNetwork, kErrIOTimeout});
  }
  if (pending->rc != 0) return LookupError(host, pending->rc);
  return AddrList(std::exchange(pending->list, nullptr), FreeAddrList);
}

std::shared_ptr<TunnelDialer> NewSystemDialer() { return std::make_shared<SystemDialer>(); }

}  // namespace velora
