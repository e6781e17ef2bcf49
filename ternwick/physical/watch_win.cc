/*
 * Turns the Windows notifications about interfaces, addresses and routes into plain wake calls. A
 * subscription files its wake under a fresh id and then makes three registrations. The callbacks
 * drop their arguments and run the wakes of all current watches, so a wake tells that something
 * changed, not what.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <atomic>
#include <map>
#include <mutex>

#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/physical/watch.h"

namespace velora::ternwick::physical {
namespace {

// The watcher registry: the one process-wide callback reaches the watches through it.
std::mutex registryMu;
std::map<uint64_t, std::function<void()>>& registry() {
  static auto* r = new std::map<uint64_t, std::function<void()>>();
  return *r;
}
std::atomic<uint64_t> nextWatchID{0};

void wakeAll() {
  // The wakes run under registryMu, so a wake must not subscribe or destroy a notifier on this
  // thread.
  std::lock_guard lock(registryMu);
  for (auto& [id, wake] : registry()) wake();
}

void WINAPI onInterfaceChange(PVOID, PMIB_IPINTERFACE_ROW, MIB_NOTIFICATION_TYPE) { wakeAll(); }
void WINAPI onAddressChange(PVOID, PMIB_UNICASTIPADDRESS_ROW, MIB_NOTIFICATION_TYPE) { wakeAll(); }
void WINAPI onRouteChange(PVOID, PMIB_IPFORWARD_ROW2, MIB_NOTIFICATION_TYPE) { wakeAll(); }

class ipHelperNotifier : public ChangeNotifier {
 public:
  ipHelperNotifier(uint64_t id, HANDLE a, HANDLE b, HANDLE c) : id_(id), handles_{a, b, c} {}
  ~ipHelperNotifier() override {
    // Cancelling waits for callbacks in progress, and those need registryMu: taking the lock
    // before this loop could deadlock.
    for (HANDLE h : handles_) {
      if (h) CancelMibChangeNotify2(h);
    }
    std::lock_guard lock(registryMu);
    registry().erase(id_);
  }

 private:
  uint64_t id_;
  HANDLE handles_[3];
};

}  // namespace

Result<std::unique_ptr<ChangeNotifier>> subscribeNetworkChanges(std::function<void()> wake) {
  const uint64_t id = ++nextWatchID;
  {
    std::lock_guard lock(registryMu);
    registry()[id] = std::move(wake);
  }
  HANDLE a = nullptr, b = nullptr, c = nullptr;
  if (NotifyIpInterfaceChange(AF_UNSPEC, onInterfaceChange, nullptr, FALSE, &a) != NO_ERROR ||
      NotifyUnicastIpAddressChange(AF_UNSPEC, onAddressChange, nullptr, FALSE, &b) != NO_ERROR ||
      NotifyRouteChange2(AF_UNSPEC, onRouteChange, nullptr, FALSE, &c) != NO_ERROR) {
    // The destructor undoes a partial subscription: handles not reached are still null and are
    // skipped.
    ipHelperNotifier cleanup(id, a, b, c);
    return exitcodes::kPhysicalNetworkUnavailable;
  }
  return std::unique_ptr<ChangeNotifier>(new ipHelperNotifier(id, a, b, c));
}

}  // namespace velora::ternwick::physical
