// Sessions that fail authentication leave nothing behind in the exit. The exit runs alone
// in a child process inside the lab's exit namespace, so the heap it reports is its own;
// the remote client is this program's SSTP client with its PPP (as `corvel connect` runs
// them, without an adapter), presenting a wrong password through the relay double: TLS,
// the SSTP call and LCP succeed, MS-CHAPv2 fails.
#include <gtest/gtest.h>

#include <cstdio>

#include "desktop/tunnel/session/ppp_bridge.h"
#include "desktop/tunnel/sstp_client.h"
#include "desktop/tunnel/tunnel_test_util.h"
#include "ternwick/exit/exit_lab_test_util.h"
#include "testsupport/scoped_env.h"

namespace velora::ternwick::exit {
namespace {

using namespace std::chrono_literals;

// The session IDs one control generation remembers; the next command ends it and a new
// generation starts with none.
constexpr int kGenerationSessions = 512;

class ExitProcessLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2";
    lab_.exitInChildProcess = true;
    // The heap is read while the exit idles in a held poll with no other control
    // connection open: idle polls are held as a real service holds them, heartbeats come
    // at the engine's own 20 s, and no connection is kept idle. The fast tick takes the
    // next command soon after a session ends.
    lab_.pace = ExitLab::Pace::Production;
    lab_.tick = 5ms;
    lab_.closeControlConnections = true;
    Error err = lab_.Start();
    ASSERT_FALSE(err) << err.message();
    ASSERT_TRUE(lab_.WaitUpdate([](const Update& u) { return u.State == "ready"; }, 20s));
  }

  // One remote client with a wrong password, from the client namespace's thread: a fresh
  // client per attempt, as a user trying again would start one. The client's error.
  Error WrongPasswordSession() {
    TunnelConfig config;
    config.server_host = kLabRelayClientSide;
    config.server_port = lab_.relay().client_port();
    config.ca_cert_file = lab_.dir() / "client-side.pem";
    config.username = "alice";
    config.password = "not-the-password";
    config.timeout = 10;
    config.fallback_resolvers = {};
    config.max_reconnect_tries = 1;
    SstpClientOptions options;
    options.hooks = TunnelHooks::Inert();
    options.hooks.network = std::make_shared<tunneltest::FakeNetwork>();
    options.log_sink = [](TunnelLogLevel, std::string_view, const std::string&) {};
    PppBridgeOptions bridge;
    bridge.settings = PPPSettings{config.username, config.password, 10s};
    bridge.log = std::make_shared<TunnelLog>();
    options.ppp_factory = NewPppBridgeFactory(bridge);
    auto client = SstpClient::NewSstpClientFromConfig(config, std::move(options));
    client->setShouldExit(true);
    Error err = client->connectAndAwaitNetwork(Context::Background());
    (void)client->Disconnect();
    return err;
  }

  // `n` more wrong-password sessions, each over (reported by the exit) before the next;
  // a generation that has seen its full count of session IDs is ended on the way.
  void FailSessions(int n) {
    ASSERT_FALSE(lab_.client().RunInside([&] {
      for (int i = 0; i < n; ++i) {
        if (sessions_ > 0 && sessions_ % kGenerationSessions == 0) {
          EndGeneration();
          if (HasFatalFailure()) return;
        }
        // The client sees the CHAP Failure or, when the exit's close overtakes it, the end
        // of the stream; the exit's report tells which ending it was.
        ASSERT_TRUE(WrongPasswordSession()) << "session " << sessions_ + 1 << " connected";
        ASSERT_TRUE(lab_.WaitSessionReport(++sessions_, 10s)) << "no report of session " << sessions_;
      }
    }));
  }

  // One command past the generation's count ends it; the exit registers anew.
  void EndGeneration() {
    ++generations_;
    lab_.QueueSessionCommand("one-too-many-" + std::to_string(generations_));
    ASSERT_TRUE(lab_.WaitRegistrations(generations_ + 1, 30s)) << "no generation after " << sessions_ << " sessions";
  }

  // The exit's heap while it idles: its poll held for want of a command, and three
  // readings in a row alike (the held poll's first read may still be getting its buffer).
  size_t ExitHeap() {
    EXPECT_TRUE(lab_.control().WaitHeldPoll(10s));
    size_t last = 0;
    int alike = 0;
    for (int i = 0; i < 100 && alike < 3; ++i) {
      Result<size_t> heap = lab_.ExitHeapInUse();
      if (!heap.ok()) {
        ADD_FAILURE() << heap.error().message();
        return 0;
      }
      alike = *heap == last ? alike + 1 : 1;
      last = *heap;
    }
    EXPECT_EQ(alike, 3) << "the exit's heap never settled";
    return last;
  }

  // The client trusts only its configured CA (the relay's certificate): no system store is
  // parsed again for every attempt. Set before any thread of the lab runs.
  testsupport::ScopedEnv rootsFile_{"SSL_CERT_FILE", "/dev/null"};
  testsupport::ScopedEnv rootsDir_{"SSL_CERT_DIR", "/nonexistent"};
  ExitLab lab_;
  int sessions_ = 0;
  int generations_ = 0;
};

TEST_F(ExitProcessLab, WrongPasswordSessionsLeaveTheExitsHeapFlat) {
  constexpr int kWarmUp = 100;  // the exit's caches and pools reach their working size
  FailSessions(kWarmUp);
  if (HasFatalFailure()) return;
  const size_t before = ExitHeap();
  // Two whole generations later the new one has seen as many session IDs as the first had
  // at `before`, so what a generation remembers by design is the same at both readings.
  constexpr int kSessions = 2 * kGenerationSessions;
  FailSessions(kSessions);
  if (HasFatalFailure()) return;
  const size_t after = ExitHeap();
  const long long grown = static_cast<long long>(after) - static_cast<long long>(before);
  std::printf("exit heap in use: %zu bytes after %d sessions, %zu after %d more (%lld bytes per session)\n", before,
              kWarmUp, after, kSessions, grown / kSessions);
  // A session's smallest records (its request, a report body, its PPP session, a session
  // ID kept past its generation) take 64 bytes or more each, so keeping any one of them
  // per session would show; what is bounded (the worker pool settling at its peak
  // concurrency) stays a few tens of KB below the bound.
  EXPECT_LT(grown, kSessions * 64) << grown << " bytes more";
  EXPECT_EQ(generations_, 2);
  const std::vector<std::string> reports = lab_.control().reports();
  ASSERT_EQ(reports.size(), static_cast<size_t>(sessions_));
  for (const std::string& report : reports) {
    ASSERT_NE(report.find(R"("reason":"authentication_failed")"), std::string::npos) << report;
  }
  lab_.StopExit();
  EXPECT_EQ(lab_.ExitProcessEnd(), "");
}

}  // namespace
}  // namespace velora::ternwick::exit
