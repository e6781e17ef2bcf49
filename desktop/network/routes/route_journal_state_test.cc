#include "desktop/network/routes/route_journal_state.h"

#include <gtest/gtest.h>

#include "desktop/network/routes/route_test_util.h"

namespace velora {
namespace {

using testing_routes::Owned;

TEST(RouteJournalStateTest, EncodesKeysInFileOrder) {
  windowsRouteJournalState state;
  state.BootID = "boot-guid:v1:00112233-4455-6677-8899-aabbccddeeff";
  state.Entries.push_back({"server", Owned("192.0.2.7", "255.255.255.255", "10.0.0.1", 3, 1), "created"});
  state.Entries.push_back({"vpn", Owned("0.0.0.0", "128.0.0.0", "0.0.0.0", 9, 1), ""});
  const std::string expected =
      R"({"version":1,"boot_id":"boot-guid:v1:00112233-4455-6677-8899-aabbccddeeff","entries":[)"
      R"({"kind":"server","route":{"route":{"Destination":"192.0.2.7","Netmask":"255.255.255.255","Gateway":"10.0.0.1",)"
      R"("InterfaceIndex":3,"Metric":1},"interface_guid":"11111111-2222-3333-4444-555555555555","protocol":"NetMgmt",)"
      R"("policy_store":"ActiveStore"},"status":"created"},)"
      R"({"kind":"vpn","route":{"route":{"Destination":"0.0.0.0","Netmask":"128.0.0.0","Gateway":"0.0.0.0",)"
      R"("InterfaceIndex":9,"Metric":1},"interface_guid":"11111111-2222-3333-4444-555555555555","protocol":"NetMgmt",)"
      R"("policy_store":"ActiveStore"}}]})";
  EXPECT_EQ(EncodeRouteJournal(state), expected);
  auto back = DecodeRouteJournal(expected);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->BootID, state.BootID);
  EXPECT_EQ(back->Entries, state.Entries);
  EXPECT_EQ(EncodeRouteJournal(windowsRouteJournalState{}), R"({"version":1,"entries":[]})");
}

TEST(RouteJournalStateTest, DecodeIsStrict) {
  EXPECT_EQ(DecodeRouteJournal(R"({"entries":[]})")->Version, 1);
  EXPECT_EQ(DecodeRouteJournal(R"({"version":2})")->Version, 2);
  const char* refused[] = {
      R"({"version":1,"extra":0})",
      R"({"entries":[{"kind":"vpn","bogus":1}]})",
      R"({"entries":[{"route":{"route":{"Destination":"1.2.3.4","Color":"red"}}}]})",
      R"({"version":"1"})",
      R"({"version":1.5})",
      R"({"version":99999999999})",
      R"({"entries":{}})",
      R"({"version":1} {"version":1})",
      R"([1,2])",
      R"({"version":1)",
  };
  for (const char* doc : refused) EXPECT_FALSE(DecodeRouteJournal(doc).ok()) << doc;
}

TEST(RouteJournalStateTest, ValidationRules) {
  auto entry = [](std::string kind, windowsOwnedRoute r, std::string status = "created") {
    return windowsRouteIntent{std::move(kind), std::move(r), std::move(status)};
  };
  const windowsOwnedRoute ok = Owned("10.0.0.0", "255.0.0.0", "0.0.0.0", 12, 1);
  struct Case {
    windowsRouteJournalState state;
    std::string error;  // "" = valid
  } cases[] = {
      {{1, std::string(256, 'b'), {entry("vpn", ok)}}, ""},
      {{1, std::string(257, 'b'), {}}, "invalid Windows route journal boot identity"},
      {{2, "", {}}, "unsupported Windows route journal version 2"},
      {{1, "", {entry("tunnel", ok)}}, "invalid Windows route intent kind \"tunnel\""},
      {{1, "", {entry("vpn", ok, "Created")}}, "invalid Windows route intent status"},
      {{1, "", {entry("vpn", ok, "")}}, ""},
      {{1, "", {entry("vpn", ok), entry("exclude", Owned("10.1.2.3", "255.0.0.0", "10.0.0.1", 12, 1))}},
       "duplicate Windows route journal key"},
      {{1, "", {entry("vpn", Owned("0.0.0.0", "0.0.0.0", "0.0.0.0", 12, 1))}},
       "unsafe Windows owned route " + FormatPlusV(Owned("0.0.0.0", "0.0.0.0", "0.0.0.0", 12, 1))},
  };
  for (const Case& c : cases) {
    Error err = ValidateRouteJournal(c.state);
    EXPECT_EQ(err.message(), c.error);
  }
}

}  // namespace
}  // namespace velora
