/*
 * Runs real sessions over fake network paths that log each dial and then fail it, so no test here
 * needs a network. A relay that is refused by address and one that fails to connect both end as
 * "backend_unavailable", so the dial log is what tells them apart. Bad options and bad requests
 * end with codes of their own, and must leave the log empty. Each test builds a valid request,
 * changes at most a few fields, runs it to the end and then reads the result and the log.
 */
#include "ternwick/exit/session_handler.h"

#include <gtest/gtest.h>

#include <mutex>

#include "ternwick/exit/session_authority.h"
#include "ternwick/exit/session_request_test_util.h"

namespace velora::ternwick::exit {
namespace {

using namespace std::chrono_literals;

// A path that records what is dialled and refuses it. A name stands for 93.184.216.34.
class RecordingPath : public NetworkPath, public PathCapabilities, public AdmittingDialer {
 public:
  explicit RecordingPath(bool ipv6) : ipv6_(ipv6) {}
  Result<std::shared_ptr<packetgateway::NativeConn>> DialContext(const Ctx&, const std::string& network,
                                                                 const std::string& address) override {
    // The tests read the log without this lock, which is sound because they do so after RunSession
    // has returned and its threads are joined.
    std::lock_guard<std::mutex> lock(mu);
    dials.emplace_back(network, address);
    return Error::New("connection refused");
  }
  // Asks the admit callback before anything is logged, so an empty log means the address was
  // turned down. What gets logged is the address as the handler passed it, not the resolved one,
  // which lets tests compare host names.
  Result<std::shared_ptr<packetgateway::NativeConn>> DialAdmitted(
      const Ctx& ctx, const std::string& network, const std::string& address,
      const std::function<bool(const packetgateway::Address&)>& admit) override {
    // Cutting at the last colon keeps IPv6 literals whole: "[2606:2800:220:1::1]:443" gives
    // "[2606:2800:220:1::1]", and the next step strips the brackets so that it parses.
    std::string host = address.substr(0, address.rfind(':'));
    if (!host.empty() && host.front() == '[') host = host.substr(1, host.size() - 2);
    packetgateway::Address resolved = packetgateway::Address::Parse(host);
    // A zero length marks text that did not parse as an address, which here means a host name.
    if (resolved.len == 0) resolved = packetgateway::Address::Parse("93.184.216.34");
    if (!admit(resolved)) return Error::New("not admitted");
    return DialContext(ctx, network, address);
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

TEST(ExitSessionHandler, DialsTheRelayByItsKindOfHost) {
  // The path's IPv6 support matters for names only: "relay.example" goes out as "tcp" with it and
  // "tcp4" without. A literal follows its own family, so the first row expects "tcp6" even on a
  // path that reports no IPv6.
  struct Case {
    std::string host;
    bool ipv6Path;
    std::string network, address;
  } cases[] = {
      {"2606:2800:220:1::1", false, "tcp6", "[2606:2800:220:1::1]:443"},
      {"93.184.216.34", true, "tcp4", "93.184.216.34:443"},
      {"relay.example", true, "tcp", "relay.example:443"},
      {"relay.example", false, "tcp4", "relay.example:443"},
  };
  auto handler = NewSSTPSessionHandler({});
  for (const Case& c : cases) {
    auto path = std::make_shared<RecordingPath>(c.ipv6Path);
    SessionResult r = handler->RunSession(Context::Background(), RelaySessionRequest(path, c.host));
    EXPECT_EQ(r.Stage, "data_tcp") << c.host;
    EXPECT_EQ(r.Code, "backend_unavailable") << c.host;
    // Stops the test here on a wrong count, since the checks below index the first entry.
    ASSERT_EQ(path->dials.size(), 1u) << c.host;
    EXPECT_EQ(path->dials[0].first, c.network) << c.host;
    EXPECT_EQ(path->dials[0].second, c.address) << c.host;
  }
}

TEST(ExitSessionHandler, RelaysOutsideThePublicInternetAreNeverDialled) {
  // Loopback, private, link-local, shared, unique local, unspecified and multicast addresses, plus
  // IPv4 loopback in its IPv6-mapped form, which must not pass as an ordinary IPv6 address.
  const char* refused[] = {"127.0.0.1", "192.168.1.1", "169.254.169.254", "::1", "10.0.0.1", "100.64.0.1",
                           "::ffff:127.0.0.1", "fe80::1", "fd00::1", "0.0.0.0", "224.0.0.1"};
  auto handler = NewSSTPSessionHandler({});
  for (const char* host : refused) {
    auto path = std::make_shared<RecordingPath>(true);
    SessionResult r = handler->RunSession(Context::Background(), RelaySessionRequest(path, host));
    EXPECT_EQ(r.Code, "backend_unavailable") << host;  // as for a relay that does not answer
    EXPECT_TRUE(path->dials.empty()) << host;
  }
  // The exit's own networks are refused too, and a range named in the options is not.
  struct LocalPath : RecordingPath {
    LocalPath() : RecordingPath(true) {}
    std::vector<packetgateway::Prefix> LocalPrefixes() override { return {packetgateway::Prefix::Parse("93.184.216.0/24")}; }
  };
  auto local = std::make_shared<LocalPath>();
  EXPECT_EQ(handler->RunSession(Context::Background(), RelaySessionRequest(local, "relay.example")).Code,
            "backend_unavailable");
  EXPECT_TRUE(local->dials.empty());
  SessionOptions lab;
  lab.RelayPrefixes = {packetgateway::Prefix::Parse("10.82.0.0/24")};
  auto path = std::make_shared<RecordingPath>(true);
  (void)NewSSTPSessionHandler(lab)->RunSession(Context::Background(), RelaySessionRequest(path, "10.82.0.1"));
  EXPECT_EQ(path->dials.size(), 1u);
}

// A path that cannot check what a name resolves to dials literals only.
TEST(ExitSessionHandler, APathWithoutAddressChecksDialsOnlyPublicLiterals) {
  // Implements neither PathCapabilities nor AdmittingDialer, so the handler has no callback
  // through which to judge a resolved name.
  struct PlainPath : NetworkPath {
    std::vector<std::string> dials;
    Result<std::shared_ptr<packetgateway::NativeConn>> DialContext(const Ctx&, const std::string&,
                                                                   const std::string& address) override {
      dials.push_back(address);
      return Error::New("connection refused");
    }
    Error Validate(const Ctx&) override { return Error(); }
    Error Close() override { return Error(); }
  };
  auto handler = NewSSTPSessionHandler({});
  for (const char* host : {"relay.example", "127.0.0.1", "93.184.216.34"}) {
    auto path = std::make_shared<PlainPath>();
    EXPECT_EQ(handler->RunSession(Context::Background(), RelaySessionRequest(path, host)).Code, "backend_unavailable");
    EXPECT_EQ(path->dials.size(), std::string(host) == "93.184.216.34" ? 1u : 0u) << host;
  }
}

TEST(ExitSessionHandler, RefusesBeforeDiallingWhatCannotBeServed) {
  // Shared by all the rows, so the single check after the loop covers every one of them.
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
    SessionRequest request = RelaySessionRequest(path, "relay.example");
    c.change(request);
    SessionResult r = NewSSTPSessionHandler(c.options)->RunSession(Context::Background(), request);
    // Refusals made before any dial are still reported under the dialling stage.
    EXPECT_EQ(r.Stage, "data_tcp") << c.name;
    EXPECT_EQ(r.Code, c.code) << c.name;
    EXPECT_FALSE(r.Authenticated);
    EXPECT_EQ(r.BytesIn + r.BytesOut + r.PacketsIn + r.PacketsOut, 0);
  }
  EXPECT_TRUE(path->dials.empty());
}

TEST(ExitSessionHandler, TheAuthorityDecidesTheLeaseDeadline) {
  auto path = std::make_shared<RecordingPath>(true);
  SessionRequest request = RelaySessionRequest(path, "relay.example");
  request.Authority = SessionAuthority::New(Context::Background(), WallClock::now() + 1h);
  // The same expiry is rejected in the "lease over" row above, where the request has no authority.
  // Here the session gets as far as the failing dial, hence "backend_unavailable" and not
  // "protocol_rejected".
  request.Account.ExpiresAt = WallClock::now() - 1s;  // the authority's expiry counts
  SessionResult r = NewSSTPSessionHandler({})->RunSession(Context::Background(), request);
  EXPECT_EQ(r.Code, "backend_unavailable");
  request.Authority->Stop();
}

}  // namespace
}  // namespace velora::ternwick::exit
