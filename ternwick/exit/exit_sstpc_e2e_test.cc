// Linux's own SSTP client (Debian's sstpc) as the remote client of a network exit, in
// the exit lab's four namespaces: it reaches the relay double, the exit dials the relay,
// switches sstpc's HTTP request and answers its Call-Connect-Request. sstpc then starts
// pppd, which stops at once on a kernel without a PPP driver, so the session ends
// before authentication; the exit must end it cleanly and report it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ternwick/exit/exit_lab_test_util.h"
#include "testsupport/sstpc.h"

namespace velora::ternwick::exit {
namespace {

using namespace std::chrono_literals;
using cli::testing::Process;
using cli::testing::ProcessOptions;

using testsupport::FindSstpc;

TEST(ExitSstpcLab, SstpcIsServedThroughTheRelayUntilItsPppdStops) {
  const char* sstpc = FindSstpc();
  if (!sstpc) GTEST_SKIP() << "sstpc (package sstp-client) is not installed";
  if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2";
  ExitLab lab;
  Error err = lab.Start();
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(lab.WaitUpdate([](const Update& u) { return u.State == "ready"; }, 20s));

  // sstpc now and then quits right after its HTTP request, before the exit's reply
  // reaches it: a few attempts, each a session of its own that the exit reports.
  std::string log;
  bool acked = false;
  int sessions = 0;
  for (int attempt = 0; attempt < 15 && !acked; ++attempt) {
    ProcessOptions po;
    po.argv = {"ip",       "netns",       "exec",    lab.client().name(),
               sstpc,      "--log-stderr", "--log-level", "4",
               "--ca-cert", lab.dir() / "client-side.pem",
               "--user",   "alice",       "--password", kLabPassword,
               std::string("https://") + kLabRelayClientSide + ":" + std::to_string(lab.relay().client_port())};
    po.cwd = lab.dir().path();
    Process client(po);
    const std::optional<int> status = client.Wait(60s);
    log = client.Out() + client.Err();
    if (lab.relay().status().spliced > sessions) {
      // The exit ran a session for this attempt: it reports it.
      sessions = lab.relay().status().spliced;
      ASSERT_TRUE(lab.WaitReports(static_cast<size_t>(sessions), 20s)) << log;
    }
    acked = log.find("CONNECT ACK") != std::string::npos;
    EXPECT_TRUE(status.has_value()) << "sstpc did not end by itself:\n" << log;
  }
  ASSERT_TRUE(acked) << "sstpc never got the exit's Call-Connect-Ack:\n" << log;

  // The last session: sstpc got its Call-Connect-Ack from the exit, pppd never
  // authenticated, and sstpc closed the stream before forwarding began, which the exit
  // reports as a session refused, unauthenticated.
  const auto reports = lab.control().reports();
  ASSERT_FALSE(reports.empty());
  const auto report = nlohmann::json::parse(reports.back(), nullptr, false);
  ASSERT_TRUE(report.is_object()) << reports.back();
  EXPECT_FALSE(report.value("authenticated", true)) << reports.back();
  EXPECT_EQ(report.value("reason", std::string()), "protocol_rejected") << reports.back();
  EXPECT_EQ(report.value("username", std::string()), "alice") << reports.back();
  std::cout << "[ note ] the exit's report of sstpc's session: " << reports.back() << "\n";
  if (log.find("PPPd terminated") != std::string::npos) {
    std::cout << "[ note ] sstpc started pppd after the exit's Call-Connect-Ack; pppd stopped at once "
                 "(no PPP driver in this kernel), so the session ends before authentication.\n";
  }
  EXPECT_TRUE(lab.control().violations().empty()) << lab.control().violations()[0];
}

}  // namespace
}  // namespace velora::ternwick::exit
