/*
 * Exercises the store that keeps a signed-in exit identity in a JSON file and its tokens as a
 * bundle in a separate credential store, the two joined by a reference written in the file. Most
 * tests sign in through install, then alter the file, the in-memory credential map or its failure
 * switches, and check both the returned code and what is left on either side. The tables at the
 * start, in the middle and near the end feed hand-made files or bundles past install, so that the
 * checks made on reading are what is tested. The last tests cover the file lock, the reference
 * format and the time format.
 */
#include "ternwick/state/network_exit_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "ternwick/accountapi/exit_identifiers.h"
#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/state/memory_credentials_test_util.h"
#include "ternwick/state/state_file_lock.h"
#include "testsupport/temp_dir.h"

namespace velora::ternwick::state {
namespace {

const std::string kHardware = "windows-hw-sha256-" + std::string(64, 'a');

// The expiry lies one hour ahead and is cut to whole microseconds, because the sign-in test
// compares it for equality after a trip through the file. Two records differ in identity only when
// `device` differs.
exitIdentityRecord record(const std::string& device = "dev-1") {
  exitIdentityRecord r;
  r.AccountLabel = "alice";
  r.APIBase = "https://account.example:8443";
  r.OwnerID = "owner-1";
  r.DeviceID = device;
  r.HardwareID = kHardware;
  r.ControlURL = "https://control.example";
  r.ExpiresAt = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()) +
                std::chrono::hours(1);
  return r;
}

// Copies the four identity fields out of the record, so a bundle matches its record unless a test
// changes one of them afterwards.
exitCredentialBundle bundleFor(const exitIdentityRecord& r, const std::string& sstp = "sstp-token") {
  return {r.APIBase, r.OwnerID, r.DeviceID, r.HardwareID, sstp, "refresh-token"};
}

// Binary mode keeps the comparison exact to the byte. A file that cannot be opened reads as an
// empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Replaces the whole file. The temporary stream closes at the end of the statement, so the bytes
// are readable by the next one; it does not create folders, which is why some tests make `data`
// first.
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Builds the accepted shape: the prefix, 64 hex digits, a slash and 32 hex digits. `fill` has to
// be a hex digit for the result to be valid.
std::string ref(char fill) { return std::string(kCredentialRefPrefix) + std::string(64, fill) + "/" + std::string(32, fill); }

// Members are initialised in the order declared: path_ needs dir_, and store_ needs path_ and
// creds_. The credentials are shared with the store, so a test can inspect its entries or make its
// writes and deletions fail midway.
class StoreTest : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  std::string path_ = dir_ / "data/network-exit-v1.json";
  std::shared_ptr<memoryCredentials> creds_ = std::make_shared<memoryCredentials>();
  networkExitStore store_{path_, creds_};
  Ctx ctx_ = Context::Background();
};

