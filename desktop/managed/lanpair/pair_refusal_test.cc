// The refusal log: the reason of each kind of failure, the line in the device's
// language, and the bound on how many lines a peer that retries in a loop can cause.
#include "desktop/managed/lanpair/pair_refusal.h"

#include <gtest/gtest.h>

#include <vector>

#include "desktop/managed/lanpair/paired_gateway.h"
#include "desktop/managed/lanpair/route_leases.h"
#include "internal/lanpair/paired_tls.h"
#include "internal/lanpair/protocol.h"
#include "internal/netio/io_errors.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

TEST(LANPairRefusal, EachFailureHasItsReason) {
  struct Case {
    Error err;
    LANPairRefusal dial;     // as the gateway's dial failure
    LANPairRefusal visitor;  // as the visitor's failure after the gateway accepted the connection
  };
  const Error wrapped = Errorf("open: %w", kErrLANRouteApprovalExpired);
  const std::vector<Case> cases = {
      {kErrLANTargetNotGranted, LANPairRefusal::kTargetNotGranted, LANPairRefusal::kHandshakeFailed},
      {kErrLANRouteNotApproved, LANPairRefusal::kNoApproval, LANPairRefusal::kHandshakeFailed},
      {wrapped, LANPairRefusal::kApprovalExpired, LANPairRefusal::kHandshakeFailed},
      {kErrLANRouteChanged, LANPairRefusal::kRouteChanged, LANPairRefusal::kHandshakeFailed},
      {kErrConnRefused, LANPairRefusal::kLANUnreachable, LANPairRefusal::kHandshakeFailed},
      {lanpair::kErrTargetRefused, LANPairRefusal::kLANUnreachable, LANPairRefusal::kGatewayRefused},
      {lanpair::kErrPeerNotAuthorized, LANPairRefusal::kLANUnreachable, LANPairRefusal::kGatewayNotAuthorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.message());
    EXPECT_EQ(LANPairDialRefusal(c.err), c.dial);
    EXPECT_EQ(LANPairVisitorRefusal(c.err, true), c.visitor);
    EXPECT_EQ(LANPairVisitorRefusal(c.err, false), LANPairRefusal::kGatewayUnreachable);
  }
  EXPECT_EQ(LANPairHandshakeRefusal(lanpair::kErrPeerNotAuthorized, true), LANPairRefusal::kVisitorNotAuthorized);
  EXPECT_EQ(LANPairHandshakeRefusal(kErrEOF, true), LANPairRefusal::kHandshakeFailed);
}

struct Lines {
  std::vector<std::pair<TunnelLogLevel, std::string>> lines;
  std::shared_ptr<const TunnelLog> Log(TunnelLog::Translate translate = {}) {
    return std::make_shared<const TunnelLog>(
        [this](TunnelLogLevel level, std::string_view, const std::string& line) { lines.emplace_back(level, line); },
        TunnelLogLevel::kInfo, std::move(translate));
  }
};

TEST(LANPairRefusalLog, WritesWhoAndWhyAtInfoInTheDevicesLanguage) {
  Lines out;
  // A translation that marks every text it gives, as a table of another language would.
  LANPairRefusalLog log(out.Log([](std::string_view key) { return "<" + std::string(TunnelEnglishText(key)) + ">"; }));
  log.GatewayRefused("10.8.0.1:40000", "", LANPairRefusal::kSourceNotAllowed);
  log.GatewayRefused("[fd00::1]:40001", "192.168.50.10:8080", LANPairRefusal::kApprovalExpired);
  log.VisitorRefused("10.8.0.2:5000", "192.168.50.10:8080", LANPairRefusal::kGatewayRefused);
  ASSERT_EQ(out.lines.size(), 3u);
  for (const auto& [level, line] : out.lines) EXPECT_EQ(level, TunnelLogLevel::kInfo);
  EXPECT_EQ(out.lines[0].second, "<LAN pairing: refused the visitor at 10.8.0.1:40000: <the address is not an allowed source>>");
  EXPECT_EQ(out.lines[1].second,
            "<LAN pairing: refused the visitor at [fd00::1]:40001 for 192.168.50.10:8080: <the LAN route's approval "
            "has expired>>");
  EXPECT_NE(out.lines[2].second.find("10.8.0.2:5000"), std::string::npos);
  EXPECT_NE(out.lines[2].second.find("<the gateway refused the service"), std::string::npos);
}

TEST(LANPairRefusalLog, APeerRetryingInALoopCannotFloodTheLog) {
  Lines out;
  Clock::time_point now{};
  LANPairRefusalLog log(out.Log(), [&now] { return now; });
  for (int i = 0; i < kLANPairRefusalBurst + 5; ++i) log.GatewayRefused("10.8.0.1:1", "", LANPairRefusal::kHandshakeFailed);
  EXPECT_EQ(out.lines.size(), static_cast<size_t>(kLANPairRefusalBurst));
  // Still inside the window: nothing more.
  now += kLANPairRefusalWindow - std::chrono::seconds(1);
  log.GatewayRefused("10.8.0.1:1", "", LANPairRefusal::kHandshakeFailed);
  EXPECT_EQ(out.lines.size(), static_cast<size_t>(kLANPairRefusalBurst));
  // The next window says how many were left out, then writes again.
  now += std::chrono::seconds(1);
  log.GatewayRefused("10.8.0.1:2", "", LANPairRefusal::kHandshakeFailed);
  ASSERT_EQ(out.lines.size(), static_cast<size_t>(kLANPairRefusalBurst) + 2);
  EXPECT_EQ(out.lines[kLANPairRefusalBurst].second, "LAN pairing: 6 more refusals were not logged");
  EXPECT_NE(out.lines.back().second.find("10.8.0.1:2"), std::string::npos);
}

TEST(LANPairRefusalLog, WithoutALogNothingHappens) {
  LANPairRefusalLog log(nullptr);
  log.VisitorRefused("10.8.0.2:5000", "192.168.50.10:8080", LANPairRefusal::kGatewayUnreachable);
}

}  // namespace
}  // namespace velora
