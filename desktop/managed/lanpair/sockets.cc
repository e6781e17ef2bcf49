#include "desktop/managed/lanpair/sockets.h"

#include <condition_variable>
#include <mutex>
#include <thread>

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

std::function<void()> serveLANPairTCP(int listener, LANPairHandler handler) {
  struct Loop {
    Ctx ctx = Context::WithCancel(Context::Background());
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    std::thread accept_thread;
  };
  auto loop = std::make_shared<Loop>();
  loop->accept_thread = std::thread([loop, listener, handler = std::move(handler)] {
    for (;;) {
      Result<int> fd = AcceptLANPairConnection(listener);
      if (!fd.ok()) break;
      {
        std::lock_guard<std::mutex> lock(loop->mu);
        if (loop->running >= kLANPairMaxHandlers) {
          CloseSocket(*fd);  // never waits for a slot
          continue;
        }
        ++loop->running;
      }
      std::thread([loop, &handler, fd = *fd] {
        handler(loop->ctx, fd);
        ReleaseThreadTlsState();
        std::lock_guard<std::mutex> lock(loop->mu);
        --loop->running;
        loop->cv.notify_all();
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
