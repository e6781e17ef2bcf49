/*
 * Runs the Runtime from NewRuntime against in-memory fakes of its dependencies, with no network
 * and a clock that stands still. A Rig wires the fakes together and keeps pointers to them, so a
 * test can bend one of them before Start and look into it afterwards. Control goes from Start
 * through the identity, lock and network fakes into FakeEngine::Run, which the runtime drives on
 * another thread. Results come back as the published Snapshot or through subscriber mailboxes.
 * Because of that second thread, tests wait with WaitRunning, WaitState or Push before they check
 * what a run did.
 */
#include "ternwick/exit/coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace velora::ternwick::exit {
namespace {

using namespace std::chrono_literals;

// The clock and the identity's expiry are both built from this value, so expiry tests hit exact
// boundaries instead of racing real time.
const WallTime kNow = WallTime(std::chrono::hours(500000));

class FixedClock : public Clock {
 public:
  WallTime Now() override { return kNow; }
};

class FakeIdentity : public IdentityProvider {
 public:
  // A set `fail` wins over the identity. The key is echoed back, so the identity belongs to the
  // options given to Start.
  Result<DeviceIdentity> Resolve(const Ctx&, const std::string& key) override {
    if (fail) return fail;
    DeviceIdentity id;
    id.Key = key;
    id.OwnerID = "owner";
    id.DeviceID = "device";
    id.ControlURL = "https://control.example";
    id.TokenReference = "ref";
    id.ExpiresAt = expires;
    return id;
  }
  Error fail;
  // One hour past the fixed clock, so the identity is valid unless a test moves this to kNow or
  // earlier.
  WallTime expires = kNow + 1h;
};

class FakeSecrets : public SecretStore {
 public:
  Result<std::string> Read(const Ctx&, const std::string&) override { return std::string("device-token"); }
};

class FakePath : public NetworkPath {
 public:
  Result<std::shared_ptr<packetgateway::NativeConn>> DialContext(const Ctx&, const std::string&,
                                                                 const std::string&) override {
    return Error::New("no dialing here");
  }
  Error Validate(const Ctx&) override { return Error(); }
  Error Close() override {
    closes++;
    return Error();
  }
  // Atomic because the run may close the path on its own thread while a test reads the count.
  std::atomic<int> closes{0};
};

class FakeNetwork : public NetworkProvider {
 public:
  Result<std::shared_ptr<NetworkPath>> Acquire(const Ctx&) override {
    // Keeps the newest path within a test's reach after the run has let go of it; another Acquire
    // replaces it.
    last = std::make_shared<FakePath>();
    return std::shared_ptr<NetworkPath>(last);
  }
  std::shared_ptr<FakePath> last;
};

class FakeLease : public Lease {
 public:
  void Close() override {}
};

class FakeLock : public LockProvider {
 public:
  Result<std::shared_ptr<Lease>> Acquire(const Ctx&) override {
    if (fail) return fail;
    return std::shared_ptr<Lease>(std::make_shared<FakeLease>());
  }
  Error fail;
};

// An engine that runs until its context ends, or hangs past it for `hang`, or returns at
// once with `result` when `returnAtOnce` is set. Tests push updates through `send`.
class FakeEngine : public Engine {
 public:
  // Publishes its arguments under `mu` before waking WaitRunning, so a test that saw the engine
  // running can read `environment`. It then loops, delivering queued updates on this thread until
  // the context ends.
  Error Run(const Ctx& ctx, const RunEnvironment& env, const std::function<void(const Update&)>& update) override {
    {
      std::lock_guard<std::mutex> lock(mu);
      running = true;
      environment = env;
      send = update;
    }
    cv.notify_all();
    // With `result` left at its default this is an engine that ends without an error although
    // nobody stopped it.
    if (returnAtOnce) return result;
    // Test-driven updates arrive through `queued` on this thread.
    for (;;) {
      std::unique_lock<std::mutex> lock(mu);
      // Nothing notifies `cv` when the context ends, so the 10 ms limit is what makes the loop
      // notice a stop.
      cv.wait_for(lock, 10ms, [&] { return !queued.empty() || ctx->Done(); });
      while (!queued.empty()) {
        Update u = queued.front();
        queued.erase(queued.begin());
        // The callback enters the runtime, so `mu` is released around it. `delivered` grows only
        // after the callback has returned, which lets Push promise that the update was handled.
        lock.unlock();
        update(u);
        lock.lock();
        delivered++;
        cv.notify_all();
      }
      // Checked after the queue is drained, so updates pushed before the stop still reach the
      // runtime.
      if (ctx->Done()) break;
    }
    if (hang > 0ms) std::this_thread::sleep_for(hang);  // an engine slow to notice the stop
    return Error();
  }
  // Returns once the runtime has handled the update: with two delivered so far, it waits for
  // `delivered` to reach 3. This counts on one pusher at a time and an empty queue. After 5 s it
  // returns without a word, and the test's next expectation has to notice.
  void Push(const Update& u) {
    std::unique_lock<std::mutex> lock(mu);
    const int want = delivered + 1;
    queued.push_back(u);
    cv.notify_all();
    cv.wait_for(lock, 5s, [&] { return delivered >= want; });
  }
  // `running` is never reset, so this tells only that a first run has reached the engine, not that
  // one is running now.
  bool WaitRunning() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 5s, [&] { return running; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  bool returnAtOnce = false;
  Error result;
  std::chrono::milliseconds hang{0};
  std::vector<Update> queued;
  int delivered = 0;
  RunEnvironment environment;
  std::function<void(const Update&)> send;
};

struct Rig {
  std::shared_ptr<FakeIdentity> identity = std::make_shared<FakeIdentity>();
  std::shared_ptr<FakeNetwork> network = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeLock> lock = std::make_shared<FakeLock>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<Runtime> runtime;

