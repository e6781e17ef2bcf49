#include "desktop/managed/lanpair/sockets.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>  // nothing that brings wincrypt.h, whose names clash with OpenSSL's
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/network/physical/physical_binding.h"
#include "internal/netio/socket_ops.h"
#include "internal/netio/tls_conn.h"

namespace velora {

physicalSocketControl lanPairInterfaceControl(int64_t index) {
  return [index](std::string_view network, std::string_view, uintptr_t raw_socket) -> Error {
    const bool known = network == "tcp4" || network == "udp4" || network == "tcp6" || network == "udp6";
    if (index <= 0 || !known) return Error::New("LAN pairing requires a TCP or UDP socket and a valid network interface");
    return bindLANPairInterface(raw_socket, index, network.back() == '6');
  };
}

std::string LANPairSourceOf(const void* socket_address) {
  const auto* family = static_cast<const sockaddr*>(socket_address);
  if (family->sa_family == AF_INET) {
    const auto* in4 = static_cast<const sockaddr_in*>(socket_address);
    return std::string(reinterpret_cast<const char*>(&in4->sin_addr), 4);
  }
  if (family->sa_family != AF_INET6) return {};
  const auto* in6 = static_cast<const sockaddr_in6*>(socket_address);
  std::string bytes(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
  static const std::string kMappedPrefix("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
  return bytes.compare(0, 12, kMappedPrefix) == 0 ? bytes.substr(12) : bytes;
}

namespace {

// One admitted connection as the accept loop sees it.
struct Slot {
  std::string source;
  Ctx ctx;
  bool evicted = false;  // its context was ended to admit a newer connection
};

struct Loop {
  Ctx ctx = Context::WithCancel(Context::Background());
  LANPairPeers peers = LANPairPeers::kTrusted;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;  // handler threads
  int evicted = 0;  // of those, the ones ended to make room (they finish at once)
  std::list<std::shared_ptr<Slot>> unauthenticated;  // oldest first
  std::thread accept_thread;

  // Under mu: ends `victim`'s connection and stops counting it against the limit.
  void EvictLocked(std::list<std::shared_ptr<Slot>>::iterator victim, std::vector<Ctx>* to_cancel) {
    (*victim)->evicted = true;
    ++evicted;
    to_cancel->push_back((*victim)->ctx);
    unauthenticated.erase(victim);
  }

  // Under mu: whether a connection from `source` may start a handler, making room for it
  // by ending older unauthenticated connections where the rules allow.
  bool AdmitLocked(const std::string& source, std::vector<Ctx>* to_cancel) {
    // Evicted handlers end at once, but a connection storm must not pile them up.
    if (running >= 2 * kLANPairMaxHandlers) return false;
    if (peers == LANPairPeers::kTrusted) return running < kLANPairMaxHandlers;
    std::map<std::string_view, int> waiting;  // unauthenticated connections per source
    for (const std::shared_ptr<Slot>& slot : unauthenticated) ++waiting[slot->source];
    if (waiting[source] >= kLANPairMaxUnauthenticatedPerSource) {
      EvictLocked(OldestOf(source), to_cancel);
    } else if (running - evicted >= kLANPairMaxHandlers) {
      if (unauthenticated.empty()) return false;  // every slot holds an authenticated peer
      // The oldest of the source that holds the most: a source re-opening what is closed
      // then replaces its own connections, not a visitor's handshake in progress.
      int most = 0;
      for (const auto& [from, count] : waiting) most = std::max(most, count);
      EvictLocked(std::find_if(unauthenticated.begin(), unauthenticated.end(),
                               [&](const std::shared_ptr<Slot>& slot) { return waiting[slot->source] == most; }),
                  to_cancel);
    }
    return true;
  }

  // Under mu: the oldest unauthenticated connection of `source` (there is one).
  std::list<std::shared_ptr<Slot>>::iterator OldestOf(std::string_view source) {
    return std::find_if(unauthenticated.begin(), unauthenticated.end(),
                        [source](const std::shared_ptr<Slot>& slot) { return slot->source == source; });
  }

  void Done(const std::shared_ptr<Slot>& slot) {
    std::lock_guard<std::mutex> lock(mu);
    unauthenticated.remove(slot);
    --running;
    if (slot->evicted) --evicted;
    cv.notify_all();
  }
};

}  // namespace

std::function<void()> serveLANPairTCP(int listener, LANPairHandler handler, LANPairPeers peers) {
  auto loop = std::make_shared<Loop>();
  loop->peers = peers;
  loop->accept_thread = std::thread([loop, listener, handler = std::move(handler)] {
    for (;;) {
      std::string source;
      Result<int> fd = AcceptLANPairConnection(listener, &source);
      if (!fd.ok()) break;
      auto slot = std::make_shared<Slot>(Slot{std::move(source), Context::WithCancel(loop->ctx)});
      std::vector<Ctx> to_cancel;
      bool admitted;
      {
        std::lock_guard<std::mutex> lock(loop->mu);
        admitted = loop->AdmitLocked(slot->source, &to_cancel);
        if (admitted) {
          ++loop->running;
          if (loop->peers == LANPairPeers::kAuthenticate) loop->unauthenticated.push_back(slot);
        }
      }
      for (const Ctx& ctx : to_cancel) ctx->Cancel();
      if (!admitted) {
        CloseSocket(*fd);  // never waits for a slot
        continue;
      }
      std::thread([loop, &handler, slot, fd = *fd] {
        handler(slot->ctx, fd, [&loop, &slot] {
          std::lock_guard<std::mutex> lock(loop->mu);
          loop->unauthenticated.remove(slot);
        });
        ReleaseThreadTlsState();
        loop->Done(slot);
      }).detach();
    }
    loop->ctx->Cancel();
    std::unique_lock<std::mutex> lock(loop->mu);
    loop->cv.wait(lock, [&] { return loop->running == 0; });
  });
  return [loop, listener, done = std::make_shared<std::once_flag>()] {
    std::call_once(*done, [&] {
      loop->ctx->Cancel();
      ShutdownLANPairListener(listener);
      loop->accept_thread.join();
      CloseLANPairListener(listener);
    });
  };
}

}  // namespace velora