TEST_F(StoreTest, FileLimitsAndVersionsTable) {
  std::string refs = "[";
  // `i % 6` keeps the fill between 'a' and 'f', all hex digits. The references therefore repeat,
  // and the limit is on the number of entries: the accepted list of 16 holds only six different
  // values.
  for (int i = 0; i < 17; ++i) refs += std::string(i ? "," : "") + "\"" + ref(static_cast<char>('a' + i % 6)) + "\"";
  refs += "]";
  std::string sixteen = "[";
  for (int i = 0; i < 16; ++i) sixteen += std::string(i ? "," : "") + "\"" + ref(static_cast<char>('a' + i % 6)) + "\"";
  sixteen += "]";
  // Spaces after a JSON value are legal, so padding this text to 32768 or 32769 bytes leaves the
  // size as the only difference between the first two rows.
  const std::string base = "{\"schemaVersion\":1,\"resumeOnLaunch\":false,\"requested\":false}";
  // Under version 0 or with no version, the file loads even though `requested` is true without an
  // identity, or is a string. The same lone `requested` under version 1 is refused.
  struct row {
    const char* name;
    std::string text;
    bool ok;
  } rows[] = {
      {"exactly 32768 bytes", base + std::string(32768 - base.size(), ' '), true},
      {"32769 bytes", base + std::string(32769 - base.size(), ' '), false},
      {"schemaVersion 0", "{\"schemaVersion\":0,\"requested\":true}", true},
      {"schemaVersion absent", "{\"requested\":\"ignored\"}", true},
      {"schemaVersion 2", "{\"schemaVersion\":2}", false},
      {"empty scope", "{\"schemaVersion\":1,\"scope\":\"\"}", false},
      {"no scope key", "{\"schemaVersion\":1}", true},
      {"16 retired references", "{\"schemaVersion\":1,\"retiredCredentialRefs\":" + sixteen + "}", true},
      {"17 retired references", "{\"schemaVersion\":1,\"retiredCredentialRefs\":" + refs + "}", false},
      {"requested without identity", "{\"schemaVersion\":1,\"requested\":true}", false},
      {"not JSON", "{", false},
      {"trailing text", "{\"schemaVersion\":1} x", false},
  };
  std::filesystem::create_directories(dir_ / "data");
  for (const row& r : rows) {
    put(path_, r.text);
    auto got = store_.metadata(ctx_);
    EXPECT_EQ(got.ok(), r.ok) << r.name;
    if (!r.ok) {
      EXPECT_TRUE(got.error().Is(exitcodes::kProtocolRejected)) << r.name;
      EXPECT_EQ(slurp(path_), r.text) << r.name << ": a refused file is never touched";
    }
  }
}

// Follows one identity through its life; each step relies on the state the previous one left. An
// empty key with false signs in, while the current key with true and the token last seen
// refreshes.
TEST_F(StoreTest, SignInRefreshAndSignOut) {
  // With no state file yet, info still succeeds and reports the signed-out defaults, the zero time
  // standing in for an expiry.
  auto info = store_.info(ctx_);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->MarshalJSON(),
            "{\"schemaVersion\":1,\"signedIn\":false,\"expiresAt\":\"0001-01-01T00:00:00Z\",\"enableIPv6\":false,"
            "\"resumeOnLaunch\":false,\"requested\":false,\"scope\":\"platform_pool\","
            "\"credentialCleanupRequired\":false}");

  const exitIdentityRecord r = record();
  ASSERT_FALSE(store_.install(ctx_, "", false, r, bundleFor(r)));
  ASSERT_EQ(creds_->entries.size(), 1u);
  auto read = store_.read(ctx_);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->bundle.SSTP, "sstp-token");
  // The token must be found only through the credential store, never in the file.
  EXPECT_EQ(slurp(path_).find("sstp-token"), std::string::npos);
  EXPECT_EQ(*store_.Read(ctx_, r.tokenReference()), "sstp-token");
  // Read accepts the identity's token reference. The bundle's own reference, although it names a
  // stored entry, is refused as a conflict.
  EXPECT_TRUE(store_.Read(ctx_, read->state.CredentialRef).error().Is(exitcodes::kIdentityConflict));

  auto run = store_.beginRun(ctx_, true, true);
  ASSERT_TRUE(run.ok());
  EXPECT_TRUE(run->Requested && run->EnableIPv6 && run->ResumeOnLaunch);
  // beginRun has set Requested, and while that holds the IPv6 choice cannot be changed.
  EXPECT_TRUE(store_.setIPv6(ctx_, false).Is(exitcodes::kAlreadyRunning));

  // A refresh that another process already rotated is refused and writes nothing new.
  EXPECT_TRUE(store_.install(ctx_, r.key(), true, r, bundleFor(r, "rotated"), std::string("stale"))
                  .Is(exitcodes::kIdentityConflict));
  EXPECT_EQ(creds_->entries.size(), 1u);
  // The same six fields: only the identity (expiry) is rewritten.
  exitIdentityRecord later = r;
  later.ExpiresAt += std::chrono::hours(1);
  ASSERT_FALSE(store_.install(ctx_, r.key(), true, later, bundleFor(r), std::string("sstp-token")));
  EXPECT_EQ(creds_->entries.size(), 1u);
  // An unchanged entry count would also fit a refresh that did nothing, so the new expiry is read
  // back from the file.
  EXPECT_EQ(store_.metadata(ctx_)->Identity->ExpiresAt, later.ExpiresAt);
  // A rotated token: a new bundle under a new reference, the old one deleted, intent kept.
  ASSERT_FALSE(store_.install(ctx_, r.key(), true, later, bundleFor(r, "sstp-2"), std::string("sstp-token")));
  ASSERT_EQ(creds_->entries.size(), 1u);
  auto after = store_.read(ctx_);
  EXPECT_EQ(after->bundle.SSTP, "sstp-2");
  // These flags came from beginRun; a refresh has to carry them over, or a token rotation would
  // drop the user's request.
  EXPECT_TRUE(after->state.Requested && after->state.EnableIPv6);

  auto out = store_.logout(ctx_);
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out->damagedMovedTo.empty());
  EXPECT_TRUE(creds_->entries.empty());
  EXPECT_FALSE(store_.info(ctx_)->SignedIn);
}