  Rig() {
    Dependencies deps{identity, std::make_shared<FakeSecrets>(), network, lock, engine, std::make_shared<FixedClock>(),
                      nullptr};
    // Dereferenced unchecked: the required dependencies are all given here, and only the last,
    // optional one is null.
    runtime = *NewRuntime(deps);
  }
  // Ends a run that the test left going before the members are released.
  ~Rig() { (void)runtime->Close(Context::Background()); }

  // Polls every 2 ms, so a state that lasts less than that can be missed. Wait only for states
  // that hold until the test acts.
  bool WaitState(std::string_view state, std::chrono::milliseconds timeout = 5s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (runtime->Snapshot().State == state) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }
};

// Equal calls give equal options, which the tests of repeated starts rely on.
StartOptions Options(std::string key = "identity-key") { return StartOptions{false, std::move(key), "platform_pool"}; }

TEST(ExitCoordinator, NewRefusesMissingDependencies) {
  Dependencies deps;
  auto r = NewRuntime(deps);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "invalid_options");
}

TEST(ExitCoordinator, StartRefusesBadOptionsAndStaysUsable) {
  Rig rig;
  // One case for each rule: a key of blanks only, a key one byte over the limit of 256, an unknown
  // scope and a null context.
  struct Case {
    StartOptions options;
    Ctx ctx;
  } cases[] = {
      {Options("   \t"), Context::Background()},
      {Options(std::string(257, 'k')), Context::Background()},
      {StartOptions{false, "key", "everyone"}, Context::Background()},
      {Options(), nullptr},
  };
  Ctx ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  for (const Case& c : cases) {
    auto r = rig.runtime->Start(c.ctx, c.options);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(PublicCode(r.error()), "invalid_options");
  }
  // An ended context is tried apart from the table because only the refusal is checked here, not
  // its code.
  auto r = rig.runtime->Start(ended, Options());
  ASSERT_FALSE(r.ok());
  // Sequence still 0 shows that none of the refusals published anything. The start after it uses a
  // key of exactly 256 bytes, the longest one allowed.
  EXPECT_EQ(rig.runtime->Snapshot().Sequence, 0u);
  EXPECT_TRUE(rig.runtime->Start(Context::Background(), Options(std::string(256, 'k'))).ok());
}

TEST(ExitCoordinator, SameOptionsTwiceGiveTheSameRunWithoutPublishingAndOtherOptionsConflict) {
  Rig rig;
  auto first = rig.runtime->Start(Context::Background(), Options());
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first->size(), 32u);
  ASSERT_TRUE(rig.engine->WaitRunning());
  const uint64_t sequence = rig.runtime->Snapshot().Sequence;
  auto second = rig.runtime->Start(Context::Background(), Options());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(rig.runtime->Snapshot().Sequence, sequence);

  // A single differing field is enough for a conflict; the key stays the same.
  StartOptions ipv6 = Options();
  ipv6.EnableIPv6 = true;
  auto conflict = rig.runtime->Start(Context::Background(), ipv6);
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().message(), "identity_conflict");
  EXPECT_EQ(rig.engine->environment.RunID, *first);
  EXPECT_EQ(rig.engine->environment.DeviceToken, "device-token");
}

