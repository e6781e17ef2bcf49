#include "ternwick/exit/session_handler.h"

#include <gtest/gtest.h>

#include <mutex>

#include "ternwick/exit/session_authority.h"

namespace velora::ternwick::exit {
namespace {

using namespace std::chrono_literals;

// A path that records what is dialled and refuses it.
class RecordingPath : public NetworkPath, public PathCapabilities {
 public:
  explicit RecordingPath(bool ipv6) : ipv6_(ipv6) {}
  Result<std::shared_ptr<packetgateway::NativeConn>> DialContext(const Ctx&, const std::string& network,
                                                                 const std::string& address) override {
    std::lock_guard<std::mutex> lock(mu);
    dials.emplace_back(network, address);
    return Error::New("connection refused");
  }
  Error Validate(const Ctx&) override { return Error(); }
  Error Close() override { return Error(); }
  bool SupportsIPv6() override { return ipv6_; }
  uint32_t PhysicalMTU() override { return 1500; }
  std::vector<packetgateway::Address> LocalAddresses() override { return {}; }
  std::vector<packetgateway::Prefix> LocalPrefixes() override { return {}; }

  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> dials;

 private:
  bool ipv6_;
};

SessionRequest Request(const std::shared_ptr<NetworkPath>& path, const std::string& host) {
  SessionRequest r;
  r.Network = path;
  r.Deadline = WallClock::now() + 5s;
  r.Account.LeaseID = "lease-1";
  r.Account.AccountID = "acct-1";
  r.Account.Username = "alice";
  r.Account.AssignedIP = "10.8.0.2";
  r.Account.ExpiresAt = WallClock::now() + 1h;
  control::Command& c = r.Command;
  c.Command = "SSTP_SESSION_OPEN";
  c.StreamType = "sstp";
  c.SessionID = "sess-1";
  c.LeaseID = "lease-1";
  c.AccountID = "acct-1";
  c.Username = "alice";
  c.AssignedIP = "10.8.0.2";
  c.GatewayID = "gw-1";
  c.DeviceID = "dev-1";
  c.ExpiresInMS = 5000;
  c.OneTimeToken = "ott-1";
  c.DataHost = host;
  c.DataPort = 443;
  c.PublicCertificateSHA256 = std::string(64, 'a');
  return r;
}

TEST(ExitSessionHandler, DialsTheRelayByItsKindOfHost) {
  struct Case {
    std::string host;
    bool ipv6Path;
    std::string network, address;
  } cases[] = {
      {"2001:db8::1", false, "tcp6", "[2001:db8::1]:443"},
      {"192.0.2.7", true, "tcp4", "192.0.2.7:443"},
      {"relay.example", true, "tcp", "relay.example:443"},
      {"relay.example", false, "tcp4", "relay.example:443"},
  };
  auto handler = NewSSTPSessionHandler({});
  for (const Case& c : cases) {
    auto path = std::make_shared<RecordingPath>(c.ipv6Path);
    SessionResult r = handler->RunSession(Context::Background(), Request(path, c.host));
    EXPECT_EQ(r.Stage, "data_tcp") << c.host;
    EXPECT_EQ(r.Code, "backend_unavailable") << c.host;
    ASSERT_EQ(path->dials.size(), 1u) << c.host;
    EXPECT_EQ(path->dials[0].first, c.network) << c.host;
    EXPECT_EQ(path->dials[0].second, c.address) << c.host;
  }
}

TEST(ExitSessionHandler, RefusesBeforeDiallingWhatCannotBeServed) {
  auto path = std::make_shared<RecordingPath>(true);
  struct Case {
    const char* name;
    SessionOptions options;
    std::function<void(SessionRequest&)> change;
    std::string code;
  } cases[] = {
      {"no deadline", {}, [](SessionRequest& r) { r.Deadline = WallTime{}; }, "protocol_rejected"},
      {"past deadline", {}, [](SessionRequest& r) { r.Deadline = WallClock::now() - 1s; }, "protocol_rejected"},
      {"both profiles", [] {
         SessionOptions o;
         o.ResourceProfile = 1;
         o.TCPSendProfile = 1;
         return o;
       }(), [](SessionRequest&) {}, "invalid_options"},
      {"small native buffer", [] {
         SessionOptions o;
         o.ResourceProfile = 1;
         o.NativeTCPReceiveBufferBytes = 65535;
         return o;
       }(), [](SessionRequest&) {}, "invalid_options"},
      {"other account", {}, [](SessionRequest& r) { r.Account.Username = "bob"; }, "protocol_rejected"},
      {"lease over", {}, [](SessionRequest& r) { r.Account.ExpiresAt = WallClock::now() - 1s; }, "protocol_rejected"},
  };
  for (const Case& c : cases) {
    SessionRequest request = Request(path, "relay.example");
    c.change(request);
    SessionResult r = NewSSTPSessionHandler(c.options)->RunSession(Context::Background(), request);
    EXPECT_EQ(r.Stage, "data_tcp") << c.name;
    EXPECT_EQ(r.Code, c.code) << c.name;
    EXPECT_FALSE(r.Authenticated);
    EXPECT_EQ(r.BytesIn + r.BytesOut + r.PacketsIn + r.PacketsOut, 0);
  }
  EXPECT_TRUE(path->dials.empty());
}

TEST(ExitSessionHandler, TheAuthorityDecidesTheLeaseDeadline) {
  auto path = std::make_shared<RecordingPath>(true);
  SessionRequest request = Request(path, "relay.example");
  request.Authority = SessionAuthority::New(Context::Background(), WallClock::now() + 1h);
  request.Account.ExpiresAt = WallClock::now() - 1s;  // the authority's expiry counts
  SessionResult r = NewSSTPSessionHandler({})->RunSession(Context::Background(), request);
  EXPECT_EQ(r.Code, "backend_unavailable");
  request.Authority->Stop();
}

}  // namespace
}  // namespace velora::ternwick::exit
