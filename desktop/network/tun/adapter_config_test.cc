/*
 * Exercises the adapter configuration steps against an adapter held in memory, so no real network
 * interface is touched. Each test sets the starting state of the fake, runs the whole sequence
 * once through the harness, then compares the returned error, the ordered log of changing calls
 * and the state left behind. The fake checks the caller's identity on every settings, address,
 * DHCP or admin call, as a backend that must not touch a replaced adapter would. Rollback is
 * therefore visible twice: as extra entries in the call log and as restored fields.
 */
#include "desktop/network/tun/adapter_config.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/foundation/os/system_programs.h"

namespace velora {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kInf = 0xFFFFFFFFu;
const std::array<uint8_t, 4> kAddr = {10, 0, 0, 2};

// The default state 4 is one the configuration accepts as ready; the deadline test uses 1 for an
// address that never becomes ready.
windowsTunAddress Row(std::array<uint8_t, 4> ip, uint8_t prefix, uint32_t dad = 4) {
  return windowsTunAddress{ip, prefix, false, dad, 1, 1, kInf, kInf};
}

// An adapter in memory. Records every mutating call; `identity_after` swaps the identity
// after that many identity checks, to simulate another adapter taking the index.
class FakeBackend : public windowsTunNativeBackend {
 public:
  windowsTunIdentity id{5, 77, "0a1b2c3d-0000-4000-8000-000000000001", "SSTP VPN"};
  bool dhcp = false;
  bool dhcp_after_netsh = false;
  bool up = false;
  windowsTunSettings settings{1500, 25, 3, true};
  std::vector<windowsTunAddress> rows;
  uint32_t dad_of_created = 4;
  std::vector<std::string> calls;
  int identity_reads = 0;
  // Negative means the identity never changes. With 8, reads 1 to 8 return the real identity and
  // the ninth onward returns the renamed one.
  int identity_changes_after = -1;
  // Adds a second address at the next read-back (something raced us).
  bool add_stranger_after_create = false;

  Result<windowsTunIdentity> Identity(int) override {
    ++identity_reads;
    // The change is made on a copy because the harness passes `id` itself, by reference, as the
    // expected identity; editing `id` would change both sides of the comparison.
    windowsTunIdentity now = id;
    if (identity_changes_after >= 0 && identity_reads > identity_changes_after) now.Name = "other adapter";
    return now;
  }
  Result<bool> DHCPEnabled(const windowsTunIdentity& i) override {
    if (Error e = checkWindowsTunIdentity(*this, i); !e.ok()) return e;
    return dhcp;
  }
  Result<bool> AdminUp(const windowsTunIdentity& i) override {
    if (Error e = checkWindowsTunIdentity(*this, i); !e.ok()) return e;
    return up;
  }
  Error SetAdminUp(const windowsTunIdentity& i, bool v) override {
    // Checked before recording, so a refused call leaves neither a log entry nor a changed field.
    if (Error e = checkWindowsTunIdentity(*this, i); !e.ok()) return e;
    calls.push_back(v ? "SetAdminUp(true)" : "SetAdminUp(false)");
    up = v;
    return Error();
  }
  Result<windowsTunSettings> Settings(const windowsTunIdentity& i) override {
    if (Error e = checkWindowsTunIdentity(*this, i); !e.ok()) return e;
    return settings;
  }
  Error SetSettings(const windowsTunIdentity& i, const windowsTunSettings& s) override {
    if (Error e = checkWindowsTunIdentity(*this, i); !e.ok()) return e;
    calls.push_back("SetSettings(" + std::to_string(s.MTU) + ")");
    settings = s;
    return Error();
  }
  Result<std::vector<windowsTunAddress>> Addresses(const windowsTunIdentity& i) override {
    if (Error e = checkWindowsTunIdentity(*this, i); !e.ok()) return e;
    return rows;
  }
  Error CreateAddress(const windowsTunIdentity& i, const windowsTunAddress& a) override {
    if (Error e = checkWindowsTunIdentity(*this, i); !e.ok()) return e;
    // Only the last octet is logged, so addresses within one test need different last octets to be
    // told apart.
    calls.push_back("CreateAddress(" + std::to_string(a.IP[3]) + "/" + std::to_string(a.PrefixLength) + ")");
    windowsTunAddress stored = a;
    // The caller's state is overwritten: only the configured address can be held back by
    // `dad_of_created`.
    stored.DadState = a.IP == kAddr ? dad_of_created : 4;
    rows.push_back(stored);
    if (add_stranger_after_create && a.IP == kAddr) rows.push_back(Row({10, 0, 0, 99}, 32));
    return Error();
  }
  Error DeleteAddress(const windowsTunIdentity& i, const windowsTunAddress& a) override {
    if (Error e = checkWindowsTunIdentity(*this, i); !e.ok()) return e;
    calls.push_back("DeleteAddress(" + std::to_string(a.IP[3]) + ")");
    // Matches on the IP alone; prefix and state play no part.
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const auto& r) { return r.IP == a.IP; }), rows.end());
    return Error();
  }
};

