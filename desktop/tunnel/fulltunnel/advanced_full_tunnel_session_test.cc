// The managed full tunnel's order of work and its losses, over recording fakes.
#include "desktop/tunnel/fulltunnel/advanced_full_tunnel_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velora {
namespace {

using namespace std::chrono_literals;

// Steps are added by whichever thread runs an op and read by the test thread, so both sides take
// the lock. steps() hands out a copy, so the caller compares it without holding the lock.
class Recorder {
 public:
  void Add(const std::string& step) {
    std::lock_guard<std::mutex> lock(mu_);
    steps_.push_back(step);
  }
  std::vector<std::string> steps() const {
    std::lock_guard<std::mutex> lock(mu_);
    return steps_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> steps_;
};

// The ops built here capture this object's address, so it must outlive the session and stay where
// it is; the tests declare it before the session for that reason. The error fields are read when
// an op runs, not when Ops() is called, so a test can change a result after the session is built.
// An empty Error means success.
struct Fakes {
  Recorder record;
  Error prepareErr, dnsErr, activateErr, verifyErr;
  std::atomic<int> closes{0};
  std::atomic<int> prefetchCancels{0};
  bool blockPrepare = false;

  AdvancedFullTunnelOps Ops() {
    AdvancedFullTunnelOps ops;
    ops.prepare = [this](const Ctx& ctx) {
      record.Add("prepare");
      // The step now blocks until the context it was given ends and returns that context's error.
      // A session end therefore has to reach this very context, or Prepare would never come back.
      if (blockPrepare) return ctx->Wait();
      return prepareErr;
    };
    ops.startDnsProxy = [this](const Ctx&) {
      record.Add("dns");
      return dnsErr;
    };
    ops.activate = [this](const Ctx&) {
      record.Add("activate");
      return activateErr;
    };
    ops.verify = [this](const Ctx&) {
      record.Add("verify");
      return verifyErr;
    };
    // These two only count their calls. stopDnsProxy and setupActive are left unset, so the
    // session also has to work without them; the last test sets both.
    ops.cancelPrefetch = [this] { ++prefetchCancels; };
    ops.closeTls = [this] { ++closes; };
    return ops;
  }
};

AdvancedFullTunnelLimits Short() { return AdvancedFullTunnelLimits{5s, 200ms}; }

TEST(AdvancedFullTunnelSession, PreparesThenActivatesAtTheFirstGrantAndVerifiesLater) {
  Fakes f;
  AdvancedFullTunnelSession session(f.Ops(), Short());
  Ctx lifecycle = Context::WithCancel(Context::Background());
  Ctx sessionDone = Context::WithCancel(Context::Background());
  // An Error converts to true when it holds a failure, so ASSERT_FALSE asks for success.
  ASSERT_FALSE(session.Prepare(lifecycle, sessionDone));
  EXPECT_EQ(f.record.steps(), (std::vector<std::string>{"prepare", "dns"}));
  // Prepare cancels the prefetch itself, exactly once; the failing preparations further down
  // expect the same count.
  EXPECT_EQ(f.prefetchCancels.load(), 1);
  EXPECT_FALSE(session.activated());

  // The grant arrives on the route-sync thread while the engine waits.
  std::thread grants([&] {
    // The first valid grant activates and does not verify. An EXPECT is used so that the thread
    // still reaches OnReady after a failure; an ASSERT would leave the lambda early and the
    // waiting side would never get the result.
    Error err = session.OnValidGrant(Context::Background());
    EXPECT_FALSE(err) << err.message();
    session.OnReady(err);
  });
  // Nothing orders this call against the thread above, so the wait must succeed whether OnReady
  // comes before it or during it.
  EXPECT_FALSE(session.WaitReady(lifecycle, sessionDone));
  // The join comes before the checks below, so the first grant is over when the second one starts.
  grants.join();
  EXPECT_TRUE(session.activated());
  // Once activated, a further grant runs only the verification: the expected steps gain one
  // "verify" and no second "activate".
  ASSERT_FALSE(session.OnValidGrant(Context::Background()));
  EXPECT_EQ(f.record.steps(), (std::vector<std::string>{"prepare", "dns", "activate", "verify"}));
  EXPECT_EQ(f.closes.load(), 0);
}

TEST(AdvancedFullTunnelSession, NoGrantInTimeClosesTheConnection) {
  Fakes f;
  AdvancedFullTunnelSession session(f.Ops(), Short());
  // Neither context is ever cancelled and nobody calls OnReady, so only the time limit can end
  // this wait. This is the one test here that expects the connection to be closed by the session.
  Error err = session.WaitReady(Context::Background(), Context::Background());
  EXPECT_EQ(err.message(), "timed out waiting for a verified full-tunnel route grant");
  EXPECT_EQ(f.closes.load(), 1);
  EXPECT_FALSE(session.activated());
}

// Each act runs to its end on this thread before WaitReady is called, so the session has to
// remember a loss that happened before anyone waited. None of these losses may call closeTls,
// unlike the timeout.
TEST(AdvancedFullTunnelSession, LossesEndTheWaitOrTheGrant) {
  struct Case {
    std::string label;
    std::function<void(Fakes&, AdvancedFullTunnelSession&, const Ctx& lifecycle)> act;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"activation fails and the session ends",
       [](Fakes& f, AdvancedFullTunnelSession& s, const Ctx&) {
         // The grant returns the activation error unchanged, but nobody passes it to OnReady. The
         // later wait therefore reports the end of the session, not the activation failure.
         f.activateErr = Error::New("advanced full tunnel TUN identity changed");
         EXPECT_EQ(s.OnValidGrant(Context::Background()).message(), "advanced full tunnel TUN identity changed");
         s.OnSessionEnded();
       },
       "route sync ended before local full-tunnel policy was ready"},
      {"the connection ends", [](Fakes&, AdvancedFullTunnelSession&, const Ctx& lifecycle) { lifecycle->Cancel(); },
       "connection is closing"},
      {"the first grant's failure", [](Fakes&, AdvancedFullTunnelSession& s, const Ctx&) {
         // No grant runs here; the error handed to OnReady is what the wait must return, word for
         // word.
         s.OnReady(Error::New("grant rejected"));
       }, "grant rejected"},
  };
  for (const Case& c : cases) {
    Fakes f;
    AdvancedFullTunnelSession session(f.Ops(), Short());
    Ctx lifecycle = Context::WithCancel(Context::Background());
    c.act(f, session, lifecycle);
    EXPECT_EQ(session.WaitReady(lifecycle, Context::Background()).message(), c.want) << c.label;
    EXPECT_EQ(f.closes.load(), 0) << c.label;
    EXPECT_FALSE(session.activated()) << c.label;
  }
}

TEST(AdvancedFullTunnelSession, AVerificationFailureRefusesTheGrant) {
  Fakes f;
  AdvancedFullTunnelSession session(f.Ops(), Short());
  // The first grant only activates, so verifyErr can be set afterwards and is met by the second
  // grant.
  ASSERT_FALSE(session.OnValidGrant(Context::Background()));
  f.verifyErr = Error::New("advanced full tunnel defaults are incomplete");
  EXPECT_EQ(session.OnValidGrant(Context::Background()).message(), "advanced full tunnel defaults are incomplete");
  // verifyErr is still set, yet the expected text is the context's own, so an ended context takes
  // precedence over a failed verification.
  Ctx ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  EXPECT_EQ(session.OnValidGrant(ended).message(), "context canceled");
  EXPECT_EQ(AdvancedFullTunnelSession::RouteLossStep().message(),
            "advanced full-tunnel route loss requires a new authorized session");
}

// Each failure is the name of the failed step, a colon and the op's own error, so the text shows
// both where and why preparation stopped.
TEST(AdvancedFullTunnelSession, PreparationFailures) {
  struct Case {
    std::string label;
    std::function<void(Fakes&)> setup;
    bool endSession;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"bypass routes", [](Fakes& f) { f.prepareErr = Error::New("invalid advanced full tunnel configuration"); },
       false, "prepare physical full-tunnel bypass routes: invalid advanced full tunnel configuration"},
      {"DNS proxy", [](Fakes& f) { f.dnsErr = Error::New("Windows split DNS requires a local proxy on port 53"); },
       false, "start required split DNS proxy: Windows split DNS requires a local proxy on port 53"},
      {"session ends during preparation", [](Fakes& f) { f.blockPrepare = true; }, true,
       "prepare physical full-tunnel bypass routes: context canceled"},
  };
  for (const Case& c : cases) {
    Fakes f;
    c.setup(f);
    AdvancedFullTunnelSession session(f.Ops(), Short());
    Ctx sessionDone = Context::WithCancel(Context::Background());
    std::thread ender;
    // Prepare blocks the test thread in this case, so another thread has to end the session. The
    // short sleep gives Prepare time to enter the blocked step first.
    if (c.endSession) {
      ender = std::thread([sessionDone] {
        std::this_thread::sleep_for(20ms);
        sessionDone->Cancel();
      });
    }
    EXPECT_EQ(session.Prepare(Context::Background(), sessionDone).message(), c.want) << c.label;
    // Destroying a joinable std::thread terminates the process. In the cases without an ender the
    // thread object is empty and must not be joined.
    if (ender.joinable()) ender.join();
    // The prefetch is cancelled even when the first step fails.
    EXPECT_EQ(f.prefetchCancels.load(), 1) << c.label;
  }
}

