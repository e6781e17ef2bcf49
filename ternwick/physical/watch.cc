/*
 * Watches the network by comparing digests of its state over time. Watch() takes a first
 * fingerprint, subscribes to system notifications and starts a detached thread that owns the task
 * and the notifier. Wakes and ticks arm a timer; when it fires, the thread computes new
 * fingerprints and publishes the difference to a mailbox shared with the consumer. The end of the
 * context stops the loop, after which the notifier goes first and the mailbox is closed last.
 */
#include "ternwick/physical/watch.h"

#include <openssl/sha.h>

#include <algorithm>
#include <thread>

#include "internal/runtime/format.h"
#include "ternwick/exitcodes/public_codes.h"

namespace velora::ternwick::physical {
namespace {

// Sorting makes the text independent of the order in which the system lists the items: b, a and a,
// b both give [a b].
std::string listText(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// Lines are sorted before hashing, so a reordered table gives the same digest. No lines at all
// still hash to a fixed value, so a machine without an active hardware adapter can be compared as
// well.
std::array<uint8_t, 32> digest(std::vector<std::string> lines) {
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  std::array<uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), out.data());
  return out;
}

// The watch task: wake signals and ticks arm the debounce timer, which, when it fires,
// recomputes the fingerprints and publishes what changed.
class watchTask : public std::enable_shared_from_this<watchTask> {
 public:
  watchTask(Ctx ctx, std::shared_ptr<SystemNetwork> system, WatchTimings timings, FingerprintPair stored)
      : ctx_(std::move(ctx)), system_(std::move(system)), timings_(timings), stored_(stored) {}

  std::shared_ptr<ChangeMailbox> mailbox = std::make_shared<ChangeMailbox>();

  void wake() {
    {
      // Setting the flag under the lock keeps a wake from falling between the waiter's check of it
      // and its sleep.
      std::lock_guard lock(mu_);
      woken_ = true;
    }
    cv_.notify_all();
  }

  void run(std::unique_ptr<ChangeNotifier> notifier) {
    const uint64_t hook = ctx_->OnDone([this] { wake(); });
    Clock::time_point nextTick = Clock::now() + timings_.tick;
    Clock::time_point debounceAt{};
    bool armed = false;
    std::unique_lock lock(mu_);
    for (;;) {
      const Clock::time_point until = armed ? std::min(debounceAt, nextTick) : nextTick;
      // The predicate is tested before sleeping, so a wake or a cancellation that came before this
      // point is not missed.
      cv_.wait_until(lock, until, [&] { return woken_ || ctx_->Done(); });
      if (ctx_->Done()) break;
      const Clock::time_point now = Clock::now();
      if (woken_) {
        woken_ = false;
        // The delay runs from the first wake and later ones don't extend it: with 200 ms, wakes at
        // 0 and 150 ms give one recomputation at 200 ms. A steady stream of wakes therefore can't
        // postpone it forever.
        if (!armed) debounceAt = now + timings_.debounce, armed = true;
      }
      if (now >= nextTick) {
        nextTick = now + timings_.tick;
        if (!armed) debounceAt = now + timings_.debounce, armed = true;
      }
      if (armed && now >= debounceAt) {
        armed = false;
        // Reading the system can be slow, and wake() needs this lock. A wake during the
        // recomputation sets woken_ again and so leads to another round.
        lock.unlock();
        recompute();
        lock.lock();
      }
    }
    lock.unlock();
    // The lock must be free here: destroying the notifier can wait for its thread, which may
    // itself be inside wake() waiting for the lock.
    notifier.reset();  // no wake after this
    ctx_->RemoveOnDone(hook);
    mailbox->close();
  }

 private:
  void recompute() {
    auto pair = physicalNetworkFingerprint(*system_);
    if (!pair.ok()) {
      // stored_ keeps the last good pair, so after a failure the next good reading is compared
      // with the state before it.
      mailbox->publish(EnvironmentChange::kNetworkChanged);
      return;
    }
    // Physical lines are also part of the full digest, so a physical change alters both; testing
    // it first keeps it from being reported as a VPN change.
    if (pair->physical != stored_.physical) {
      mailbox->publish(EnvironmentChange::kNetworkChanged);
    } else if (pair->full != stored_.full) {
      mailbox->publish(EnvironmentChange::kVpnChanged);
    }
    stored_ = *pair;
  }

  const Ctx ctx_;
  const std::shared_ptr<SystemNetwork> system_;
  const WatchTimings timings_;
  // Used by the thread in run() alone, so it needs no lock; mu_ guards woken_.
  FingerprintPair stored_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
};

}  // namespace

