/*
 * Tests the Windows gateway from its journal record up to whole backend operations, without
 * touching Windows. The first tests feed records and JSON snapshots straight to the codec,
 * validator, adoption and health functions. The later ones drive gatewayBackend through a
 * ScriptRunner, which returns prepared output for scripts containing a given text and counts the
 * scripts it saw. State passes between steps through one gatewayState, whose windows_json holds
 * the encoded record, so a test can change the record, write it back with setWindowsGatewayRecord
 * and see how the next operation reacts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "desktop/network/gateway/gateway_backend.h"
#include "desktop/network/gateway/gateway_windows_health.h"
#include "desktop/network/gateway/gateway_windows_state.h"
#include "desktop/network/gateway/gateway_windows_test_util.h"

namespace velora {
namespace {

using gatewaytest::ScriptRunner;
using gatewaytest::WindowsRecord;
using gatewaytest::WindowsState;
using Json = nlohmann::json;

TEST(WindowsGatewayStateTest, ReturnRouteMetricFromTheOwner) {
  // The expected value fits 32768 + 10 * 64 + 27 = 33435, with 10 and 27 being the owner's first
  // two bytes 0a and 1b. The two lines below give the ends of the range, 49151 and 32768.
  EXPECT_EQ(windowsGatewayRouteMetric("0a1b000000000000"), 33435u);
  EXPECT_EQ(windowsGatewayRouteMetric("ffff000000000000"), 49151u);
  EXPECT_EQ(windowsGatewayRouteMetric("0000000000000000"), 32768u);
  const routeSyncState t = windowsGatewayRouteState(WindowsState());
  EXPECT_EQ(t.TUN, "Velora VPN");
  EXPECT_EQ(t.IfIndex, 7);
  // The owner in WindowsState() starts with 0a1b as well, so the route state must arrive at the
  // metric of the first check.
  EXPECT_EQ(t.Metric, 33435u);
}

TEST(WindowsGatewayStateTest, RecordRoundTripsAndRefusesUnknownKeys) {
  const windowsGatewayState r = WindowsRecord();
  Result<windowsGatewayState> back = decodeWindowsGatewayState(encodeWindowsGatewayState(r));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, r);
  // The reader is strict: an unknown key, an index in quotes and a fractional index are refused,
  // not dropped, converted or rounded.
  EXPECT_FALSE(decodeWindowsGatewayState(R"({"boot_id":"1","extra":1})").ok());
  EXPECT_FALSE(decodeWindowsGatewayState(R"({"interfaces":[{"name":"a","index":"7"}]})").ok());
  EXPECT_FALSE(decodeWindowsGatewayState(R"({"interfaces":[{"name":"a","index":7.5}]})").ok());
}

// Each case starts from a valid state and record and breaks one thing, so the message shows which
// rule caught it. Several rules share a message; the case name tells them apart.
TEST(WindowsGatewayStateTest, ValidationTable) {
  struct Case {
    const char* name;
    std::function<void(gatewayState&, windowsGatewayState&)> change;
    const char* want;  // "" for success
  };
  const std::vector<Case> cases = {
      {"valid", [](gatewayState&, windowsGatewayState&) {}, ""},
      {"no boot", [](gatewayState&, windowsGatewayState& w) { w.boot_id.clear(); },
       "invalid Windows gateway journal identity"},
      {"boot of 129 bytes", [](gatewayState&, windowsGatewayState& w) { w.boot_id.assign(129, '1'); },
       "invalid Windows gateway journal identity"},
      {"one interface", [](gatewayState&, windowsGatewayState& w) { w.interfaces.pop_back(); },
       "invalid Windows gateway journal identity"},
      {"route-only with an address",
       [](gatewayState& s, windowsGatewayState& w) {
         // Mode, nat_mode and the forwarding values are all made right for a routed gateway, which
         // leaves the external prefix as the one thing wrong.
         s.spec.config.Mode = "routed";
         w.nat_mode = kWindowsNATRoutesOnly;
         for (auto& i : w.interfaces) i.before.clear();
       },
       "route-only gateway cannot own NAT"},
      {"route-only record in nat mode",
       [](gatewayState&, windowsGatewayState& w) {
         // The reverse mismatch: the record claims routes only while the configuration still asks
         // for NAT, which needs an external address.
         w.nat_mode = kWindowsNATRoutesOnly;
         w.external_prefix.clear();
       },
       "invalid Windows gateway external address"},
      {"external /24", [](gatewayState&, windowsGatewayState& w) { w.external_prefix = "192.168.50.0/24"; },
       "invalid Windows gateway external address"},
      {"external link-local", [](gatewayState&, windowsGatewayState& w) { w.external_prefix = "169.254.1.1/32"; },
       "invalid Windows gateway external address"},
      {"external broadcast", [](gatewayState&, windowsGatewayState& w) { w.external_prefix = "255.255.255.255/32"; },
       "invalid Windows gateway external address"},
      {"version 1 internal-only", [](gatewayState& s, windowsGatewayState&) { s.version = 1; },
       "invalid Windows gateway NAT mode"},
      {"version 2 empty mode", [](gatewayState&, windowsGatewayState& w) { w.nat_mode.clear(); },
       "invalid Windows gateway NAT mode"},
      {"version 1 empty mode",
       [](gatewayState& s, windowsGatewayState& w) {
         // An empty mode is valid in version 1 alone; the two cases above show that version 1 with
         // a mode and version 2 without one both fail.
         s.version = 1;
         w.nat_mode.clear();
       },
       ""},
      {"unknown forwarding", [](gatewayState&, windowsGatewayState& w) { w.interfaces[0].before = "enabled"; },
       "invalid Windows gateway forwarding snapshot"},
      {"foreign interface", [](gatewayState&, windowsGatewayState& w) { w.interfaces[1].name = "Wi-Fi"; },
       "invalid Windows gateway forwarding snapshot"},
      {"repeated interface", [](gatewayState&, windowsGatewayState& w) { w.interfaces[1].name = "Velora VPN"; },
       "invalid Windows gateway forwarding snapshot"},
      {"name with a quote", [](gatewayState& s, windowsGatewayState& w) {
         // The name changes in both places so that it still matches the tunnel. What is left to
         // refuse is the quote, which would end a single-quoted PowerShell string early.
         s.spec.tun = "Velora'VPN";
         w.interfaces[0].name = "Velora'VPN";
       },
       "invalid Windows gateway forwarding snapshot"},
      {"bad phase", [](gatewayState&, windowsGatewayState& w) { w.interfaces[0].phase = "done"; },
       "invalid Windows forwarding phase"},
      {"phase on forwarding that was on", [](gatewayState&, windowsGatewayState& w) { w.interfaces[1].phase = "changed"; },
       "cannot own preexisting forwarding"},
      {"same index", [](gatewayState&, windowsGatewayState& w) { w.interfaces[1].index = 7; },
       "Windows gateway interfaces must differ"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gatewayState s = WindowsState();
    windowsGatewayState w = WindowsRecord();
    c.change(s, w);
    // The record is encoded after the change has run; edits to w made later would not reach the
    // state.
    setWindowsGatewayRecord(&s, w);
    // A success has an empty message, so one comparison covers good and bad cases.
    EXPECT_EQ(validateWindowsGatewayState(s).message(), c.want);
  }
  gatewayState missing = WindowsState();
  // A journal with no record at all is reported like one with an empty boot id.
  missing.windows_json.clear();
  EXPECT_EQ(validateWindowsGatewayState(missing).message(), "invalid Windows gateway journal identity");
}

// Decoding a journal runs the record validation too, so a bad record is stopped on loading and not
// at its first use.
TEST(WindowsGatewayStateTest, JournalReaderChecksTheRecord) {
  const gatewayState s = WindowsState();
  Result<gatewayState> back = decodeGatewayState(encodeGatewayState(s));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
  gatewayState bad = s;
  windowsGatewayState w = WindowsRecord();
  // Index 7 already belongs to the tunnel. Encoding lets the clash through, and the decoder is the
  // one to refuse it.
  w.interfaces[1].index = 7;
  setWindowsGatewayRecord(&bad, w);
  EXPECT_EQ(decodeGatewayState(encodeGatewayState(bad)).error().message(), "Windows gateway interfaces must differ");
}

// Builds the output of the forwarding script, tunnel first and LAN second. The defaults agree with
// WindowsRecord(), so a test names just the identity value it wants to differ.
std::string Snapshot(const std::string& tun_forwarding, const std::string& lan_forwarding,
                     const std::string& boot = "638400000000000000", int64_t lan_index = 3) {
  Json j = {{"boot_id", boot},
            {"external_prefix", "192.168.50.10/32"},
            {"interfaces",
             {{{"name", "Velora VPN"}, {"index", 7}, {"before", tun_forwarding}},
              {{"name", "Ethernet 2"}, {"index", lan_index}, {"before", lan_forwarding}}}}};
  return j.dump();
}

TEST(WindowsForwardingSnapshotTest, FirstSnapshotBecomesTheRecord) {
  gatewayState s = WindowsState();
  s.version = 1;
  // Version 1 without a record is the state before the first read, and the one in which a snapshot
  // is adopted whole.
  s.windows_json.clear();
  // The three leading bytes are a UTF-8 byte-order mark, which the JSON parser must not trip over.
  Result<std::string> forwarding = adoptWindowsForwardingSnapshot(&s, "\xEF\xBB\xBF" + Snapshot("Disabled", "Enabled"));
  ASSERT_TRUE(forwarding.ok()) << forwarding.error().message();
  // The value is "1" when both interfaces forward; here the tunnel does not, so it is "0".
  EXPECT_EQ(*forwarding, "0");
  EXPECT_EQ(s.version, 2);
  Result<windowsGatewayState> record = windowsGatewayRecord(s);
  ASSERT_TRUE(record.ok());
  // The snapshot has no nat_mode, yet the record equals a valid version 2 one, so adoption has to
  // fill the mode in.
  EXPECT_EQ(*record, WindowsRecord());
}

// Once a record exists, a snapshot may differ in forwarding but not in boot id or interface index.
// A mismatch is an error that keeps the journal, since an index can mean another adapter after a
// restart.
TEST(WindowsForwardingSnapshotTest, LaterSnapshotsMustShowTheRecordedIdentity) {
  struct Case {
    const char* name;
    std::string output;
    std::string want;  // the forwarding value, or the error text
    bool ok;
  };
  const std::vector<Case> cases = {
      {"both forwarding", Snapshot("Enabled", "Enabled"), "1", true},
      {"only the LAN forwarding", Snapshot("Disabled", "Enabled"), "0", true},
      {"reboot", Snapshot("Enabled", "Enabled", "638400000000000001"),
       "Windows gateway boot or LAN address changed; retaining journal", false},
      {"new LAN index", Snapshot("Enabled", "Enabled", "638400000000000000", 4),
       "Windows gateway interface changed; retaining journal", false},
      {"not JSON", "Get-NetIPInterface : access denied", "cannot decode Windows forwarding state", false},
      {"unknown key", R"({"boot_id":"1","owner":"x"})", "cannot decode Windows forwarding state", false},
      {"forwarding unknown", Snapshot("Unknown", "Enabled"), "invalid Windows gateway forwarding snapshot", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gatewayState s = WindowsState();
    // The recorded values describe the time before the gateway. If a later "Enabled" replaced the
    // tunnel's "Disabled", restoration would take it for forwarding that had been on and skip it.
    const std::string before = s.windows_json;
    Result<std::string> got = adoptWindowsForwardingSnapshot(&s, c.output);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), c.want);
    }
    EXPECT_EQ(s.windows_json, before);  // the record's snapshot is never refreshed
  }
}

// A health snapshot of the intact gateway of WindowsState(), changed by `change`.
std::string Health(const std::function<void(Json&)>& change = nullptr) {
  // In a health snapshot "before" carries the current forwarding, so both adapters must say
  // Enabled. The default route and the mapping of another NAT are there to show that unrelated
  // entries do no harm.
  Json j = {{"boot_id", "638400000000000000"},
            {"interfaces",
             {{{"name", "Velora VPN"}, {"index", 7}, {"before", "Enabled"}},
              {{"name", "Ethernet 2"}, {"index", 3}, {"before", "Enabled"}}}},
            {"lan_addresses", {"192.168.50.10"}},
            {"routes",
             {{{"Prefix", "10.8.0.0/24"}, {"Device", "Velora VPN"}, {"IfIndex", 7}, {"Gateway", "0.0.0.0"},
               {"Metric", 33435}, {"Protocol", "NetMgmt"}, {"Store", "ActiveStore"}},
              {{"Prefix", "0.0.0.0/0"}, {"Device", "Ethernet 2"}, {"IfIndex", 3}, {"Gateway", "192.168.50.1"},
               {"Metric", 0}, {"Protocol", "NetMgmt"}, {"Store", "ActiveStore"}}}},
            {"nats",
             {{{"name", "SSTPG_0a1b000000000000"}, {"internal_prefix", "10.8.0.0/24"}, {"external_prefix", ""},
               {"active", true}}}},
            {"static_mappings", Json::array({{{"nat_name", "other"}}})}};
  // An empty std::function tests false, so Health() without an argument returns the intact
  // snapshot.
  if (change) change(j);
  return j.dump();
}

// Covers the health verdicts from decoding through identity, forwarding and NAT to the return
// route. Each case alters the intact snapshot in one respect, and journal can alter the expected
// state as well.
TEST(WindowsGatewayHealthTest, SnapshotTable) {
  struct Case {
    const char* name;
    std::string output;
    const char* want;  // prefix of the error text; "" for success
    std::function<void(gatewayState&)> journal = nullptr;
  };
  // Static mappings must be present even if empty: an empty array says there are none, while a
  // missing or null entry says they were not read and is refused.
  const std::vector<Case> cases = {
      {"intact", Health(), ""},
      {"byte-order mark", "\xEF\xBB\xBF" + Health(), ""},
      {"empty static mappings", Health([](Json& j) { j["static_mappings"] = Json::array(); }), ""},
      {"static mappings missing", Health([](Json& j) { j.erase("static_mappings"); }),
       "incomplete or ambiguous Windows gateway health inventory"},
      {"static mappings null", Health([](Json& j) { j["static_mappings"] = nullptr; }),
       "incomplete or ambiguous Windows gateway health inventory"},
      {"unknown key", Health([](Json& j) { j["extra"] = 1; }), "invalid Windows gateway health inventory: "},
      {"phase inside a NAT entry", Health([](Json& j) { j["nats"][0]["phase"] = "x"; }),
       "invalid Windows gateway health inventory: "},
      {"unknown key in a route row", Health([](Json& j) { j["routes"][0]["Extra"] = 1; }),
       "invalid Windows route inventory"},
      {"two objects", Health() + Health(), "invalid trailing Windows gateway health inventory"},
      {"not JSON", "access denied", "invalid Windows gateway health inventory: "},
      // Found by the fuzz target: a number too large for a double threw past the parser.
      {"number out of range", R"({"bnot_id":11e111111111111111100516})", "invalid Windows gateway health inventory: "},
      {"second LAN address", Health([](Json& j) { j["lan_addresses"].push_back("192.168.50.11"); }),
       "incomplete or ambiguous Windows gateway health inventory"},
      {"doubled tunnel adapter",
       Health([](Json& j) { j["interfaces"].push_back(j["interfaces"][0]); }),
       "invalid Windows gateway journal identity"},
      {"forwarding unknown", Health([](Json& j) { j["interfaces"][0]["before"] = "Unknown"; }),
       "invalid Windows gateway forwarding snapshot"},
      {"reboot", Health([](Json& j) { j["boot_id"] = "638400000000000001"; }),
       "Windows gateway boot or LAN address changed"},
      {"new LAN address", Health([](Json& j) { j["lan_addresses"][0] = "192.168.50.11"; }),
       "Windows gateway boot or LAN address changed"},
      {"new tunnel index", Health([](Json& j) { j["interfaces"][0]["index"] = 8; }),
       "Windows gateway interface identity changed"},
      {"LAN forwarding switched off", Health([](Json& j) { j["interfaces"][1]["before"] = "Disabled"; }),
       "IPv4 forwarding is not ready"},
      {"second NAT", Health([](Json& j) {
         // The added NAT is well formed and has a different range, but it still fails, because the
         // owned NAT has to be the only one.
         j["nats"].push_back({{"name", "docker"}, {"internal_prefix", "172.17.0.0/16"}, {"external_prefix", ""},
                              {"active", true}});
       }),
       "Windows NAT inventory changed"},
      {"NAT with an external prefix", Health([](Json& j) { j["nats"][0]["external_prefix"] = "192.168.50.10/32"; }),
       "Windows NAT ownership changed"},
      {"NAT inactive", Health([](Json& j) { j["nats"][0]["active"] = false; }), "Windows NAT is inactive"},
      {"empty mapping name", Health([](Json& j) { j["static_mappings"][0]["nat_name"] = ""; }),
       "invalid Windows NAT static mapping inventory"},
      {"mapping on the owned NAT", Health([](Json& j) { j["static_mappings"][0]["nat_name"] = "SSTPG_0a1b000000000000"; }),
       "foreign static mappings were added to the owned NAT"},
      {"return route missing", Health([](Json& j) { j["routes"].erase(0); }),
       "Windows gateway return route is unavailable or its ownership changed"},
      {"return route doubled in the persistent store", Health([](Json& j) {
         // The copy differs from the good row in its store alone, so it is the second match that
         // makes the route ambiguous.
         Json persistent = j["routes"][0];
         persistent["Store"] = "PersistentStore";
         j["routes"].push_back(persistent);
       }),
       "Windows gateway return route is unavailable or its ownership changed"},
      {"return route metric changed", Health([](Json& j) { j["routes"][0]["Metric"] = 5; }),
       "Windows gateway return route is unavailable or its ownership changed"},
      {"borrowed route passes whatever its metric", Health([](Json& j) {
         // A borrowed route existed without the gateway, so its metric and store are free. The
         // same metric fails in the case above, where the route is journaled as created.
         j["routes"][0]["Metric"] = 5;
         j["routes"][0]["Store"] = "PersistentStore";
       }),
       "", [](gatewayState& s) { s.routes["10.8.0.0/24"] = kGatewayRouteBorrowed; }},
      {"borrowed route on another adapter", Health([](Json& j) {
         // Being borrowed does not excuse the wrong adapter: return traffic would leave by the LAN
         // instead of the tunnel.
         j["routes"][0]["Device"] = "Ethernet 2";
         j["routes"][0]["IfIndex"] = 3;
       }),
       "Windows gateway return route is unavailable or its ownership changed",
       [](gatewayState& s) { s.routes["10.8.0.0/24"] = kGatewayRouteBorrowed; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gatewayState s = WindowsState();
    // The route counts as created unless the case says otherwise, which is why journal runs after
    // this line.
    s.routes["10.8.0.0/24"] = kGatewayRouteCreated;
    if (c.journal) c.journal(s);
    const Error err = validateWindowsGatewayHealthSnapshot(s, c.output);
    if (std::string(c.want).empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      // rfind with position 0 can match at the start alone, which makes it a prefix test. Some
      // messages go on with parser details that the table leaves out.
      EXPECT_EQ(err.message().rfind(c.want, 0), 0u) << err.message();
    }
  }
}

// Canned runs of the backend's operations through the script runner.
class WindowsBackendRun : public ::testing::Test {
 protected:
  // Each call builds a new backend on the same state, as if the program had restarted: what one
  // operation leaves for the next must be in state_. The save callback keeps a copy of the record
  // as it was at each save.
  gatewayBackend Backend() {
    return gatewayBackend(&state_, &runner_, Context::Background(), [this] {
      ++saves_;
      saved_.push_back(state_.windows_json);
      return Error();
    });
  }
  // Dereferences without a check, so it is for tests whose windows_json holds a decodable record.
  windowsGatewayState Record() { return *windowsGatewayRecord(state_); }

  gatewayState state_ = WindowsState();
  ScriptRunner runner_;
  int saves_ = 0;
  std::vector<std::string> saved_;
};

// A phrase contained in the forwarding snapshot script, used to pick that script out when giving
// it an answer.
const char* const kSnapshotMarker = "Windows gateway interface identity is ambiguous";

TEST_F(WindowsBackendRun, BothForwardingLeavesForwardingAlone) {
  runner_.Answer(kSnapshotMarker, {Snapshot("Enabled", "Enabled"), Error()});
  // Starting without a record makes the first read adopt the snapshot, with Enabled as the earlier
  // value of both adapters.
  state_.windows_json.clear();
  state_.version = 1;
  CommandOutput read = Backend().readForwarding();
  ASSERT_FALSE(read.error) << read.error.message();
  EXPECT_EQ(read.output, "1");
  // Forwarding that was on before the gateway is never touched, so no phase appears.
  EXPECT_FALSE(Backend().setForwarding("1"));
  EXPECT_EQ(runner_.count("Set-NetIPInterface"), 0u);
  for (const auto& i : Record().interfaces) EXPECT_EQ(i.phase, "");
  // Zero is refused before any script runs, as it does not say which interface to turn off.
  EXPECT_EQ(Backend().setForwarding("0").message(), "Windows forwarding restoration requires its per-interface snapshot");
}

TEST_F(WindowsBackendRun, EnablingAndRestoringTouchOnlyTheTunnelAdapter) {
  runner_.Answer(kSnapshotMarker, {Snapshot("Disabled", "Enabled"), Error()});
  ASSERT_FALSE(Backend().setForwarding("1"));
  EXPECT_EQ(runner_.count("Set-NetIPInterface -AddressFamily IPv4 -InterfaceIndex 7 -Forwarding Enabled"), 1u);
  // The LAN adapter was already forwarding, so neither enabling nor disabling may name index 3.
  EXPECT_EQ(runner_.count("-InterfaceIndex 3 -Forwarding"), 0u);
  ASSERT_EQ(saved_.size(), 2u);  // "pending" before the change, "changed" after it
  EXPECT_NE(saved_[0].find("\"phase\":\"pending\""), std::string::npos);
  EXPECT_NE(saved_[1].find("\"phase\":\"changed\""), std::string::npos);
  // The runner still reports the tunnel as Disabled here. That does not matter, because
  // restoration goes by the recorded phase and the snapshot just confirms the identity.
  ASSERT_FALSE(Backend().restoreForwarding());
  EXPECT_EQ(runner_.count("-InterfaceIndex 7 -Forwarding Disabled"), 1u);
  EXPECT_EQ(Record().interfaces[0].phase, "restored");
  EXPECT_EQ(Record().interfaces[1].phase, "");
  // A second restore finds nothing left to do.
  ASSERT_FALSE(Backend().restoreForwarding());
  // The count stays at 1 because the phase is now "restored", which the restore loop skips.
  EXPECT_EQ(runner_.count("-InterfaceIndex 7 -Forwarding Disabled"), 1u);
}

TEST_F(WindowsBackendRun, FailedEnableStaysPending) {
  runner_.Answer(kSnapshotMarker, {Snapshot("Disabled", "Enabled"), Error()});
  // The phrase belongs to the guard inside the enabling script, so this answer plays the part of
  // forwarding that changed between the read and the write.
  runner_.Answer("Forwarding changed before enabling", {"", Error::New("Forwarding changed before enabling")});
  EXPECT_EQ(Backend().setForwarding("1").message(), "Forwarding changed before enabling");
  // The error returns before "changed" is set. Keeping "pending" lets a later restore see that the
  // outcome is unknown.
  EXPECT_EQ(Record().interfaces[0].phase, "pending");
}

TEST_F(WindowsBackendRun, AmbiguousPendingIsKeptWhileTheOtherInterfaceIsRestored) {
  windowsGatewayState r = WindowsRecord();
  r.interfaces[0].phase = "pending";
  // The LAN adapter is given a confirmed change from Disabled, so both interfaces are up for
  // restoration and the second can show that the loop went on.
  r.interfaces[1] = {"Ethernet 2", 3, "Disabled", "changed"};
  setWindowsGatewayRecord(&state_, r);
  runner_.Answer(kSnapshotMarker, {Snapshot("Disabled", "Disabled"), Error()});
  const Error ambiguous = Error::New(
      "An unacknowledged forwarding mutation is ambiguous; retaining it and its journal for operator recovery");
  runner_.Answer("An unacknowledged forwarding mutation", {"", ambiguous});
  const Error err = Backend().restoreForwarding();
  // The failure comes back inside a joined error, so it is looked for with Is and not by comparing
  // the message.
  EXPECT_TRUE(err.Is(ambiguous)) << err.message();
  EXPECT_EQ(Record().interfaces[0].phase, "pending");
  EXPECT_EQ(Record().interfaces[1].phase, "restored");
}

TEST_F(WindowsBackendRun, PreflightNeedsOneSourceAndAnEmptyWinNAT) {
  state_.spec.config.AllowedSources = {"10.8.0.0/24", "10.9.0.0/24"};
  EXPECT_EQ(Backend().preflight().message(),
            "Windows WinNAT supports one internal source prefix; configure exactly one allowed_sources CIDR");
  // Two sources are refused on the configuration alone, before PowerShell is started.
  EXPECT_TRUE(runner_.scripts().empty());
  state_.spec.config.AllowedSources = {"10.8.0.0/24"};
  // The text picks out the capability script; its error must come back behind the prefix that
  // names the failed check.
  runner_.Answer("Get-Command", {"", Error::New("WinNAT already has an object (for example Docker/WSL/Hyper-V); "
                                                "refusing to replace or share it")});
  EXPECT_EQ(Backend().preflight().message(),
            "Windows LAN gateway capability check failed: WinNAT already has an object (for example Docker/WSL/"
            "Hyper-V); refusing to replace or share it");
}

// Produces route rows on the tunnel adapter. The default metric is the one derived from the owner
// 0a1b, so an active row counts as owned unless a test passes another metric.
std::string RouteRows(const std::vector<std::pair<std::string, std::string>>& prefix_store, uint32_t metric = 33435) {
  Json rows = Json::array();
  for (const auto& [prefix, store] : prefix_store) {
    rows.push_back({{"Prefix", prefix}, {"Device", "Velora VPN"}, {"IfIndex", 7}, {"Gateway", "0.0.0.0"},
                    {"Metric", metric}, {"Protocol", "NetMgmt"}, {"Store", store}});
  }
  return rows.dump();
}

TEST_F(WindowsBackendRun, RouteInspection) {
  struct Case {
    const char* name;
    std::string rows;
    bool exists, owned;
    const char* error;
  };
  // Ownership takes both the metric and the active store: metric 1 or a persistent row gives a
  // route that exists but is not owned. For the error cases the two flags are not looked at.
  const std::vector<Case> cases = {
      {"absent", RouteRows({{"10.9.0.0/24", "ActiveStore"}}), false, false, ""},
      {"owned", RouteRows({{"10.8.0.0/24", "ActiveStore"}}), true, true, ""},
      {"foreign metric", RouteRows({{"10.8.0.0/24", "ActiveStore"}}, 1), true, false, ""},
      {"persistent only", RouteRows({{"10.8.0.0/24", "PersistentStore"}}), true, false, ""},
      {"both stores", RouteRows({{"10.8.0.0/24", "ActiveStore"}, {"10.8.0.0/24", "PersistentStore"}}), false, false,
       "ambiguous active/persistent Windows return route"},
      {"bad row", R"([{"Prefix":"10.8.0.0/24","Extra":1}])", false, false, "invalid Windows route inventory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A runner per case keeps the script count below to a single inspection.
    ScriptRunner runner;
    runner.Answer("Get-NetRoute", {c.rows, Error()});
    gatewayBackend backend(&state_, &runner, Context::Background(), [] { return Error(); });
    Result<gatewayRouteView> view = backend.inspectRoute("10.8.0.0/24");
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(view.ok()) << view.error().message();
      EXPECT_EQ(view->exists, c.exists);
      EXPECT_EQ(view->owned, c.owned);
      // An absent route has an empty device, the default of the view.
      EXPECT_EQ(view->device, c.exists ? "Velora VPN" : "");
    } else {
      ASSERT_FALSE(view.ok());
      EXPECT_EQ(view.error().message(), c.error);
    }
    EXPECT_EQ(runner.count("-AddressFamily IPv4"), 1u);
  }
}

TEST_F(WindowsBackendRun, InstallAddsTheRouteThenTheNATAndRemovalUndoesBoth) {
  runner_.Answer(kSnapshotMarker, {Snapshot("Enabled", "Enabled"), Error()});
  // An empty route list makes the installation create the return route instead of finding one.
  runner_.Answer("ConvertTo-Json -InputObject @($rows)", {"[]", Error()});
  ASSERT_FALSE(Backend().install());
  const std::vector<std::string> scripts = runner_.scripts();
  // Gives the index of the first script containing the text, or scripts.size() if there is none. A
  // missing New-NetRoute therefore fails the first comparison, as no index is greater.
  auto position = [&](const std::string& needle) {
    for (size_t i = 0; i < scripts.size(); ++i) {
      if (scripts[i].find(needle) != std::string::npos) return i;
    }
    return scripts.size();
  };
  ASSERT_LT(position("New-NetRoute"), position("New-NetNat"));
  // The inactive message belongs to the check that follows creation, so this proves that the NAT
  // is verified after it is made.
  ASSERT_LT(position("New-NetNat"), position("Windows NAT is inactive"));
  // The command goes from the internal prefix straight to ErrorAction, which shows that an
  // internal-only NAT gets no external prefix.
  EXPECT_NE(scripts[position("New-NetNat")].find("New-NetNat -Name 'SSTPG_0a1b000000000000' "
                                                  "-InternalIPInterfaceAddressPrefix '10.8.0.0/24' -ErrorAction Stop"),
            std::string::npos);
  // The mark is kept in the shared state, from which the removal below works with a new backend.
  EXPECT_EQ(state_.routes["10.8.0.0/24"], kGatewayRouteCreated);

  // The NAT is already gone: removal goes on to the owned return route.
  ScriptRunner removal;
  removal.Answer(kSnapshotMarker, {Snapshot("Enabled", "Enabled"), Error()});
  // The row carries the owned metric in the active store; a foreign route would not be the
  // gateway's to delete.
  removal.Answer("ConvertTo-Json -InputObject @($rows)", {RouteRows({{"10.8.0.0/24", "ActiveStore"}}), Error()});
  gatewayBackend backend(&state_, &removal, Context::Background(), [] { return Error(); });
  ASSERT_FALSE(backend.remove());
  EXPECT_EQ(removal.count("if($owned.Count -eq 0){return}"), 1u);
  EXPECT_EQ(removal.count("Remove-NetRoute"), 1u);
}

TEST_F(WindowsBackendRun, RemovalStopsWhenTheIdentityChanged) {
  // The boot id ends in 1 where the record has 0, which stands for a restart since the journal was
  // written.
  runner_.Answer(kSnapshotMarker, {Snapshot("Enabled", "Enabled", "638400000000000001"), Error()});
  EXPECT_EQ(Backend().remove().message(), "Windows gateway boot or LAN address changed; retaining journal");
  // The identity is read before the NAT step, so the error must leave without a removal script
  // having run.
  EXPECT_EQ(runner_.count("Remove-NetNat"), 0u);
}

// Routed mode has no NAT and restores no forwarding: it records the identity of the adapters and
// afterwards just checks that forwarding is on.
TEST_F(WindowsBackendRun, RoutedIdentityAndForwarding) {
  state_ = WindowsState("routed");
  state_.windows_json.clear();
  state_.version = 1;
  // One IPv4 and one IPv6 source put both families in use, which doubles the checks per adapter.
  state_.spec.config.AllowedSources = {"10.8.0.0/24", "fd00:8::/64"};
  runner_.Answer("Ambiguous gateway interface",
                 {R"({"boot_id":"638400000000000000","interfaces":[{"name":"Velora VPN","index":7},)"
                  R"({"name":"Ethernet 2","index":3}],"nat_mode":"routes-only"})",
                  Error()});
  ASSERT_FALSE(Backend().recordRoutedWindowsIdentity());
  EXPECT_EQ(state_.version, 2);
  EXPECT_EQ(Record().nat_mode, kWindowsNATRoutesOnly);
  ASSERT_FALSE(Backend().checkRoutedForwarding());
  // One check per interface and family in use.
  EXPECT_EQ(runner_.count("Gateway IP forwarding is disabled"), 4u);
  // Two of the four checks are for IPv6, one for the tunnel and one for the LAN.
  EXPECT_EQ(runner_.count("-AddressFamily IPv6"), 2u);

  state_.spec.config.AllowedSources = {"10.8.0.0/24"};
  ScriptRunner off;
  // Index 3 is the LAN adapter, so the tunnel check passes first and the error comes from the
  // second. The space after the number keeps it from matching a longer index such as 30.
  off.Answer("-InterfaceIndex 3 ", {"", Error::New("Gateway IP forwarding is disabled")});
  gatewayBackend backend(&state_, &off, Context::Background(), [] { return Error(); });
  EXPECT_EQ(backend.checkRoutedForwarding().message(), "Gateway IP forwarding is disabled");
  // With the IPv6 source gone, that family is left unchecked; otherwise a host without IPv6
  // forwarding would fail for traffic it does not carry.
  EXPECT_EQ(off.count("-AddressFamily IPv6"), 0u);
}

TEST_F(WindowsBackendRun, HealthCheckReadsOneSnapshot) {
  // Without this mark the journal would not list the return route as created, as the intact
  // snapshot shows it.
  state_.routes["10.8.0.0/24"] = kGatewayRouteCreated;
  // The key name occurs in the health script, so the text picks out that script and returns the
  // complete inventory.
  runner_.Answer("static_mappings", {Health(), Error()});
  EXPECT_FALSE(Backend().checkWindowsHealth());
  ScriptRunner failing;
  failing.Answer("static_mappings", {"", Error::New("access denied")});
  gatewayBackend backend(&state_, &failing, Context::Background(), [] { return Error(); });
  // A script that fails is reported as an unreadable health state, with the cause kept, and is not
  // mistaken for a broken gateway.
  EXPECT_EQ(backend.checkWindowsHealth().message(), "cannot read Windows gateway health: access denied");
}

}  // namespace
}  // namespace velora
