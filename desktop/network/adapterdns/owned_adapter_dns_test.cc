/*
 * Drives OwnedAdapterDns through install, crash, recovery and repair, checking the adapter's
 * servers and the journal on disk after each step. The parameterised scenarios see only a Rig, so
 * the same bodies run on whatever backend a suite instantiation supplies; here that is an
 * in-memory map of adapters. Some scenarios install first, while others write a journal by hand to
 * reproduce the state a dead process leaves behind. Error converts to true on failure, so
 * ASSERT_FALSE around a call means it succeeded.
 */
#include "desktop/network/adapterdns/owned_adapter_dns.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/network/adapterdns/adapter_dns_family.h"
#include "desktop/network/adapterdns/dns_journal.h"
#include "desktop/network/adapterdns/owned_adapter_dns_test_util.h"
#include "desktop/network/adapter/adapter_identity.h"
#include "desktop/foundation/os/state_store.h"

namespace velora::owneddnstest {
namespace {

// Write compares the whole IPv6 list with this one, so the order here must match the order in
// which Read appends it.
const Strings kSiteLocal = {"fec0:0:0:ffff::1", "fec0:0:0:ffff::2", "fec0:0:0:ffff::3"};

// Adapters by index; a write honours the identity and current-servers guards like the
// real backends. With `placeholders`, an adapter without IPv6 servers reports the three
// site-local addresses, as Windows does.
class FakeAdapterDns : public AdapterDns {
 public:
  std::map<int64_t, windowsAdapterDNS> adapters;
  bool placeholders = false;
  int writes = 0;
  int reads = 0;

