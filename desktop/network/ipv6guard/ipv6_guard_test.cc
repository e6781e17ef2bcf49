/*
 * Tests the guard's decisions against an in-memory backend and a fake scoped guard, with a real
 * ownership file in a temporary folder. The fixture plays one manager: Parts builds fresh
 * arguments for each call, while the backend, the file path and the scoped slot persist between
 * calls, so a test can install, disturb something and then check or recover. The recorded call
 * list shows which steps ran and in what order, and the error texts tell apart branches that would
 * otherwise look alike.
 */
#include "desktop/network/ipv6guard/ipv6_guard.h"

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "testsupport/file_mode.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// Records every call; holds rules by name; fails on demand.
class FakeGuardBackend : public windowsIPv6GuardBackend {
 public:
  explicit FakeGuardBackend(std::string state_path) : state_path_(std::move(state_path)) {}

  Error Capability() override {
    calls.push_back("Capability");
    return capability;
  }
  Result<std::optional<windowsIPv6Rule>> Lookup(const std::string& name) override {
    calls.push_back("Lookup");
    // Answers with a perfect rule for whatever name is asked, so a freshly drawn name looks taken.
    if (collide_every_name) return std::optional<windowsIPv6Rule>(desiredWindowsIPv6Rule(name));
    auto it = rules.find(name);
    if (it == rules.end()) return std::optional<windowsIPv6Rule>();
    return std::optional<windowsIPv6Rule>(it->second);
  }
  Error Add(const windowsIPv6Rule& rule) override {
    calls.push_back("Add");
    // Looks at the disk at the moment of the call, which is how a test proves that the file was
    // written before the rule.
    file_present_at_add = fs::exists(state_path_);
    // Both switches still report success: one stores nothing, the other stores an altered rule
    // under the requested name. The guard can notice either only by reading back.
    if (!add_invisible) rules[rule.Name] = after_add ? after_add(rule) : rule;
    return Error();
  }
  Error Delete(const windowsIPv6Rule& rule) override {
    calls.push_back("Delete");
    // Reports success even when the rule stays, so that only a second Lookup can find it.
    if (!delete_sticks) rules.erase(rule.Name);
    return Error();
  }

  std::map<std::string, windowsIPv6Rule> rules;
  std::vector<std::string> calls;
  Error capability;
  bool collide_every_name = false;
  bool add_invisible = false;
  bool delete_sticks = false;
  bool file_present_at_add = false;
  std::function<windowsIPv6Rule(windowsIPv6Rule)> after_add;

 private:
  std::string state_path_;
};

class FakeTransportGuard : public legacyTransportGuard {
 public:
  explicit FakeTransportGuard(legacyIPv6Transport built) : built_(std::move(built)) {}
  Error Close() override {
    ++closes;
    // A failed close leaves the guard open and still verifiable, so the same object can be closed
    // again later.
    if (close_error) return close_error;
    open = false;
    return Error();
  }
  Error Verify(const legacyIPv6Transport& transport) override {
    // A closed guard and a different transport give the same message, so a test must know which of
    // the two it has caused.
    if (!open || transport != built_) return Error::New("IPv6 transport firewall session changed");
    return Error();
  }
  bool open = true;
  int closes = 0;
  Error close_error;

 private:
  legacyIPv6Transport built_;
};

const legacyIPv6Transport kTransport{{"2001:db8::2", 50000}, {"2001:db8::1", 443}};