TEST_F(StoreTest, FailedCredentialWriteLeavesTheFileUnchanged) {
  const exitIdentityRecord r = record();
  ASSERT_FALSE(store_.install(ctx_, "", false, r, bundleFor(r)));
  const std::string before = slurp(path_);
  // A copy of the whole map, so the comparison at the end catches a changed value as well as an
  // added or missing entry.
  const auto entries = creds_->entries;
  creds_->failSet = true;
  const exitIdentityRecord other = record("dev-2");
  EXPECT_TRUE(store_.install(ctx_, "", false, other, bundleFor(other)).Is(exitcodes::kCredentialUnavailable));
  EXPECT_EQ(slurp(path_), before);
  EXPECT_EQ(creds_->entries, entries);
}

// The injected writer lets the first state write through and fails the second, so install must
// write the file more than once for this test to pass. Later writes work again, which leaves
// cleanup able to record its result. Afterwards neither a bundle nor a signed-in identity may
// remain.
TEST_F(StoreTest, FailedStateWriteDeletesTheNewBundle) {
  int writes = 0;
  networkExitStore store(path_, creds_, [&](const std::string& p, const std::string& bytes) -> Error {
    if (++writes == 2) return Error::New("disk full");
    return networkExitStore::writeExitState(p, bytes);
  });
  const exitIdentityRecord r = record();
  EXPECT_TRUE(store.install(ctx_, "", false, r, bundleFor(r)).Is(exitcodes::kCredentialUnavailable));
  EXPECT_TRUE(creds_->entries.empty());
  EXPECT_FALSE(store.info(ctx_)->SignedIn);
}

TEST_F(StoreTest, FailedOldBundleDeletionIsRetiredAndRetried) {
  const exitIdentityRecord r = record();
  ASSERT_FALSE(store_.install(ctx_, "", false, r, bundleFor(r)));
  creds_->failDelete = true;
  // The error reports the old bundle that could not be deleted. It does not sign the user out:
  // info still shows an identity, plus the flag that cleanup is owed.
  EXPECT_TRUE(store_.install(ctx_, "", false, r, bundleFor(r, "sstp-2")).Is(exitcodes::kCredentialUnavailable));
  EXPECT_TRUE(store_.info(ctx_)->SignedIn);
  EXPECT_TRUE(store_.info(ctx_)->CredentialCleanupRequired);
  creds_->failDelete = false;
  // Once deletions work again, sign-out removes the current bundle and the one left over, and the
  // cleanup flag clears.
  ASSERT_TRUE(store_.logout(ctx_).ok());
  EXPECT_TRUE(creds_->entries.empty());
  EXPECT_FALSE(store_.info(ctx_)->CredentialCleanupRequired);
}