  Result<windowsAdapterDNS> Read(int64_t index, bool both) override {
    ++reads;
    auto it = adapters.find(index);
    // An unknown index is an empty result rather than an error; InstallRefusals relies on this to
    // reach the "adapter is absent" message.
    if (it == adapters.end()) return windowsAdapterDNS{};
    windowsAdapterDNS out = it->second;
    if (!both) {
      out.Servers = windowsFamilyServers(out.Servers, false);
    } else if (placeholders && windowsFamilyServers(out.Servers, true).empty()) {
      out.Servers.insert(out.Servers.end(), kSiteLocal.begin(), kSiteLocal.end());
    }
    return out;
  }
  // Both guards run before anything is stored, so a refused write leaves the adapter as it was and
  // is not counted in `writes`.
  Error Write(const Strings& servers, const std::optional<Strings>& expected_current,
              const windowsDNSState& journal) override {
    auto it = adapters.find(journal.interface_index);
    if (it == adapters.end() || it->second.InterfaceGUID != journal.interface_guid) {
      return Error::New("Windows route adapter identity changed");
    }
    // Goes through Read so that the guard compares the same view a caller gets, placeholders
    // included. Only a version 2 journal covers both families; for the others IPv6 servers are
    // left out of the comparison.
    auto now = Read(journal.interface_index, journal.version == 2);
    if (expected_current && now->Servers != *expected_current) {
      return Error::New("Windows adapter DNS changed before owned write");
    }
    ++writes;
    Strings next = windowsFamilyServers(servers, false);
    Strings v6 = windowsFamilyServers(journal.version == 2 ? servers : it->second.Servers, true);
    // Placeholders handed back by a caller are dropped, otherwise a read followed by a write would
    // turn them into configured servers.
    if (v6 != kSiteLocal) next.insert(next.end(), v6.begin(), v6.end());
    it->second.Servers = next;
    return {};
  }
};

// The adapter's stored identity and guid() must be computed from the same index and name, because
// Write refuses a journal whose GUID differs. SetServers and Servers use operator[], which would
// add a blank adapter after RemoveAdapter, so call them only while the adapter is present.
class FakeRig : public Rig {
 public:
  explicit FakeRig(const Strings& servers) {
    fake.adapters[kIndex] = {true, AdapterIdentityGUID(kIndex, "tun0"), servers};
  }
  AdapterDns& backend() override { return fake; }
  std::string guid() override { return AdapterIdentityGUID(kIndex, "tun0"); }
  void SetServers(const Strings& servers) override { fake.adapters[kIndex].Servers = servers; }
  Strings Servers() override { return fake.adapters[kIndex].Servers; }
  void RemoveAdapter() override { fake.adapters.erase(kIndex); }
  FakeAdapterDns fake;
};

std::unique_ptr<Rig> MakeFakeRig(const Strings& servers) { return std::make_unique<FakeRig>(servers); }

TEST_P(OwnedAdapterDnsTest, InstallThenRecoverGivesTheServersBack) {
  auto rig = Make({"192.0.2.53"});
  OwnedAdapterDns owned(rig->backend(), rig->journal, false);
  ASSERT_FALSE(owned.installWindowsDNS(kIndex, {"127.0.0.1"}));
  EXPECT_EQ(rig->Servers(), Strings{"127.0.0.1"});
  auto journal = ReadDnsJournal(rig->journal);
  ASSERT_TRUE(journal.ok() && journal->has_value());
  // A backend whose servers are one list owns both families even for IPv4 servers.
  const int64_t version = rig->backend().OwnsAllFamilies() ? 2 : 1;
  // The backend's own record, if it keeps one.
  const windowsDNSState want{version, kIndex, rig->guid(), {"192.0.2.53"}, {"127.0.0.1"}, (*journal)->original};
  // `original` was copied from the journal just read, so it cannot cause a mismatch here; the
  // expectation covers the other fields.
  EXPECT_EQ(**journal, want);
  ASSERT_FALSE(owned.recoverWindowsDNS());
  EXPECT_EQ(rig->Servers(), Strings{"192.0.2.53"});
  EXPECT_FALSE(JournalExists(*rig));
}

// Each refusal must come before the journal is written, since a leftover journal would make the
// next recovery act on an install that never happened.
TEST_P(OwnedAdapterDnsTest, InstallRefusals) {
  auto rig = Make({"192.0.2.53"});
  OwnedAdapterDns v4only(rig->backend(), rig->journal, false);
  EXPECT_EQ(v4only.installWindowsDNS(kIndex, {"2001:db8::53"}).message(), "IPv6 DNS requires a negotiated IPv6 tunnel");
  // A zero index and an empty server list share one message.
  EXPECT_EQ(v4only.installWindowsDNS(0, {"127.0.0.1"}).message(), "Windows DNS requires an adapter and server addresses");
  EXPECT_EQ(v4only.installWindowsDNS(kIndex, {}).message(), "Windows DNS requires an adapter and server addresses");
  EXPECT_EQ(v4only.installWindowsDNS(kIndex, {"ns.example"}).message(), "invalid Windows DNS server \"ns.example\"");
  // Already in place: nothing written, no journal.
  ASSERT_FALSE(v4only.installWindowsDNS(kIndex, {"192.0.2.53"}));
  EXPECT_FALSE(JournalExists(*rig));
  // On the resolver file this deletes the file itself, which its backend also reports as an absent
  // adapter.
  rig->RemoveAdapter();
  EXPECT_EQ(v4only.installWindowsDNS(kIndex, {"127.0.0.1"}).message(), "Windows DNS adapter is absent");
  EXPECT_FALSE(JournalExists(*rig));
}

TEST_P(OwnedAdapterDnsTest, RecoveryEdgeCases) {
  struct Case {
    const char* name;
    Strings adapter_now;
    windowsDNSState journal;  // interface_guid "" means the rig's own
    // True makes the journal name an adapter other than the one now at kIndex.
    bool other_guid;
    Strings want_after;
    // Empty means that recovery must succeed.
    std::string want_error;
    bool journal_stays;
  };
  const std::vector<Case> cases = {
      {"owned servers are given back", {"127.0.0.1"}, {1, kIndex, "", {"192.0.2.53"}, {"127.0.0.1"}, ""}, false,
       {"192.0.2.53"}, "", false},
      {"user changed them by hand", {"198.51.100.1"}, {1, kIndex, "", {"192.0.2.53"}, {"127.0.0.1"}, ""}, false,
       {"198.51.100.1"}, "", false},
      {"crash before the write", {"192.0.2.53"}, {1, kIndex, "", {"192.0.2.53"}, {"127.0.0.1"}, ""}, false,
       {"192.0.2.53"}, "", false},
      {"empty previous means automatic servers", {"127.0.0.1"}, {1, kIndex, "", {}, {"127.0.0.1"}, ""}, false, {}, "",
       false},
      {"index now belongs to another adapter", {"127.0.0.1"}, {1, kIndex, "", {"192.0.2.53"}, {"127.0.0.1"}, ""}, true,
       {"127.0.0.1"}, "", false},
      {"version 3 is not trusted", {"127.0.0.1"}, {3, kIndex, "", {"192.0.2.53"}, {"127.0.0.1"}, ""}, false,
       {"127.0.0.1"}, "invalid Windows DNS ownership state", true},
      {"empty expected is not trusted", {"127.0.0.1"}, {1, kIndex, "", {"192.0.2.53"}, {}, ""}, false, {"127.0.0.1"},
       "invalid Windows DNS ownership state", true},
      {"server text that is no address", {"127.0.0.1"}, {1, kIndex, "", {"192.0.2.53; x"}, {"127.0.0.1"}, ""}, false,
       {"127.0.0.1"}, "invalid Windows IPv4 DNS server \"192.0.2.53; x\"", true},
      {"dual stack: each family restored where it is still ours", {"127.0.0.1", "::1"},
       {2, kIndex, "", {"192.0.2.53", "2001:db8::53"}, {"127.0.0.1", "::1"}, ""}, false,
       {"192.0.2.53", "2001:db8::53"}, "", false},
      {"dual stack: IPv6 changed by hand stays", {"127.0.0.1", "2001:db8::99"},
       {2, kIndex, "", {"192.0.2.53", "2001:db8::53"}, {"127.0.0.1", "::1"}, ""}, false,
       {"192.0.2.53", "2001:db8::99"}, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = Make(c.adapter_now);
    windowsDNSState journal = c.journal;
    // Filled in only now because a rig's identity can depend on its temporary path, which does not
    // exist while the table is built.
    journal.interface_guid = c.other_guid ? AdapterIdentityGUID(99, "other") : rig->guid();
    WriteJournal(*rig, journal);
    OwnedAdapterDns owned(rig->backend(), rig->journal, true);
    Error err = owned.recoverWindowsDNS();
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want_error);
    EXPECT_EQ(rig->Servers(), c.want_after);
    EXPECT_EQ(JournalExists(*rig), c.journal_stays);
    if (c.journal_stays) {  // an untrusted journal blocks installs too, without changes
      // An install recovers the previous ownership first, so it fails with the recovery's own
      // message before it looks at its new servers.
      EXPECT_EQ(owned.installWindowsDNS(kIndex, {"10.9.9.9"}).message(), c.want_error);
      EXPECT_EQ(rig->Servers(), c.want_after);
    }
  }
}

TEST_P(OwnedAdapterDnsTest, RecoveryWithoutJournalDoesNothing) {
  auto rig = Make({"192.0.2.53"});
  OwnedAdapterDns owned(rig->backend(), rig->journal, true);
  EXPECT_FALSE(owned.recoverWindowsDNS());
  EXPECT_EQ(rig->Servers(), Strings{"192.0.2.53"});
}

TEST_P(OwnedAdapterDnsTest, NextInstallRestoresThePreviousOwnershipFirst) {
  auto rig = Make({"192.0.2.53"});
  {
    OwnedAdapterDns crashed(rig->backend(), rig->journal, false);
    ASSERT_FALSE(crashed.installWindowsDNS(kIndex, {"127.0.0.1"}));
  }  // no recovery: as after kill -9
  OwnedAdapterDns next(rig->backend(), rig->journal, false);
  ASSERT_FALSE(next.installWindowsDNS(kIndex, {"127.0.0.2"}));
  auto journal = ReadDnsJournal(rig->journal);
  ASSERT_TRUE(journal.ok() && journal->has_value());
  EXPECT_EQ((*journal)->previous, Strings{"192.0.2.53"});
  ASSERT_FALSE(next.recoverWindowsDNS());
  EXPECT_EQ(rig->Servers(), Strings{"192.0.2.53"});
  EXPECT_FALSE(JournalExists(*rig));
}

TEST_P(OwnedAdapterDnsTest, RepairMovesAnUntrustedJournalAsideWithoutTouchingDNS) {
  auto rig = Make({"127.0.0.1"});
  WriteJournal(*rig, {3, kIndex, rig->guid(), {"192.0.2.53"}, {"127.0.0.1"}, ""});
  OwnedAdapterDns owned(rig->backend(), rig->journal, false);
  std::string notice;
  ASSERT_FALSE(owned.recoverWindowsDNSForRepair(notice));
  EXPECT_EQ(notice, "untrusted DNS journal moved to " + rig->journal +
                        ".untrusted, DNS servers left unchanged: invalid Windows DNS ownership state");
  EXPECT_FALSE(JournalExists(*rig));
  EXPECT_TRUE(std::filesystem::exists(rig->journal + ".untrusted"));
  EXPECT_EQ(rig->Servers(), Strings{"127.0.0.1"});
  // Installs work again afterwards; a trusted journal is recovered as usual.
  ASSERT_FALSE(owned.installWindowsDNS(kIndex, {"127.0.0.2"}));
  // Cleared so that the text of the first repair cannot be mistaken for a notice from the second.
  notice.clear();
  ASSERT_FALSE(owned.recoverWindowsDNSForRepair(notice));
  EXPECT_EQ(notice, "");
  EXPECT_EQ(rig->Servers(), Strings{"127.0.0.1"});
  EXPECT_FALSE(JournalExists(*rig));
}

INSTANTIATE_TEST_SUITE_P(Fake, OwnedAdapterDnsTest, ::testing::Values(RigKind{"fake", &MakeFakeRig}));

// Uses the fake directly because the placeholder switch is not part of the Rig interface.
TEST(OwnedAdapterDnsFakeTest, SiteLocalPlaceholdersCountAsNoIPv6) {
  FakeRig rig({"127.0.0.1"});
  rig.fake.placeholders = true;
  // Before: no IPv6 servers. After the restore Windows reports the placeholders, which
  // must count as the empty IPv6 family the journal recorded.
  ASSERT_FALSE(WriteDnsJournal(rig.journal, {2, kIndex, rig.guid(), {"192.0.2.53"}, {"127.0.0.1", "::1"}, ""}));
  rig.fake.adapters[kIndex].Servers = {"127.0.0.1", "::1"};
  OwnedAdapterDns owned(rig.fake, rig.journal, true);
  Error err = owned.recoverWindowsDNS();
  ASSERT_TRUE(err.ok()) << err.message();
  // Looks at the stored list, since Read would add the three placeholders to it.
  EXPECT_EQ(rig.fake.adapters[kIndex].Servers, Strings{"192.0.2.53"});
  EXPECT_FALSE(std::filesystem::exists(rig.journal));
}

}  // namespace
}  // namespace velora::owneddnstest