class IPv6GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = root_ + "/Corvel/windows-ipv6-guard-v1.json";
    // The member is constructed before path_ has its value, so it is replaced by a backend that
    // watches the right file.
    backend_ = FakeGuardBackend(path_);
  }
  IPv6GuardParts Parts(bool ipv6_transport = false) {
    IPv6GuardParts parts;
    parts.backend = &backend_;
    parts.statePath = path_;
    // A null transport selects the persistent rule, a set one the scoped guard.
    if (ipv6_transport) parts.transport = std::make_shared<legacyIPv6Transport>(kTransport);
    // Points at the fixture's own slot, so a guard made by one call is found by the next although
    // the parts are new.
    parts.scoped = &scoped_;
    parts.newTransportGuard = [this](const legacyIPv6Transport& t) {
      // Counts attempts, failed ones too; an unchanged count after a second install shows that the
      // guard was reused.
      ++created_;
      TransportGuardCreation made;
      if (create_error_) {
        made.err = create_error_;
        return made;
      }
      made.guard = std::make_shared<FakeTransportGuard>(t);
      return made;
    };
    return parts;
  }
  void WriteState(const std::string& text) {
    const fs::path folder = testsupport::Utf8Path(path_).parent_path();
    fs::create_directories(folder);
    // The file is made here without the state writer, so the test itself gives folder and file
    // their owner-only modes.
    ASSERT_TRUE(testsupport::SetTestFileMode(testsupport::PathUtf8(folder), 0700));
    { std::ofstream(testsupport::Utf8Path(path_), std::ios::binary) << text; }
    ASSERT_TRUE(testsupport::SetTestFileMode(path_, 0600));
  }
  std::string OwnedName() {
    auto state = readWindowsIPv6GuardState(path_);
    EXPECT_TRUE(state.ok() && *state);
    return state.ok() && *state ? (*state)->RuleName : "";
  }

  // Members are initialised in the order of declaration, so temp_ must stay above root_, which is
  // taken from it.
  testsupport::TempDir temp_{"velora-v6guard"};
  const std::string root_ = temp_.str();
  std::string path_;
  FakeGuardBackend backend_{""};
  std::shared_ptr<legacyTransportGuard> scoped_;
  Error create_error_;
  int created_ = 0;
};

