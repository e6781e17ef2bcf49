// The physical network watch: tells the host when the machine's network changes under
// the exit. The network is summarised as two digests, the physical fingerprint (the
// hardware adapters that are up and their default routes) and the full fingerprint
// (every adapter that is up and every route); a changed physical fingerprint is
// "network_changed", a changed full one alone "vpn_changed". The operating system's
// change notifications and a 5 s tick trigger a recomputation, debounced by 200 ms.
//
// One task per watch is the only writer of its mailbox; the consumer only reads it.
#pragma once

#include <array>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/runtime/context.h"
#include "ternwick/physical/system_network.h"

namespace velora::ternwick::physical {

enum class EnvironmentChange { kNetworkChanged, kVpnChanged };
// "network_changed" or "vpn_changed".
const char* environmentChangeText(EnvironmentChange c);

// A one-slot mailbox of changes: an unread "network_changed" is never replaced by
// "vpn_changed", and at most one value waits.
class ChangeMailbox {
 public:
  void publish(EnvironmentChange c);
  // The waiting value, waiting for one until ctx ends; nullopt once ctx ended or the
  // mailbox is closed and empty.
  std::optional<EnvironmentChange> Receive(const Ctx& ctx);
  std::optional<EnvironmentChange> TryReceive();
  void close();
  bool closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<EnvironmentChange> slot_;
  bool closed_ = false;
};

struct FingerprintPair {
  std::array<uint8_t, 32> physical{}, full{};
  friend bool operator==(const FingerprintPair&, const FingerprintPair&) = default;
};
Result<FingerprintPair> physicalNetworkFingerprint(SystemNetwork& system);

// The operating system's interface, address and route change notifications; `wake` runs
// on a thread of the notifier for each one. Per platform (watch_linux.cc: rtnetlink
// groups; watch_win.cc: IP Helper notifications).
class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;  // unsubscribes; no wake runs afterwards
};
Result<std::unique_ptr<ChangeNotifier>> subscribeNetworkChanges(std::function<void()> wake);

struct WatchTimings {
  Clock::duration tick = std::chrono::seconds(5);
  Clock::duration debounce = std::chrono::milliseconds(200);
};

// Starts a watch that runs until ctx ends, then closes the mailbox. A missing or ended
// ctx is "closed"; a first fingerprint that fails, or a failed subscription,
// physical_network_unavailable.
Result<std::shared_ptr<ChangeMailbox>> Watch(const Ctx& ctx, std::shared_ptr<SystemNetwork> system,
                                             WatchTimings timings = {});

}  // namespace velora::ternwick::physical