// Each case breaks one step, from the identity to the engine's return, and names the state and
// code that must be published. An expiry equal to the clock already counts as expired, and a plain
// error from the identity provider becomes "identity_required".
TEST(ExitCoordinator, PreparationFailuresEndTheRunWithTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
    std::string state, code;
  } cases[] = {
      {"expires now", [](Rig& r) { r.identity->expires = kNow; }, "auth_required", "identity_expired"},
      {"resolve plain error", [](Rig& r) { r.identity->fail = Error::New("x"); }, "auth_required",
       "identity_required"},
      {"lock held", [](Rig& r) { r.lock->fail = CodeError(kAlreadyRunning); }, "unavailable", "already_running"},
      {"engine returns no error", [](Rig& r) { r.engine->returnAtOnce = true; }, "unavailable", "internal_failure"},
      {"engine code", [](Rig& r) {
         r.engine->returnAtOnce = true;
         r.engine->result = CodeError(kAuthorizationRevoked);
       }, "auth_required", "authorization_revoked"},
  };
  for (const Case& c : cases) {
    // A new Rig for each case, so one case's broken fake cannot reach the next.
    Rig rig;
    c.setup(rig);
    ASSERT_TRUE(rig.runtime->Start(Context::Background(), Options()).ok()) << c.name;
    ASSERT_TRUE(rig.WaitState(c.state)) << c.name << " " << rig.runtime->Snapshot().ToJSON();
    EXPECT_EQ(rig.runtime->Snapshot().Code, c.code) << c.name;
    // A stop after the failed run publishes "off" exactly once.
    const uint64_t seq = rig.runtime->Snapshot().Sequence;
    // An Error converts to true when it holds a failure, so both stops must succeed. If the failed
    // run ended at sequence 4, it is 5 after both.
    EXPECT_FALSE(rig.runtime->Stop(Context::Background(), "user_stopped"));
    EXPECT_FALSE(rig.runtime->Stop(Context::Background(), "user_stopped"));
    EXPECT_EQ(rig.runtime->Snapshot().Sequence, seq + 1) << c.name;
    EXPECT_EQ(rig.runtime->Snapshot().State, "off");
  }
}

TEST(ExitCoordinator, EngineUpdatesAreFilteredClampedAndMapped) {
  Rig rig;
  ASSERT_TRUE(rig.runtime->Start(Context::Background(), Options()).ok());
  ASSERT_TRUE(rig.engine->WaitRunning());
  ASSERT_TRUE(rig.WaitState("connecting"));
  uint64_t seq = rig.runtime->Snapshot().Sequence;
  // These three states are not the engine's to report: the updates are dropped whole, and the
  // sequence does not move.
  rig.engine->Push({"off", "", 0, 0, 0});
  rig.engine->Push({"stopping", "", 0, 0, 0});
  rig.engine->Push({"authorizing", "", 0, 0, 0});
  EXPECT_EQ(rig.runtime->Snapshot().Sequence, seq);
  rig.engine->Push({"in_use", "", 3, 10, 20});
  Snapshot s = rig.runtime->Snapshot();
  EXPECT_EQ(s.State, "in_use");
  // The engine reported 3 sessions; the snapshot holds at most 1.
  EXPECT_EQ(s.Sessions, 1);
  EXPECT_EQ(s.BytesOut, 20u);
  EXPECT_EQ(s.Sequence, seq + 1);
  rig.engine->Push({"reconnecting", "session_closed", 0, 10, 20});
  // "session_closed" is not passed on as a public code here and is replaced by the general one.
  EXPECT_EQ(rig.runtime->Snapshot().Code, "internal_failure");
  rig.engine->Push({"ready", "", 0, 10, 20});
  // The three accepted updates are in_use, reconnecting and ready. The last two repeat the same
  // byte counts and still publish.
  EXPECT_EQ(rig.runtime->Snapshot().Sequence, seq + 3);  // every accepted update publishes
}

TEST(ExitCoordinator, StopWithAShortTokenWhileTheEngineHangsKeepsStoppingUntilTheRunEnds) {
  Rig rig;
  // Half a second longer than the stop token's 2 s, so Stop gives up while the engine is still
  // inside Run.
  rig.engine->hang = 2500ms;
  ASSERT_TRUE(rig.runtime->Start(Context::Background(), Options()).ok());
  ASSERT_TRUE(rig.engine->WaitRunning());
  Ctx token = Context::WithTimeout(Context::Background(), 2s);
  Error err = rig.runtime->Stop(token, "user_stopped");
  EXPECT_TRUE(err.Is(kErrDeadlineExceeded)) << err.message();
  EXPECT_EQ(rig.runtime->Snapshot().State, "stopping");
  // A start while the run is still ending is refused.
  auto again = rig.runtime->Start(Context::Background(), Options());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "already_running");
  ASSERT_TRUE(rig.WaitState("off"));
  EXPECT_EQ(rig.runtime->Snapshot().Code, "");
  EXPECT_TRUE(rig.runtime->Start(Context::Background(), Options()).ok());
}

