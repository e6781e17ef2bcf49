/*
 * Drives the account client against a local HTTPS double, with a dial function that connects to
 * loopback and counts its calls. The handlers return whatever a test has placed in a captured
 * variable, so one service can give different replies in turn, and the recorded requests are then
 * compared with the exact headers and body expected. Certificates come from the fixture's test
 * PKI, whose root file is handed to the client. The last two tests need no server and cover
 * origins, identifiers and control URLs.
 */
#include "ternwick/accountapi/account_api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include "internal/netio/socket_ops.h"
#include "ternwick/accountapi/exit_identifiers.h"
#include "ternwick/exitcodes/public_codes.h"
#include "testsupport/https_service_double.h"

namespace velora::ternwick::accountapi {
namespace {

using testsupport::HttpsReply;
using testsupport::HttpsRequest;
using testsupport::HttpsServiceDouble;

// The account service's envelope: {"code":0,"data":<data>} with status 200.
HttpsReply Data(const std::string& dataJson) { return HttpsReply::Json(200, "{\"code\":0,\"data\":" + dataJson + "}"); }

// Dials 127.0.0.1 at the port of the address, counting the dials.
SocketDial loopbackDial(std::atomic<int>& dials) {
  // The counter is captured by reference and must outlive the returned function. It goes up before
  // anything can fail, so it counts attempts, not connections.
  return [&dials](const Ctx& ctx, const std::string& address) -> Result<int> {
    ++dials;
    // Taken after the last colon, so the colons of an IPv6 address do not disturb it. The host
    // part is ignored.
    const uint16_t port = static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
    auto fd = NewSocket(AF_INET, SOCK_STREAM);
    if (!fd.ok()) return fd.error();
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The caller owns the socket only once it is returned, so a failed connect has to close it
    // here.
    if (Error err = ConnectSocket(ctx, *fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa,
                                  Clock::now() + std::chrono::seconds(5))) {
      CloseSocket(*fd);
      return err;
    }
    return *fd;
  };
}

// The defaults describe a config that controlURL accepts. The mixed-case host shows that origins
// are lower-cased, and the extra "unknown" key that the decoder ignores fields it does not know.
std::string deviceConfigJSON(const std::string& device, const std::string& host = "Control.Example",
                             int port = 443, bool tls = true, const std::string& expires = "2099-01-01T00:00:00Z") {
  nlohmann::json j;
  j["device_id"] = device;
  j["sstp_middle_host"] = host;
  j["sstp_middle_port"] = port;
  j["sstp_middle_tls"] = tls;
  j["sstp_device_token"] = "sstp-token";
  j["tunnel_token"] = "refresh-token";
  j["expires_at"] = expires;
  j["unknown"] = 1;
  return j.dump();
}

// The 18-character prefix and 64 digits make the 82 characters that registerDevice requires.
const std::string kHardware = "windows-hw-sha256-" + std::string(64, 'b');

// Googletest builds a new fixture for each test, so the dial count starts at zero every time.
class AccountAPITest : public ::testing::Test {
 protected:
  tunneltest::TestPki pki_;
  std::atomic<int> dials_{0};
  Ctx ctx_ = Context::Background();
};

TEST_F(AccountAPITest, ExchangeOutcomesTable) {
  HttpsReply reply;
  HttpsServiceDouble service(pki_);
  // The handler returns `reply` as it stands when the request arrives, so assigning to it below
  // changes the next answer without a new service.
  service.Handle("POST", "/api/login", [&](const HttpsRequest&) { return reply; });
  networkExitAPI api(service.base_url(), pki_.ca_file());
  const NetworkExitLoginRequest req{service.base_url(), "alice", "secret", "box"};
  HttpsReply redirect{302, "", {{"Location", "https://elsewhere/"}}};
  // The rows cover the three places a reply can fail: the status, the envelope, and login's own
  // check of the decoded fields. In the oversized row the envelope adds 20 bytes to 524,288
  // characters, which takes the body just past the limit.
  struct row {
    const char* name;
    HttpsReply reply;
    Error want;
  } rows[] = {
      {"302", redirect, exitcodes::kProtocolRejected},
      {"401", HttpsReply::Json(401, "{}"), exitcodes::kIdentityRequired},
      {"403", HttpsReply::Json(403, "{}"), exitcodes::kAuthorizationRevoked},
      {"409", HttpsReply::Json(409, "{}"), exitcodes::kIdentityConflict},
      {"429", HttpsReply::Json(429, "{}"), exitcodes::kBackendUnavailable},
      {"503", HttpsReply::Json(503, "{}"), exitcodes::kBackendUnavailable},
      {"data null", HttpsReply::Json(200, "{\"code\":0,\"data\":null}"), exitcodes::kProtocolRejected},
      {"code 1011", HttpsReply::Json(200, "{\"code\":1011}"), exitcodes::kIdentityExpired},
      {"code 7", HttpsReply::Json(200, "{\"code\":7}"), exitcodes::kIdentityRequired},
      {"no code", HttpsReply::Json(200, "{\"data\":{}}"), exitcodes::kProtocolRejected},
      {"not JSON", HttpsReply::Json(200, "<html>"), exitcodes::kProtocolRejected},
      {"body over 512 KiB", HttpsReply::Json(200, "{\"code\":0,\"data\":\"" + std::string(524288, 'x') + "\"}"),
       exitcodes::kProtocolRejected},
      {"owner with a space", Data("{\"uid\":\"a b\",\"token\":\"t\"}"), exitcodes::kProtocolRejected},
  };
  for (const row& r : rows) {
    reply = r.reply;
    auto got = api.login(ctx_, loopbackDial(dials_), req);
    ASSERT_FALSE(got.ok()) << r.name;
    EXPECT_TRUE(got.error().Is(r.want)) << r.name << ": " << got.error().message();
  }
  // The same client now succeeds after all the failures, so none of them left anything behind. The
  // "extra" field is ignored.
  reply = Data("{\"uid\":\"owner-1\",\"token\":\"login-token\",\"extra\":true}");
  auto ok = api.login(ctx_, loopbackDial(dials_), req);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->Owner, "owner-1");
  EXPECT_EQ(ok->Token, "login-token");
  const HttpsRequest last = service.requests().back();
  EXPECT_EQ(last.method, "POST");
  // Compared as exact text, which also fixes the order of the keys.
  EXPECT_EQ(last.body, "{\"password\":\"secret\",\"platform\":\"windows_corvel\",\"username\":\"alice\"}");
  EXPECT_EQ(last.headers.at("content-type"), "application/json");
  EXPECT_EQ(last.headers.at("accept"), "application/json");
  // Login has no token yet, so the header must be absent, not empty.
  EXPECT_EQ(last.headers.count("token"), 0u);
}

TEST_F(AccountAPITest, RefusalsBeforeAnyConnection) {
  // Nothing needs to listen at this address, because each call below has to fail before it dials;
  // the count at the end proves that.
  networkExitAPI api("https://127.0.0.1:1", pki_.ca_file());
  nlohmann::json data;
  EXPECT_TRUE(api.request(ctx_, loopbackDial(dials_), "POST", "/x", std::string(1025, 't'), "", nullptr, data)
                  .Is(exitcodes::kCredentialUnavailable));
  // One character over the 128 allowed for an account.
  EXPECT_TRUE(api.login(ctx_, loopbackDial(dials_), {"", std::string(129, 'a'), "pw", "box"})
                  .error()
                  .Is(exitcodes::kInvalidOptions));
  EXPECT_TRUE(api.login(ctx_, loopbackDial(dials_), {"", "alice", "", "box"}).error().Is(exitcodes::kInvalidOptions));
  // Dropping the first character breaks both the length, now 81, and the prefix.
  EXPECT_TRUE(api.registerDevice(ctx_, loopbackDial(dials_), "box", "tok", kHardware.substr(1))
                  .error()
                  .Is(exitcodes::kInvalidOptions));
  EXPECT_TRUE(api.refresh(ctx_, loopbackDial(dials_), "bad id", "tok").error().Is(exitcodes::kIdentityRequired));
  // The string alone is exactly 16,384 characters, but the quotes added when it is written as JSON
  // make 16,386 and push it over the limit.
  nlohmann::ordered_json big = std::string(16384, 'x');
  EXPECT_TRUE(api.request(ctx_, loopbackDial(dials_), "POST", "/x", "", "", &big, data).Is(exitcodes::kInvalidOptions));
  EXPECT_EQ(dials_.load(), 0);
}

TEST_F(AccountAPITest, RegisterAndRefresh) {
  // The refresh handler reads this through a reference, so changing it later makes the service
  // answer for another device.
  std::string refreshDevice = "dev-1";
  HttpsServiceDouble service(pki_);
  service.Handle("POST", "/api/user/devices/register", [](const HttpsRequest&) { return Data(deviceConfigJSON("dev-1")); });
  service.Handle("GET", "/api/device/devices/dev-1/config",
                 [&](const HttpsRequest&) { return Data(deviceConfigJSON(refreshDevice)); });
  networkExitAPI api(service.base_url(), pki_.ca_file());
  auto reg = api.registerDevice(ctx_, loopbackDial(dials_), "box", "login-token", kHardware);
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  // The host comes back in lower case and port 443 is left out, as in every canonical origin.
  EXPECT_EQ(*reg->controlURL(timeNow()), "https://control.example");
  HttpsRequest r = service.requests().back();
  EXPECT_EQ(r.headers.at("token"), "login-token");
  EXPECT_EQ(r.headers.at("x-register-source"), "windows_corvel");
  EXPECT_EQ(r.body, "{\"device_fingerprint\":\"kestrune-corvel/1.2.31\",\"hardware_id\":\"" + kHardware +
                        "\",\"install_id\":\"corvel-" + std::string(64, 'b') +
                        "\",\"model\":\"box\",\"name\":\"box\",\"platform\":\"windows\",\"relay_id\":\"" + kRelayID +
                        "\"}");

  auto fresh = api.refresh(ctx_, loopbackDial(dials_), "dev-1", "refresh-token");
  ASSERT_TRUE(fresh.ok()) << fresh.error().message();
  r = service.requests().back();
  EXPECT_EQ(r.method, "GET");
  // Refresh is a GET, so its token travels as a Bearer authorization, while registration above
  // sent it in the "Token" header.
  EXPECT_EQ(r.headers.at("authorization"), "Bearer refresh-token");
  EXPECT_EQ(r.headers.count("token"), 0u);
  // The path still asks for dev-1 but the reply now describes dev-2, which must be reported as a
  // conflict and not accepted.
  refreshDevice = "dev-2";
  EXPECT_TRUE(api.refresh(ctx_, loopbackDial(dials_), "dev-1", "refresh-token").error().Is(exitcodes::kIdentityConflict));
}

// Separates two failures that both happen before any reply: a certificate from a different root is
// a protocol error, while a refused connection means the backend is unavailable. No handler is
// registered, since the handshake already fails.
TEST_F(AccountAPITest, UntrustedCertificateIsProtocolRejected) {
  tunneltest::TestPki otherPki;
  HttpsServiceDouble service(otherPki);
  networkExitAPI api(service.base_url(), pki_.ca_file());
  auto got = api.login(ctx_, loopbackDial(dials_), {"", "alice", "pw", "box"});
  EXPECT_TRUE(got.error().Is(exitcodes::kProtocolRejected)) << got.error().message();
  networkExitAPI unreachable("https://127.0.0.1:1", pki_.ca_file());
  EXPECT_TRUE(unreachable.login(ctx_, loopbackDial(dials_), {"", "alice", "pw", "box"})
                  .error()
                  .Is(exitcodes::kBackendUnavailable));
}

TEST(ExitIdentifiersTest, OriginsTable) {
  // Accepted origins lose their trailing slash, upper-case letters and default port, while 8443 is
  // kept. Anything beyond scheme, host and port is refused, as are ports outside 1 to 65535, plain
  // http and an empty host.
  struct row {
    const char* in;
    const char* want;  // "" for invalid_options
  } rows[] = {
      {"https://Account.Example:443/", "https://account.example"},
      {"HTTPS://account.example:8443", "https://account.example:8443"},
      {"https://[2001:DB8::1]:443", "https://[2001:db8::1]"},
      {"https://account.example/api", ""},
      {"https://account.example?x=1", ""},
      {"https://account.example#f", ""},
      {"https://user@account.example", ""},
      {"https://account.example:0", ""},
      {"https://account.example:65536", ""},
      {"http://account.example", ""},
      {"https://", ""},
  };
  for (const row& r : rows) {
    auto got = canonicalExitOrigin(r.in);
    if (*r.want) {
      ASSERT_TRUE(got.ok()) << r.in;
      EXPECT_EQ(*got, r.want) << r.in;
    } else {
      EXPECT_TRUE(got.error().Is(exitcodes::kInvalidOptions)) << r.in;
    }
  }
  EXPECT_EQ(*canonicalExitOrigin(""), kDefaultExitOrigin);
}

TEST(ExitIdentifiersTest, IdsKeysAndControlURLs) {
  EXPECT_FALSE(exitValidID(""));
  // 129 characters are one too many; the next check shows that 128 still pass.
  EXPECT_FALSE(exitValidID(std::string(129, 'a')));
  EXPECT_TRUE(exitValidID(std::string(128, 'a')));
  EXPECT_FALSE(exitValidID("a b"));
  EXPECT_FALSE(exitValidID("a/b"));
  EXPECT_FALSE(exitValidID("caf\xc3\xa9"));
  const std::string k = exitIdentityKey("o", "ab", "c");
  EXPECT_EQ(k.size(), 64u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Both calls join to the same "oabc", so the key must also depend on where one part ends and the
  // next begins.
  EXPECT_NE(k, exitIdentityKey("o", "a", "bc"));

  const SysTime now = timeNow();
  exitDeviceConfig c;
  ASSERT_TRUE(decodeDeviceConfig(nlohmann::json::parse(deviceConfigJSON("dev-1", "[2001:db8::7]", 8443)), c));
  EXPECT_EQ(*c.controlURL(now), "https://[2001:db8::7]:8443");
  // The same address without brackets, now on the default port: the brackets are added and the
  // port is left out.
  c.MiddleHost = "2001:db8::7";
  c.MiddlePort = 443;
  EXPECT_EQ(*c.controlURL(now), "https://[2001:db8::7]");
  // Each case below starts again from the valid config, so the field it changes is the only reason
  // for the refusal.
  exitDeviceConfig bad = c;
  bad.MiddleTLS = false;
  EXPECT_TRUE(bad.controlURL(now).error().Is(exitcodes::kProtocolRejected));
  bad = c;
  bad.Expires = now - std::chrono::seconds(1);
  EXPECT_TRUE(bad.controlURL(now).error().Is(exitcodes::kIdentityExpired));
  bad = c;
  // One character over the 253 allowed for a host name.
  bad.MiddleHost = std::string(254, 'h');
  EXPECT_TRUE(bad.controlURL(now).error().Is(exitcodes::kProtocolRejected));
  bad.MiddleHost = "a@b";
  EXPECT_TRUE(bad.controlURL(now).error().Is(exitcodes::kProtocolRejected));
  // The description is fixed text, so printing a request shows neither the account nor the
  // password.
  EXPECT_STREQ(describe(NetworkExitLoginRequest{}), "[network exit login]");
}

}  // namespace
}  // namespace velora::ternwick::accountapi
