/*
 * Checks the decoding and validation of control records through their public functions.
 * AccountJSON and Accounts build reply bodies that decode, and GoodCommand builds a command that
 * validates; many table rows take one of these and change a single thing, so a failure points at
 * one rule. An Error converts to true when it holds a failure, so EXPECT_FALSE on a validator
 * means the record was accepted.
 */
#include "ternwick/controlapi/records.h"

#include <gtest/gtest.h>

#include "ternwick/controlapi/errors.h"

namespace velora::ternwick::controlapi {
namespace {

using namespace std::chrono_literals;

// The extra text goes in last, with its own leading comma, so a case can add a member or repeat an
// earlier one with another value.
std::string AccountJSON(const std::string& user, const std::string& lease, const std::string& extra = "") {
  return R"({"lease_id":")" + lease + R"(","account_id":"acct-1","username":")" + user +
         R"(","password_verifier":"nt-hash:00112233445566778899AABBCCDDEEFF","auth_protocol":"mschapv2",)"
         R"("assigned_ip":"10.8.0.2","server_ip":"10.8.0.1","dns_servers":["1.1.1.1","2606:4700::1111"],)"
         R"("max_sessions":1,"expires_at":"2030-01-02T03:04:05Z","config_version":3)" +
         extra + "}";
}

// Usernames and leases are numbered and thus distinct, so a long list can fail on its length
// without also failing as a duplicate.
std::string Accounts(int n) {
  std::string out = R"({"accounts":[)";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + AccountJSON("user" + std::to_string(i), "lease" + std::to_string(i));
  return out + "]}";
}

// Covers the lenient side: a list name in capitals and an unknown nested member are both accepted.
TEST(ControlRecords, DecodeAccountsAcceptsAValidListLeniently) {
  auto accounts = DecodeAccounts(R"({"ACCOUNTS":[)" + AccountJSON("alice", "l1", R"(,"unknown":{"x":1})") + "]}");
  ASSERT_TRUE(accounts.ok()) << accounts.error().message();
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_EQ((*accounts)[0].Username, "alice");
  EXPECT_EQ((*accounts)[0].ConfigVersion, 3);
  EXPECT_EQ((*accounts)[0].DNSServers.size(), 2u);
  // A null list decodes like a missing one, to no accounts.
  EXPECT_TRUE(DecodeAccounts(R"({"accounts":null})").ok());
  EXPECT_TRUE(DecodeAccounts(R"({"accounts":[]})")->empty());
  // 256 is the largest list accepted; the next test refuses 257.
  EXPECT_EQ(DecodeAccounts(Accounts(256))->size(), 256u);
}

// The rows fail at different stages: parsing, member lookup, the rules for a single account, or
// the comparison between accounts. The caller sees kErrProtocolInvalid for each of them.
TEST(ControlRecords, DecodeAccountsRefusesTheWholeReplyForOneBadAccount) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"257 accounts", Accounts(257)},
      {"same username", R"({"accounts":[)" + AccountJSON("bob", "l1") + "," + AccountJSON("bob", "l2") + "]}"},
      {"same lease", R"({"accounts":[)" + AccountJSON("bob", "l1") + "," + AccountJSON("eve", "l1") + "]}"},
      {"31 hex digits", R"({"accounts":[)" + AccountJSON("bob", "l1", R"(,"password_verifier":"nt-hash:0011223344556677889900aabbccdde")") + "]}"},
      {"two sessions", R"({"accounts":[)" + AccountJSON("bob", "l1", R"(,"max_sessions":2)") + "]}"},
      {"same addresses", R"({"accounts":[)" + AccountJSON("bob", "l1", R"(,"server_ip":"10.8.0.2")") + "]}"},
      {"multicast", R"({"accounts":[)" + AccountJSON("bob", "l1", R"(,"assigned_ip":"224.0.0.9")") + "]}"},
      {"link-local DNS", R"({"accounts":[)" + AccountJSON("bob", "l1", R"(,"dns_servers":["fe80::1"])") + "]}"},
      {"mapped DNS", R"({"accounts":[)" + AccountJSON("bob", "l1", R"(,"dns_servers":["::ffff:1.1.1.1"])") + "]}"},
      {"three DNS", R"({"accounts":[)" + AccountJSON("bob", "l1", R"(,"dns_servers":["1.1.1.1","8.8.8.8","9.9.9.9"])") + "]}"},
      {"no expiry", R"({"accounts":[)" + AccountJSON("bob", "l1", R"(,"expires_at":null)") + "]}"},
      {"wrong type", R"({"accounts":[)" + AccountJSON("bob", "l1", R"(,"max_sessions":"1")") + "]}"},
      {"names differing in case", R"({"accounts":[)" + AccountJSON("bob", "l1", R"(,"Username":"eve")") + "]}"},
      {"top-level names differing in case", R"({"accounts":[],"Accounts":[]})"},
      {"not JSON", "{"},
  };
  for (const Case& c : cases) {
    auto r = DecodeAccounts(c.body);
    // ASSERT leaves the test at the first body that is wrongly accepted, because the next line
    // needs a result that holds an error.
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(r.error().Is(kErrProtocolInvalid)) << c.name;
  }
}

