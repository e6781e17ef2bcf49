/*
 * Pins the text forms that leave the exit engine: the JSON of snapshots and start options, the
 * public code drawn from an error, and the fixed texts printed for records that carry credentials.
 * The tests build their values directly and compare strings, so no provider, network or running
 * engine takes part.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "internal/runtime/format.h"
#include "ternwick/exit/runtime.h"

namespace velora::ternwick::exit {
namespace {

TEST(ExitSnapshot, OmitsEmptyCodeAndScopeAndKeepsEveryOtherKey) {
  Snapshot s;
  // Comparing the whole string pins the key order and the zero counters as well as the two
  // omissions.
  EXPECT_EQ(s.ToJSON(),
            R"({"schemaVersion":1,"sdkVersion":"0.1.0-p4.1","runID":"","sequence":0,"state":"off","sessions":0,)"
            R"("bytesIn":0,"bytesOut":0})");
  s.Code = "backend_unavailable";
  s.Scope = "platform_pool";
  s.Sequence = 7;
  const std::string json = Event{s}.ToJSON();
  EXPECT_NE(json.find(R"("code":"backend_unavailable","scope":"platform_pool")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("sequence":7)"), std::string::npos);
}

TEST(ExitStartOptions, OmitsIPv6WhenFalse) {
  StartOptions o{false, "key", "platform_pool"};
  EXPECT_EQ(o.ToJSON(), R"({"identityKey":"key","scope":"platform_pool"})");
  o.EnableIPv6 = true;
  EXPECT_EQ(o.ToJSON(), R"({"enableIPv6":true,"identityKey":"key","scope":"platform_pool"})");
}

// An empty error, a plain one and one coded session_closed all come out as internal_failure, while
// a public code survives wrapping: authorization_revoked is found beneath both "engine" and
// "start".
TEST(ExitCodes, PublicCodeFindsTheCodeThroughWrappingAndMapsTheRest) {
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Error(), "internal_failure"},
      {Error::New("plain failure"), "internal_failure"},
      {CodeError("session_closed"), "internal_failure"},
      {CodeError("internal_failure"), "internal_failure"},
      {CodeError("backend_unavailable"), "backend_unavailable"},
      {Errorf("start: %w", Errorf("engine: %w", CodeError("authorization_revoked"))), "authorization_revoked"},
      {Error::Wrap("ctx", CodeError("unsupported_platform")), "unsupported_platform"},
  };
  for (const Case& c : cases) EXPECT_EQ(PublicCode(c.err), c.want) << c.err.message();
  EXPECT_EQ(CodeError("closed").message(), "closed");
}

TEST(ExitRedaction, CredentialRecordsPrintFixedTexts) {
  DeviceGrant grant;
  grant.Token = "secret-device-token";
  grant.Identity.Key = "owner-key";
  RunEnvironment env;
  env.DeviceToken = "secret-device-token";
  SessionRequest request;
  request.Command.OneTimeToken = "one-time";
  request.Account.Verifier = "nt-hash:00112233445566778899aabbccddeeff";
  std::ostringstream out;
  // All six records go through one stream, so a field printed by any of them would change the
  // joined text.
  out << grant << grant.Identity << env << request << request.Account << request.Command;
  EXPECT_EQ(out.str(),
            "[exit device grant][exit identity][exit run environment][exit session request][exit account]"
            "[exit command]");
  EXPECT_EQ(grant.String(), "[exit device grant]");
}

}  // namespace
}  // namespace velora::ternwick::exit