struct Harness {
  FakeBackend backend;
  std::vector<std::vector<std::string>> commands;
  int closes = 0;
  int stage_logs = 0;
  Error Run(int mtu = 1400, std::chrono::milliseconds limit = 2000ms) {
    TunCommandRunner run = [&](const std::string& program, const std::vector<std::string>& args) -> Result<std::string> {
      std::vector<std::string> cmd = {program};
      cmd.insert(cmd.end(), args.begin(), args.end());
      commands.push_back(cmd);
      // Stands in for the effect of the command: DHCP goes off unless the test asks for it to stay
      // on.
      backend.dhcp = backend.dhcp_after_netsh;
      return std::string();
    };
    return configureWindowsTunWithStaticCompatibility(
        Context::Background(), limit, backend, kAddr, mtu, backend.id, run,
        [&] {
          // Closing also reports an error, so a test can see from the message alone whether the
          // close ran and its error was joined.
          ++closes;
          return Error::New("close failed");
        },
        [&] { ++stage_logs; });
  }
};

TEST(AdapterConfigTest, ConfiguresFreshAdapterAndVerifies) {
  Harness h;
  h.backend.rows = {Row({169, 254, 3, 4}, 16)};
  ASSERT_TRUE(h.Run().ok());
  EXPECT_TRUE(h.commands.empty());  // DHCP already off: no netsh
  EXPECT_EQ(h.backend.calls, (std::vector<std::string>{"SetAdminUp(true)", "SetSettings(1400)",
                                                       "CreateAddress(2/32)", "DeleteAddress(4)"}));
  EXPECT_EQ(h.backend.settings, (windowsTunSettings{1400, 1, 0, false}));
}

TEST(AdapterConfigTest, DhcpAdapterGetsNetshCommandThenNativeConfiguration) {
  Harness h;
  h.backend.dhcp = true;
  ASSERT_TRUE(h.Run().ok());
  ASSERT_EQ(h.commands.size(), 1u);
  // The system's own netsh by full path (the system folder as Windows reports it), never a
  // bare name found on the search path.
  EXPECT_EQ(h.commands[0],
            (std::vector<std::string>{windowsNetshPath(), "interface", "ipv4", "set", "address",
                                      "name=5", "source=static", "address=10.0.0.2", "mask=255.255.255.255",
                                      "gateway=none", "store=active"}));
  // The close callback belongs to the failure path only, so a successful run leaves the adapter
  // open.
  EXPECT_EQ(h.stage_logs, 1);
  EXPECT_EQ(h.closes, 0);
}

TEST(AdapterConfigTest, FailureAfterCompatibilityStepClosesAdapterAndJoinsErrors) {
  Harness h;
  h.backend.dhcp = true;
  // The right IP with prefix 24 instead of 32 makes the native step fail after the netsh command
  // has already run.
  h.backend.rows = {Row(kAddr, 24)};
  Error err = h.Run();
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(h.closes, 1);
  EXPECT_EQ(err.message(), "existing Wintun IPv4 address has unexpected properties\nclose failed");
}