const char* environmentChangeText(EnvironmentChange c) {
  return c == EnvironmentChange::kNetworkChanged ? "network_changed" : "vpn_changed";
}

void ChangeMailbox::publish(EnvironmentChange c) {
  {
    std::lock_guard lock(mu_);
    // Whichever order the two changes come in, the stronger one stays until it is read.
    if (slot_ == EnvironmentChange::kNetworkChanged) c = EnvironmentChange::kNetworkChanged;
    slot_ = c;
  }
  cv_.notify_all();
}

std::optional<EnvironmentChange> ChangeMailbox::Receive(const Ctx& ctx) {
  // The hook locks mu_ itself, so it is registered before and removed after this thread holds that
  // lock. Taking the lock before notifying keeps the end of the context from slipping in between
  // the check and the sleep.
  const uint64_t hook = ctx->OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return slot_.has_value() || closed_ || ctx->Done(); });
  // A waiting value is handed over even if the mailbox is closed or the context has ended.
  std::optional<EnvironmentChange> out = std::exchange(slot_, std::nullopt);
  lock.unlock();
  ctx->RemoveOnDone(hook);
  return out;
}

std::optional<EnvironmentChange> ChangeMailbox::TryReceive() {
  std::lock_guard lock(mu_);
  return std::exchange(slot_, std::nullopt);
}

void ChangeMailbox::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool ChangeMailbox::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Result<FingerprintPair> physicalNetworkFingerprint(SystemNetwork& system) {
  auto adapters = system.Adapters();
  if (!adapters.ok()) return exitcodes::kPhysicalNetworkUnavailable;
  auto routes = system.Routes();
  if (!routes.ok() || routes->size() > 65536) return exitcodes::kPhysicalNetworkUnavailable;
  std::vector<std::string> physical, full;
  std::vector<uint32_t> hardwareIndexes;
  for (const Adapter& a : *adapters) {
    if (!a.up) continue;
    std::vector<std::string> addresses, dns, gateways;
    for (const AdapterAddress& addr : a.addresses) addresses.push_back(Sprintf("%s/%d", addr.addr.ToString(), addr.prefix));
    for (const IPAddr& d : a.dns) dns.push_back(d.addr.ToString());
    for (const IPAddr& g : a.gateways) gateways.push_back(g.addr.ToString());
    const std::string line = Sprintf("%s:%d:%d:%d:%d:%d:%s:%s:%s", a.name, a.index4, a.index6, a.mtu, a.metric4,
                                     a.metric6, listText(addresses), listText(dns), listText(gateways));
    full.push_back(line);
    if (a.hardware) {
      physical.push_back(line);
      hardwareIndexes.push_back(a.index4);
      hardwareIndexes.push_back(a.index6);
    }
  }
  for (const RouteRow& r : *routes) {
    const std::string line = Sprintf("route:%d:%s/%d:%s:%d", r.index, r.destination.len ? r.destination.ToString() : "",
                                     r.prefix, r.nextHop.len ? r.nextHop.ToString() : "", r.metric);
    full.push_back(line);
    // Only default routes on hardware adapters count as physical. A VPN's /32 route to its server
    // through eth0 thus changes the full digest alone.
    if (r.prefix == 0 && std::find(hardwareIndexes.begin(), hardwareIndexes.end(), r.index) != hardwareIndexes.end()) {
      physical.push_back(line);
    }
  }
  return FingerprintPair{digest(physical), digest(full)};
}

Result<std::shared_ptr<ChangeMailbox>> Watch(const Ctx& ctx, std::shared_ptr<SystemNetwork> system,
                                             WatchTimings timings) {
  if (!ctx || ctx->Done()) return exitcodes::kClosed;
  // Taken before subscribing: a change in between sends no wake, but the first tick finds it by
  // comparing with this pair.
  auto first = physicalNetworkFingerprint(*system);
  if (!first.ok()) return first.error();
  auto task = std::make_shared<watchTask>(ctx, std::move(system), timings, *first);
  // The callback holds no ownership, so a notification that outlives the task does nothing.
  std::weak_ptr<watchTask> weak = task;
  auto notifier = subscribeNetworkChanges([weak] {
    if (auto t = weak.lock()) t->wake();
  });
  if (!notifier.ok()) return exitcodes::kPhysicalNetworkUnavailable;
  std::shared_ptr<ChangeMailbox> mailbox = task->mailbox;
  std::thread([task, n = std::move(*notifier)]() mutable { task->run(std::move(n)); }).detach();
  return mailbox;
}

}  // namespace velora::ternwick::physical