// The set-up ends while the DNS proxy starts (the teardown may already have stopped
// nothing): the preparation stops the proxy it started and fails with the set-up's end.
TEST(AdvancedFullTunnelSession, AProxyStartedAfterTheSetUpEndedIsStopped) {
  struct Case {
    std::string label;
    bool endSetup;    // the set-up is no longer current after the start
    bool endSession;  // the session ends during the start
    std::string want;
    int stops;
  };
  const std::vector<Case> cases = {
      {"set-up still current", false, false, "", 0},
      {"set-up overtaken", true, false, "network setup is no longer current", 1},
      {"session ended", false, true, "context canceled", 1},
  };
  for (const Case& c : cases) {
    Fakes f;
    // The ops below hold references to these locals, so they are declared ahead of the session and
    // outlive it.
    std::atomic<bool> setupOver{false};
    std::atomic<int> stops{0};
    Ctx sessionDone = Context::WithCancel(Context::Background());
    AdvancedFullTunnelOps ops = f.Ops();
    // The set-up or the session ends inside the start, which still reports success. Prepare is
    // thus left with a running proxy it has to stop, and the moment is fixed without a second
    // thread or a sleep.
    ops.startDnsProxy = [&](const Ctx&) {
      f.record.Add("dns");
      if (c.endSetup) setupOver = true;
      if (c.endSession) sessionDone->Cancel();
      return Error();
    };
    ops.stopDnsProxy = [&] {
      f.record.Add("dns stop");
      ++stops;
    };
    // Evaluated at each call: it reports no error until the DNS start has set the flag.
    ops.setupActive = [&] { return setupOver ? Error::New("network setup is no longer current") : Error(); };
    AdvancedFullTunnelSession session(std::move(ops), Short());
    // An empty Error has an empty message, so "" stands for a successful preparation.
    EXPECT_EQ(session.Prepare(Context::Background(), sessionDone).message(), c.want) << c.label;
    EXPECT_EQ(stops.load(), c.stops) << c.label;
    EXPECT_EQ(f.prefetchCancels.load(), 1) << c.label;
  }
}

}  // namespace
}  // namespace velora