TEST_F(StoreTest, BundleChecksTable) {
  const exitIdentityRecord r = record();
  ASSERT_FALSE(store_.install(ctx_, "", false, r, bundleFor(r)));
  // The reference the file names. Writing under it puts a bad secret exactly where read will look,
  // without install seeing it.
  const std::string key = store_.metadata(ctx_)->CredentialRef;
  exitCredentialBundle longSSTP = bundleFor(r, std::string(1025, 's'));
  exitCredentialBundle emptyRefresh = bundleFor(r);
  emptyRefresh.Refresh.clear();
  exitCredentialBundle otherDevice = bundleFor(r);
  otherDevice.Device = "dev-9";
  struct row {
    const char* name;
    std::string secret;
    Error want;
  } rows[] = {
      {"1025-byte sstp", encodeBundle(longSSTP), exitcodes::kIdentityConflict},
      {"empty refresh", encodeBundle(emptyRefresh), exitcodes::kIdentityConflict},
      {"other device", encodeBundle(otherDevice), exitcodes::kIdentityConflict},
      {"2401 bytes", std::string(2401, ' '), exitcodes::kCredentialUnavailable},
      {"not JSON", "nope", exitcodes::kCredentialUnavailable},
  };
  // Each row overwrites the same entry, so no row depends on the one before. Bundles that decode
  // but break a rule or name another device are conflicts; the other two secrets count as
  // unavailable credentials.
  for (const row& rr : rows) {
    creds_->entries[key] = rr.secret;
    EXPECT_TRUE(store_.read(ctx_).error().Is(rr.want)) << rr.name;
  }
}

TEST_F(StoreTest, DamagedFileRefusesSignInButSignOutMovesItAside) {
  std::filesystem::create_directories(dir_ / "data");
  put(path_, "{\"schemaVersion\":7}");
  const exitIdentityRecord r = record();
  EXPECT_TRUE(store_.install(ctx_, "", false, r, bundleFor(r)).Is(exitcodes::kProtocolRejected));
  // The damaged file is detected before a bundle is stored, so a refused sign-in leaves no
  // orphaned tokens.
  EXPECT_TRUE(creds_->entries.empty());
  auto out = store_.logout(ctx_);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->damagedMovedTo, path_ + ".damaged");
  EXPECT_EQ(slurp(path_ + ".damaged"), "{\"schemaVersion\":7}");
  // With the damaged file out of the way, the same sign-in now succeeds.
  EXPECT_FALSE(store_.install(ctx_, "", false, r, bundleFor(r)));
}

// A signed-in state damaged afterwards: sign-out still removes the device-token bundle
// the file names, while a reference of another shape or a second copy is left alone.
TEST_F(StoreTest, SignOutOfADamagedStateRemovesTheBundlesItNames) {
  const exitIdentityRecord r = record();
  ASSERT_FALSE(store_.install(ctx_, "", false, r, bundleFor(r)));
  // Taken while the file is still readable, since metadata refuses it after the damage.
  const std::string currentRef = store_.metadata(ctx_)->CredentialRef;
  ASSERT_EQ(creds_->entries.count(currentRef), 1u);
  // Has the right prefix but not the hex shape, so sign-out must not take it for one of its
  // bundles.
  const std::string unrelated = std::string(kCredentialRefPrefix) + "not-a-reference";
  creds_->entries[unrelated] = "kept";
  std::string damaged = slurp(path_);
  // Keeps three characters beyond the reference, so the reference survives whole while the JSON is
  // left unclosed.
  damaged.resize(damaged.find(currentRef) + currentRef.size() + 3);  // cut off mid-record
  put(path_, damaged + currentRef + unrelated);
  const Error refused = store_.metadata(ctx_).error();
  ASSERT_TRUE(refused.Is(exitcodes::kProtocolRejected));
  // The message stays the bare public code; the path travels in the typed error, for callers that
  // ask for it.
  EXPECT_EQ(refused.message(), "protocol_rejected");
  ASSERT_NE(refused.As<DamagedExitState>(), nullptr);
  EXPECT_EQ(refused.As<DamagedExitState>()->path, path_);

  auto out = store_.logout(ctx_);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->damagedMovedTo, path_ + ".damaged");
  EXPECT_EQ(creds_->entries.count(currentRef), 0u);
  EXPECT_EQ(creds_->entries.count(unrelated), 1u);
  auto info = store_.info(ctx_);
  ASSERT_TRUE(info.ok());
  EXPECT_FALSE(info->SignedIn);
  EXPECT_FALSE(info->CredentialCleanupRequired);
}