TEST(AdapterConfigTest, DhcpStillOnAfterNetshFails) {
  Harness h;
  h.backend.dhcp = true;
  h.backend.dhcp_after_netsh = true;
  Error err = h.Run();
  // A substring search, since the close error is joined to this one.
  EXPECT_NE(err.message().find("Wintun DHCP is still enabled after static IPv4 configuration"), std::string::npos);
  EXPECT_EQ(h.closes, 1);
}

TEST(AdapterConfigTest, InvalidMtuChangesNothing) {
  for (int mtu : {500, 70000}) {
    Harness h;
    // An exact match also shows that no close error was joined: with DHCP off, the compatibility
    // change was never attempted.
    EXPECT_EQ(h.Run(mtu).message(), "invalid Wintun IPv4 configuration");
    EXPECT_TRUE(h.backend.calls.empty());
  }
}

TEST(AdapterConfigTest, ExistingManualHostAddressIsKeptOthersRemoved) {
  Harness h;
  h.backend.up = true;
  h.backend.settings = {1400, 1, 0, false};
  h.backend.rows = {Row({10, 0, 0, 7}, 32), Row(kAddr, 32)};
  ASSERT_TRUE(h.Run().ok());
  EXPECT_EQ(h.backend.calls, (std::vector<std::string>{"DeleteAddress(7)"}));
}

TEST(AdapterConfigTest, WrongPrefixUndoesAdminAndSettings) {
  Harness h;
  h.backend.rows = {Row(kAddr, 24)};
  EXPECT_EQ(h.Run().message(), "existing Wintun IPv4 address has unexpected properties");
  // Undo runs in reverse: settings go back to 1500 before the adapter is taken down. The /24
  // address was not created by this run, so it is not deleted.
  EXPECT_EQ(h.backend.calls, (std::vector<std::string>{"SetAdminUp(true)", "SetSettings(1400)", "SetSettings(1500)",
                                                       "SetAdminUp(false)"}));
  EXPECT_FALSE(h.backend.up);
  EXPECT_EQ(h.backend.settings, (windowsTunSettings{1500, 25, 3, true}));
}

TEST(AdapterConfigTest, TentativeAddressHitsDeadlineAndIsRemoved) {
  Harness h;
  // The created address stays in state 1, so the wait can end only by the 250 ms limit, and
  // rollback then removes that address.
  h.backend.dad_of_created = 1;
  Error err = h.Run(1400, 250ms);
  EXPECT_TRUE(err.Is(kErrDeadlineExceeded)) << err.message();
  EXPECT_TRUE(std::find(h.backend.calls.begin(), h.backend.calls.end(), "DeleteAddress(2)") != h.backend.calls.end());
  EXPECT_TRUE(h.backend.rows.empty());
}

TEST(AdapterConfigTest, ReadbackWithSecondAddressFailsAndRollsBack) {
  Harness h;
  // The second address appears together with the created one, so the final read finds two rows
  // where one is expected.
  h.backend.add_stranger_after_create = true;
  Error err = h.Run();
  EXPECT_EQ(err.message(), "Wintun native configuration readback did not match");
  EXPECT_FALSE(h.backend.up);
}

TEST(AdapterConfigTest, RollbackRefusedOnChangedAdapter) {
  Harness h;
  h.backend.rows = {Row(kAddr, 24)};
  // Identity reads: DHCP check, initial reads, SetAdminUp, SetSettings pass; then changed.
  h.backend.identity_changes_after = 8;
  Error err = h.Run();
  EXPECT_NE(err.message().find("refuse Wintun rollback on changed adapter"), std::string::npos) << err.message();
  EXPECT_TRUE(h.backend.up);  // nothing undone
}

TEST(AdapterConfigTest, IdentityCheckNeedsUsableIdentity) {
  FakeBackend b;
  windowsTunIdentity expected = b.id;
  EXPECT_TRUE(checkWindowsTunIdentity(b, expected).ok());
  b.id.LUID = 0;
  // Both sides are zeroed so that they still match: equality is not enough, and a zero LUID is
  // rejected by itself.
  expected.LUID = 0;
  EXPECT_EQ(checkWindowsTunIdentity(b, expected).message(), "Wintun adapter identity changed");
}

}  // namespace
}  // namespace velora