TEST(IPv6GuardRuleTest, NamesAndRemoteAddresses) {
  auto made = newWindowsIPv6RuleName();
  ASSERT_TRUE(made.ok());
  EXPECT_TRUE(validWindowsIPv6RuleName(*made));
  EXPECT_NE(*made, *newWindowsIPv6RuleName());
  EXPECT_TRUE(validWindowsIPv6RuleName("SSTP-IPv6-0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(validWindowsIPv6RuleName("SSTP-IPv6-0123456789abcdef0123456789abcde"));    // 41
  // Has the full 42 characters, so the digit test and not the length test refuses it.
  EXPECT_FALSE(validWindowsIPv6RuleName("SSTP-IPv6-0123456789abcdef0123456789abcdeg"));   // not hex
  EXPECT_FALSE(validWindowsIPv6RuleName("sstp-ipv6-0123456789abcdef0123456789abcdef"));   // prefix case

  struct Case {
    std::vector<std::string> prefixes;
    bool want;
  } cases[] = {
      {{"::/1", "8000::/1"}, true},   {{" 8000::/1", "::/1 "}, true}, {{"::/0"}, true},
      {{"2001:db8::/32"}, false},     {{"::1/1", "8000::/1"}, false}, {{"::/1"}, false},
      {{"::/1", "8000::/1", "::/0"}, false}, {{}, false},            {{"0.0.0.0/0"}, false},
      {{"::ffff:0.0.0.0/96"}, false}, {{"::/1", "::/1"}, false},
  };
  // Blanks around a prefix are trimmed and the order of the halves is free. One half alone, one
  // half twice, a third prefix, host bits and IPv4 in plain or mapped form all fail.
  for (const Case& c : cases) EXPECT_EQ(windowsIPv6RemoteAddressesCoverAll(c.prefixes), c.want) << c.prefixes.size();

  const windowsIPv6Rule want = desiredWindowsIPv6Rule("SSTP-IPv6-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(want.Description, "Corvel IPv6 bypass guard; owner=SSTP-IPv6-0123456789abcdef0123456789abcdef");
  windowsIPv6Rule inactive = want;
  inactive.Active = false;
  EXPECT_TRUE(sameWindowsIPv6Rule(inactive, want));  // Active is tested apart
  std::vector<std::function<void(windowsIPv6Rule&)>> changes = {
      [](auto& r) { r.Description += " "; },         [](auto& r) { r.Group = "Other"; },
      [](auto& r) { r.Action = "Allow"; },           [](auto& r) { r.Unrestricted = false; },
      [](auto& r) { r.RemoteAddress = {"2001:db8::/32"}; }, [](auto& r) { r.Enabled = "true"; },
  };
  // Each change is made to a fresh copy, so every refusal is due to one field. "true" for "True"
  // fails too, since the texts are compared with their case.
  for (auto& change : changes) {
    windowsIPv6Rule changed = want;
    change(changed);
    EXPECT_FALSE(sameWindowsIPv6Rule(changed, want));
  }
}

TEST_F(IPv6GuardTest, FirstInstallWritesOwnershipBeforeTheRuleThenRecoveryRemovesBoth) {
  backend_ = FakeGuardBackend(path_);
  ASSERT_TRUE(installIPv6GuardLocked(Parts()).ok());
  EXPECT_TRUE(backend_.file_present_at_add);
  const std::string name = OwnedName();
  ASSERT_EQ(backend_.rules.count(name), 1u);
  // The first Lookup looks for a name collision, the second reads the new rule back.
  EXPECT_EQ(backend_.calls, (std::vector<std::string>{"Capability", "Lookup", "Add", "Lookup"}));

  EXPECT_TRUE(checkIPv6GuardLocked(Parts()).ok());
  backend_.calls.clear();
  EXPECT_TRUE(installIPv6GuardLocked(Parts()).ok());  // already in place: nothing changes
  // One Lookup finds the recorded rule matching and active, and install returns before Add.
  EXPECT_EQ(backend_.calls, (std::vector<std::string>{"Capability", "Lookup"}));

  ASSERT_TRUE(recoverIPv6GuardLocked(Parts()).ok());
  EXPECT_TRUE(backend_.rules.empty());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(IPv6GuardTest, CrashBeforeTheRuleLeavesOnlyTheFile) {
  backend_ = FakeGuardBackend(path_);
  const std::string name = "SSTP-IPv6-00112233445566778899aabbccddeeff";
  WriteState(R"({"version":1,"rule_name":")" + name + R"("})");
  ASSERT_TRUE(installIPv6GuardLocked(Parts()).ok());  // re-created under the recorded name
  EXPECT_EQ(backend_.rules.count(name), 1u);

  backend_.rules.clear();
  backend_.calls.clear();
  ASSERT_TRUE(recoverIPv6GuardLocked(Parts()).ok());
  EXPECT_FALSE(fs::exists(path_));
  // With no rule found, recovery skips Delete and the second Lookup and goes straight to the file.
  EXPECT_EQ(backend_.calls, (std::vector<std::string>{"Lookup"}));
}

TEST_F(IPv6GuardTest, ForeignChangesAreReportedAndKept) {
  std::vector<std::function<void(windowsIPv6Rule&)>> changes = {
      [](auto& r) { r.Description = "someone else"; },
      [](auto& r) { r.Group = "Elsewhere"; },
      [](auto& r) { r.Unrestricted = false; },  // a port condition
      [](auto& r) { r.Action = "Allow"; },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    backend_ = FakeGuardBackend(path_);
    // The previous pass leaves its file in place by design. Without this the next install would
    // reuse the old name instead of starting afresh.
    fs::remove_all(root_ + "/Corvel");
    ASSERT_TRUE(installIPv6GuardLocked(Parts()).ok());
    const std::string name = OwnedName();
    // Edits the stored rule directly, as another program would, without going through the
    // backend's calls.
    changes[i](backend_.rules[name]);
    EXPECT_EQ(installIPv6GuardLocked(Parts()).message(), "owned Windows IPv6 rule changed; preserving it");
    EXPECT_EQ(checkIPv6GuardLocked(Parts()).message(), "Windows IPv6 guard is absent or changed");
    EXPECT_EQ(recoverIPv6GuardLocked(Parts()).message(), "owned Windows IPv6 rule changed; preserving it");
    EXPECT_EQ(backend_.rules.count(name), 1u);
    EXPECT_TRUE(fs::exists(path_));
    // The backend is new in each pass, so the count covers this change alone.
    EXPECT_EQ(std::count(backend_.calls.begin(), backend_.calls.end(), "Delete"), 0);
  }
}

TEST_F(IPv6GuardTest, InactiveRuleAndFailedVerificationAndStickyDeletion) {
  backend_ = FakeGuardBackend(path_);
  // The rule comes back equal in every compared field but not active, so it passes the match and
  // fails the separate Active test.
  backend_.after_add = [](windowsIPv6Rule r) {
    r.Active = false;
    return r;
  };
  EXPECT_EQ(installIPv6GuardLocked(Parts()).message(),
            "Windows IPv6 guard could not be verified in effective firewall policy");
  EXPECT_TRUE(fs::exists(path_));  // rule and file stay for recovery
  // The message differs from the first install's because the file and rule now exist: this run
  // takes the branch for a recorded rule and never calls Add.
  EXPECT_EQ(installIPv6GuardLocked(Parts()).message(), "Windows IPv6 rule is excluded by effective firewall policy");
  EXPECT_EQ(checkIPv6GuardLocked(Parts()).message(), "Windows IPv6 guard is absent or changed");

  backend_.delete_sticks = true;
  // An inactive rule still matches its fingerprint, so recovery gets as far as Delete and then
  // finds the rule again on reading back.
  EXPECT_EQ(recoverIPv6GuardLocked(Parts()).message(), "owned Windows IPv6 rule remains after deletion");
  EXPECT_TRUE(fs::exists(path_));
  backend_.delete_sticks = false;
  EXPECT_TRUE(recoverIPv6GuardLocked(Parts()).ok());
  EXPECT_FALSE(fs::exists(path_));

  backend_.after_add = nullptr;
  // The recovery above removed the file, so this install draws a new name; Add reports success,
  // yet the read-back finds nothing.
  backend_.add_invisible = true;
  EXPECT_EQ(installIPv6GuardLocked(Parts()).message(),
            "Windows IPv6 guard could not be verified in effective firewall policy");
}

TEST_F(IPv6GuardTest, CollisionCapabilityAndBadOwnership) {
  backend_ = FakeGuardBackend(path_);
  backend_.collide_every_name = true;
  EXPECT_EQ(installIPv6GuardLocked(Parts()).message(), "Windows IPv6 rule name collision");
  // The collision is found before the file is written, so no name belonging to another rule is
  // ever recorded as owned.
  EXPECT_FALSE(fs::exists(path_));

  backend_ = FakeGuardBackend(path_);
  backend_.capability = Error::New("Windows Firewall services are not running");
  EXPECT_EQ(installIPv6GuardLocked(Parts()).message(), "Windows Firewall services are not running");
  EXPECT_EQ(checkIPv6GuardLocked(Parts()).message(), "Windows Firewall services are not running");
  // Each call stops at Capability, before it reads the file or looks up a rule.
  EXPECT_EQ(backend_.calls, (std::vector<std::string>{"Capability", "Capability"}));

  backend_ = FakeGuardBackend(path_);
  EXPECT_EQ(checkIPv6GuardLocked(Parts()).message(), "Windows IPv6 protection ownership is absent");
  backend_.calls.clear();
  EXPECT_TRUE(recoverIPv6GuardLocked(Parts()).ok());  // nothing owned: nothing runs
  EXPECT_TRUE(backend_.calls.empty());

  // In turn: an unknown version, a name one digit short at 41 characters, and a version written as
  // a floating-point number, which is not read as the integer 1.
  for (const std::string& bad : {std::string(R"({"version":2,"rule_name":"SSTP-IPv6-00112233445566778899aabbccddeeff"})"),
                                 std::string(R"({"version":1,"rule_name":"SSTP-IPv6-00112233445566778899aabbccddeef"})"),
                                 std::string(R"({"version":1.0,"rule_name":"SSTP-IPv6-00112233445566778899aabbccddeeff"})")}) {
    WriteState(bad);
    EXPECT_EQ(installIPv6GuardLocked(Parts()).message(), "invalid Windows IPv6 guard ownership state");
    EXPECT_EQ(checkIPv6GuardLocked(Parts()).message(), "invalid Windows IPv6 guard ownership state");
    EXPECT_EQ(recoverIPv6GuardLocked(Parts()).message(), "invalid Windows IPv6 guard ownership state");
  }
  WriteState(R"({"version":1,"rule_name":"SSTP-IPv6-00112233445566778899aabbccddeeff","extra":1})");
  EXPECT_FALSE(recoverIPv6GuardLocked(Parts()).ok());  // unknown keys are refused
}

TEST_F(IPv6GuardTest, IPv6TransportUsesTheScopedGuardAndRemovesAnOldPersistentRule) {
  backend_ = FakeGuardBackend(path_);
  ASSERT_TRUE(installIPv6GuardLocked(Parts()).ok());  // an earlier connection over IPv4
  // The persistent rule is still there, but over IPv6 only the scoped guard counts, and the slot
  // is empty.
  EXPECT_EQ(checkIPv6GuardLocked(Parts(true)).message(), "IPv6 transport firewall session is missing");

  ASSERT_TRUE(installIPv6GuardLocked(Parts(true)).ok());
  EXPECT_EQ(created_, 1);
  ASSERT_TRUE(scoped_);
  EXPECT_TRUE(backend_.rules.empty());
  EXPECT_FALSE(fs::exists(path_));
  EXPECT_TRUE(checkIPv6GuardLocked(Parts(true)).ok());
  EXPECT_TRUE(installIPv6GuardLocked(Parts(true)).ok());  // verified, not re-created
  EXPECT_EQ(created_, 1);
  // The IPv6 branches of install and check return before the backend is asked for its capability.
  EXPECT_EQ(std::count(backend_.calls.begin(), backend_.calls.end(), "Capability"), 1);  // only the IPv4 install

  IPv6GuardParts moved = Parts(true);
  // Only the remote port differs, 8443 for 443, which is enough to make it another connection.
  moved.transport = std::make_shared<legacyIPv6Transport>(
      legacyIPv6Transport{kTransport.Local, {kTransport.Remote.Address, 8443}});
  EXPECT_EQ(checkIPv6GuardLocked(moved).message(), "IPv6 transport firewall session changed");
  // Install does not swap the guard for one that fits. The slot has to be emptied by recovery
  // before a new transport can be guarded.
  EXPECT_EQ(installIPv6GuardLocked(moved).message(), "IPv6 transport firewall session changed");

  auto* fake = static_cast<FakeTransportGuard*>(scoped_.get());
  fake->close_error = Error::New("FwpmEngineClose0: access denied");
  EXPECT_EQ(recoverIPv6GuardLocked(Parts(true)).message(), "FwpmEngineClose0: access denied");
  // Recovery returns the error before it resets the slot; a reset here would lose the object that
  // has to be closed.
  EXPECT_TRUE(scoped_);  // kept for another attempt
  fake->close_error = Error();
  EXPECT_TRUE(recoverIPv6GuardLocked(Parts(true)).ok());
  EXPECT_FALSE(scoped_);
  EXPECT_EQ(checkIPv6GuardLocked(Parts(true)).message(), "IPv6 transport firewall session is missing");

  create_error_ = Error::New("IPv6 transport interface is absent");
  EXPECT_EQ(installIPv6GuardLocked(Parts(true)).message(), "IPv6 transport interface is absent");
  // The factory returned no guard beside its error, so the slot stays empty and recovery has
  // nothing to close.
  EXPECT_FALSE(scoped_);
}

}  // namespace
}  // namespace velora