TEST_F(StoreTest, IdentityRulesTable) {
  const exitIdentityRecord r = record();
  ASSERT_FALSE(store_.install(ctx_, "", false, r, bundleFor(r)));
  const std::string good = slurp(path_);
  // Changes the first occurrence in a known good file, so each row breaks one rule and nothing
  // else.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Well formed, since 'b' and 'c' are hex digits, so the refusal has to come from the reference
  // not belonging to the record.
  const std::string otherRef = std::string(kCredentialRefPrefix) + std::string(64, 'b') + "/" + std::string(32, 'c');
  const std::string currentRef = store_.metadata(ctx_)->CredentialRef;
  const std::string rows[] = {
      replaced("https://account.example:8443", "https://Account.example:8443"),
      replaced("https://control.example", "https://control.example:443"),
      replaced("https://control.example", "https://control.example/"),
      replaced(formatRFC3339(r.ExpiresAt), "0001-01-01T00:00:00Z"),
      replaced(currentRef, otherRef),
  };
  for (const std::string& text : rows) {
    put(path_, text);
    EXPECT_TRUE(store_.metadata(ctx_).error().Is(exitcodes::kProtocolRejected)) << text;
  }
}

TEST_F(StoreTest, HeldFileLockRunsOutTheCallersDeadline) {
  ASSERT_TRUE(store_.metadata(ctx_).ok());  // creates the folder and the lock file
  // Locks the same file the store uses. It is a separate open, and that excludes the store even
  // within this process.
  auto held = lockStateFile(ctx_, path_ + ".lock");
  ASSERT_TRUE(held.ok());
  // Read before the context is made, so the elapsed time cannot come out shorter than the 100 ms
  // timeout.
  const auto start = Clock::now();
  auto got = store_.metadata(Context::WithTimeout(ctx_, std::chrono::milliseconds(100)));
  EXPECT_TRUE(got.error().Is(exitcodes::kCredentialUnavailable));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(100));
  // Destroys the lock object, which releases the byte and lets the store work again.
  held->reset();
  EXPECT_TRUE(store_.metadata(ctx_).ok());

  auto ended = Context::WithCancel(ctx_);
  ended->Cancel();
  // A caller that cancelled gets kClosed, unlike one whose deadline ran out waiting for the lock.
  EXPECT_TRUE(store_.metadata(ended).error().Is(exitcodes::kClosed));
  networkExitStore nowhere("", creds_);
  EXPECT_TRUE(nowhere.metadata(ctx_).error().Is(exitcodes::kCredentialUnavailable));
}

TEST(ExitStateTest, CredentialReferenceForms) {
  EXPECT_TRUE(validExitCredentialRef(ref('a')));
  EXPECT_TRUE(validExitCredentialRef(std::string(kCredentialRefPrefix) + std::string(64, 'A') + "/" + std::string(32, 'F')));
  EXPECT_FALSE(validExitCredentialRef(ref('a').substr(1)));
  EXPECT_FALSE(validExitCredentialRef(ref('a') + "a"));
  // 15 digits, a slash and 16 digits make 32 characters, so the total length is right and only the
  // extra slash can cause the refusal.
  EXPECT_FALSE(validExitCredentialRef(std::string(kCredentialRefPrefix) + std::string(64, 'a') + "/" +
                                      std::string(15, 'a') + "/" + std::string(16, 'a')));
  EXPECT_EQ(std::string(describe(exitCredentialBundle{})), "[network exit credential]");
}

TEST(ExitStateTest, TimesRoundTrip) {
  EXPECT_EQ(formatRFC3339(zeroTime()), "0001-01-01T00:00:00Z");
  auto t = parseRFC3339("2026-12-17T06:00:00.5+01:00");
  ASSERT_TRUE(t);
  // 06:00 at an offset of +01:00 is 05:00 UTC. The half second is printed as .5, without trailing
  // zeros.
  EXPECT_EQ(formatRFC3339(*t), "2026-12-17T05:00:00.5Z");
  EXPECT_FALSE(parseRFC3339("2026-12-17 06:00:00Z"));
}

}  // namespace
}  // namespace velora::ternwick::state