// Starts from a registration that passes and breaks copies of it, to tell the two error codes
// apart.
TEST(ControlRecords, RegistrationValidation) {
  auto good = DecodeRegistration(
      R"({"gateway_id":"gw-1","device_id":"dev-1","enabled":true,"device_authenticated":true,"data_tls":true,)"
      R"("runtime_id":"rt-1","runtime_protocol":1,"capabilities":["x","runtime_fencing_v1"]})");
  ASSERT_TRUE(good.ok());
  EXPECT_FALSE(good->Validate("dev-1"));
  EXPECT_TRUE(good->Validate("dev-2").Is(kErrProtocolInvalid));
  Registration disabled = *good;
  disabled.Enabled = false;
  EXPECT_TRUE(disabled.Validate("dev-1").Is(kErrProtocolInvalid));
  // Identity and state are still good in this copy, so the check reaches the capability and gives
  // the other error.
  Registration noFence = *good;
  noFence.Capabilities = {"x"};
  EXPECT_TRUE(noFence.Validate("dev-1").Is(kErrCapabilityRequired));
  // Both names fold to gateway_id, which Members::Load refuses.
  EXPECT_FALSE(DecodeRegistration(R"({"gateway_id":"a","GATEWAY_ID":"b"})").ok());
  EXPECT_FALSE(DecodeRegistration(R"({"enabled":"yes"})").ok());
}

// The identifiers must match the registration and account set up in ValidateCommandTable. The
// lifetime of 15000 is the highest value accepted, so the unchanged command also tests that bound.
control::Command GoodCommand() {
  control::Command c;
  c.Command = "SSTP_SESSION_OPEN";
  c.StreamType = "sstp";
  c.SessionID = "sess-1";
  c.LeaseID = "lease-1";
  c.AccountID = "acct-1";
  c.Username = "alice";
  c.AssignedIP = "10.8.0.2";
  c.GatewayID = "gw-1";
  c.DeviceID = "dev-1";
  c.ExpiresInMS = 15000;
  c.OneTimeToken = "ott-1";
  c.DataPort = 443;
  c.DataHost = "relay.example";
  c.PublicCertificateSHA256 = std::string(64, 'a');
  return c;
}

TEST(ControlRecords, ValidateCommandTable) {
  const auto now = std::chrono::system_clock::now();
  // Only the two identifiers are filled in, since ValidateCommand reads nothing else from the
  // registration.
  Registration reg;
  reg.GatewayID = "gw-1";
  reg.DeviceID = "dev-1";
  Account account;
  account.LeaseID = "lease-1";
  account.AccountID = "acct-1";
  account.Username = "alice";
  account.AssignedIP = "10.8.0.2";
  account.ExpiresAt = now + 1h;
  // The unchanged command must pass first; otherwise the refusals in the table would prove
  // nothing.
  EXPECT_FALSE(ValidateCommand(GoodCommand(), reg, account, now));
  struct Case {
    const char* name;
    std::function<void(control::Command&)> change;
    bool ok;
  } cases[] = {
      {"expires 1", [](control::Command& c) { c.ExpiresInMS = 1; }, true},
      {"expires 0", [](control::Command& c) { c.ExpiresInMS = 0; }, false},
      {"expires 15001", [](control::Command& c) { c.ExpiresInMS = 15001; }, false},
      {"port 0", [](control::Command& c) { c.DataPort = 0; }, false},
      {"port 65536", [](control::Command& c) { c.DataPort = 65536; }, false},
      {"host 253", [](control::Command& c) { c.DataHost = std::string(253, 'h'); }, true},
      {"host 254", [](control::Command& c) { c.DataHost = std::string(254, 'h'); }, false},
      {"host with @", [](control::Command& c) { c.DataHost = "user@relay"; }, false},
      {"63-digit hash", [](control::Command& c) { c.PublicCertificateSHA256 = std::string(63, 'a'); }, false},
      {"upper-case hash", [](control::Command& c) { c.PublicCertificateSHA256 = std::string(64, 'F'); }, true},
      {"other gateway", [](control::Command& c) { c.GatewayID = "gw-2"; }, false},
      {"other address", [](control::Command& c) { c.AssignedIP = "10.8.0.3"; }, false},
      {"token with slash", [](control::Command& c) { c.OneTimeToken = "a/b"; }, false},
      {"stream", [](control::Command& c) { c.StreamType = "tcp"; }, false},
  };
  for (const Case& c : cases) {
    // Each row gets a fresh command, so changes do not add up from row to row.
    control::Command cmd = GoodCommand();
    c.change(cmd);
    // The negation turns "no error" into true, to be compared with ok.
    EXPECT_EQ(!ValidateCommand(cmd, reg, account, now), c.ok) << c.name;
  }
  // An expiry equal to now is already too late, because the comparison is strict.
  account.ExpiresAt = now;
  EXPECT_TRUE(ValidateCommand(GoodCommand(), reg, account, now).Is(kErrProtocolInvalid));
}

TEST(ControlRecords, RFC3339AndAddresses) {
  // 01:00 at an offset of +01:00 is midnight UTC, so only the half second remains: 500 ms after
  // the epoch.
  auto t = ParseRFC3339("1970-01-01T01:00:00.5+01:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count(), 500);
  // Day 30 exceeds even the 29 that the day table allows for February.
  EXPECT_FALSE(ParseRFC3339("2026-02-30T00:00:00Z").has_value());
  EXPECT_FALSE(ParseRFC3339("9999-12-31T23:59:59Z").has_value());  // beyond the clock's range
  EXPECT_TRUE(ParseRFC3339("2200-01-01T00:00:00Z").has_value());
  EXPECT_FALSE(ParseRFC3339("2026-01-01 00:00:00Z").has_value());
  EXPECT_TRUE(UsableIPv4("255.255.255.255"));
  EXPECT_TRUE(UsableIPv4("127.0.0.1"));
  EXPECT_FALSE(UsableIPv4("0.0.0.0"));
  EXPECT_FALSE(UsableIPv4("239.1.1.1"));
  // A leading zero is refused, not read as octal or dropped.
  EXPECT_FALSE(UsableIPv4("01.2.3.4"));
  EXPECT_FALSE(UsableIPv4("1.2.3"));
}

}  // namespace
}  // namespace velora::ternwick::controlapi