TEST(ExitCoordinator, TheCallersStartTokenEndingEndsTheRunAsOff) {
  Rig rig;
  // The token given to Start governs the whole run, not just the call: cancelling it after Start
  // has returned ends the run like a stop, with no error code.
  Ctx token = Context::WithCancel(Context::Background());
  ASSERT_TRUE(rig.runtime->Start(token, Options()).ok());
  ASSERT_TRUE(rig.engine->WaitRunning());
  token->Cancel();
  ASSERT_TRUE(rig.WaitState("off"));
  EXPECT_EQ(rig.runtime->Snapshot().Code, "");
  // At least one close, since the path must be released but may be closed more than once.
  EXPECT_GE(rig.network->last->closes.load(), 1);
}

TEST(ExitCoordinator, The65thSubscriberGetsAClosedMailboxUntilOneLeaves) {
  Rig rig;
  std::vector<Ctx> tokens;
  std::vector<std::shared_ptr<Mailbox<Event>>> boxes;
  // Fills all kMaxSubscribers places, each with its own token, so that one subscriber can leave
  // alone.
  for (int i = 0; i < 64; ++i) {
    tokens.push_back(Context::WithCancel(Context::Background()));
    boxes.push_back(rig.runtime->Subscribe(tokens.back()));
    ASSERT_FALSE(boxes.back()->closed());
  }
  auto refused = rig.runtime->Subscribe(Context::Background());
  // A refused subscriber gets a mailbox that is closed and empty, not a null pointer.
  EXPECT_TRUE(refused->closed());
  EXPECT_FALSE(refused->TryTake().has_value());
  tokens[5]->Cancel();
  // Checked without waiting: cancelling closes the mailbox and frees its place before Cancel
  // returns.
  EXPECT_TRUE(boxes[5]->closed());
  auto accepted = rig.runtime->Subscribe(Context::Background());
  EXPECT_FALSE(accepted->closed());
  // A new mailbox already holds the current snapshot, so a subscriber need not wait for a change
  // to learn the state.
  auto primed = accepted->TryTake();
  ASSERT_TRUE(primed.has_value());
  EXPECT_EQ(primed->Snapshot.State, "off");
  // A slow reader finds exactly the newest event.
  ASSERT_TRUE(rig.runtime->Start(Context::Background(), Options()).ok());
  ASSERT_TRUE(rig.WaitState("connecting"));
  // This box was never read, so its first "off" event and those after it were overwritten in the
  // single slot.
  auto newest = boxes[0]->TryTake();
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->Snapshot.State, "connecting");
  EXPECT_FALSE(boxes[0]->TryTake().has_value());
  (void)rig.runtime->Close(Context::Background());
  EXPECT_TRUE(boxes[0]->closed());
  auto closed = rig.runtime->Start(Context::Background(), Options());
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "closed");
  // Options are checked before the closed state, so a blank key is still reported as such after
  // Close.
  EXPECT_EQ(PublicCode(rig.runtime->Start(Context::Background(), Options(" ")).error()), "invalid_options");
}

TEST(ExitCoordinator, EnvironmentChangesFollowTheSuspendRules) {
  Rig rig;
  ASSERT_TRUE(rig.runtime->Start(Context::Background(), Options()).ok());
  ASSERT_TRUE(rig.engine->WaitRunning());
  // The test takes from the mailbox in the engine's place; FakeEngine itself never reads it.
  auto changes = rig.engine->environment.Changes;
  rig.runtime->NotifyEnvironmentChange("suspending");
  rig.runtime->NotifyEnvironmentChange("network_changed");
  // The network change that came during the suspend neither replaced "suspending" nor was kept for
  // later.
  EXPECT_EQ(changes->TryTake().value_or(""), "suspending");
  rig.runtime->NotifyEnvironmentChange("resumed");
  rig.runtime->NotifyEnvironmentChange("vpn_changed");
  // An unread "resumed" is not overwritten by a lesser change; once it has been taken,
  // "vpn_changed" gets through, as the last step shows.
  EXPECT_EQ(changes->TryTake().value_or(""), "resumed");
  rig.runtime->NotifyEnvironmentChange("bogus");
  EXPECT_FALSE(changes->TryTake().has_value());
  rig.runtime->NotifyEnvironmentChange("vpn_changed");
  EXPECT_EQ(changes->TryTake().value_or(""), "vpn_changed");
}

}  // namespace
}  // namespace velora::ternwick::exit
