/*
 * Tests the deduplicating wrapper over in-memory stores, and the trimming of credential keys. The
 * fakes count the writes and deletes that reach them, so a test can tell a skipped call from a
 * forwarded one. FakeStore has no Has and FakeStoreWithHas adds it, which drives the wrapper down
 * both of its dynamic_cast branches.
 */
#include <gtest/gtest.h>

#include <map>

#include "desktop/foundation/os/credential_store.h"

namespace velora {
namespace {

// Records writes; optionally offers Has; can fail the next Set.
class FakeStore : public CredentialStore {
 public:
  Result<std::string> Get(const std::string& key) override {
    auto it = secrets.find(key);
    if (it == secrets.end()) return credentialNotFound(key);
    return it->second;
  }
  Error Set(const std::string& key, const std::string& secret) override {
    if (fail_next_set) {
      // One-shot: the flag clears itself, so the retry that follows succeeds.
      fail_next_set = false;
      return Error::New("store unavailable");
    }
    ++writes;
    secrets[key] = secret;
    return Error();
  }
  Error Delete(const std::string& key) override {
    // Counted even when the key is absent, so the number shows whether the wrapper forwarded the
    // call.
    ++deletes;
    if (secrets.erase(key) == 0) return credentialNotFound(key);
    return Error();
  }
  std::map<std::string, std::string> secrets;
  int writes = 0;
  int deletes = 0;
  bool fail_next_set = false;
};

class FakeStoreWithHas : public FakeStore, public CredentialAvailability {
 public:
  Result<bool> Has(const std::string& key) override {
    if (has_error) return has_error;
    return secrets.count(key) > 0;
  }
  Error has_error;
};

TEST(DeduplicatingCredentialStore, SkipsOnlyUnchangedWrites) {
  FakeStore inner;
  deduplicatingCredentialStore store(&inner);
  ASSERT_TRUE(store.Set("p", "one").ok());
  ASSERT_TRUE(store.Set("p", "one").ok());
  EXPECT_EQ(inner.writes, 1);
  ASSERT_TRUE(store.Set("p", "two").ok());
  // Only the latest digest of a key is kept, so going back to "one" is a change: writes go from 1
  // to 2 to 3.
  ASSERT_TRUE(store.Set("p", "one").ok());
  EXPECT_EQ(inner.writes, 3);
  // Digests are kept per key; the same secret under another key is still written.
  ASSERT_TRUE(store.Set("q", "one").ok());
  EXPECT_EQ(inner.writes, 4);

  // A failed write is not remembered, so the same secret is written again.
  inner.fail_next_set = true;
  EXPECT_EQ(store.Set("p", "three").message(), "store unavailable");
  ASSERT_TRUE(store.Set("p", "three").ok());
  EXPECT_EQ(inner.writes, 5);

  // Delete forgets the digest; a removal behind the wrapper's back is not noticed.
  ASSERT_TRUE(store.Delete("p").ok());
  ASSERT_TRUE(store.Set("p", "three").ok());
  EXPECT_EQ(inner.writes, 6);
  inner.secrets.erase("p");
  ASSERT_TRUE(store.Set("p", "three").ok());
  EXPECT_EQ(inner.writes, 6);
  EXPECT_FALSE(store.Get("p").ok());
}

TEST(DeduplicatingCredentialStore, DeleteConsultsHasWhenOffered) {
  FakeStoreWithHas inner;
  deduplicatingCredentialStore store(&inner);
  Error err = store.Delete("absent");
  // With Has on offer the wrapper answers with the bare value and never reaches the inner Delete,
  // so equality holds and the delete count stays 0.
  EXPECT_EQ(err, errCredentialNotFound);
  EXPECT_EQ(inner.deletes, 0);
  inner.has_error = Error::New("has failed");
  // A failing Has stops the deletion instead of counting as "absent".
  EXPECT_EQ(store.Delete("absent").message(), "has failed");
  inner.has_error = Error();
  ASSERT_TRUE(store.Set("k", "s").ok());
  ASSERT_TRUE(store.Delete("k").ok());
  EXPECT_EQ(inner.deletes, 1);
  EXPECT_FALSE(*store.Has("k"));
}

TEST(DeduplicatingCredentialStore, HasFallsBackToGetForStoresWithoutHas) {
  FakeStore inner;
  deduplicatingCredentialStore store(&inner);
  EXPECT_FALSE(*store.Has("k"));
  ASSERT_TRUE(store.Set("k", "s").ok());
  EXPECT_TRUE(*store.Has("k"));
  Error err = store.Delete("gone");
  // Without Has the answer comes from the inner Delete, which wraps the value with the key, so the
  // test uses Is, and one delete is counted.
  EXPECT_TRUE(err.Is(errCredentialNotFound));
  EXPECT_EQ(inner.deletes, 1);
}

TEST(CredentialTarget, TrimsAndRefusesBlankKeys) {
  EXPECT_EQ(*windowsCredentialTarget(" a\t"), "kestrune/corvel/a");
  EXPECT_EQ(*windowsCredentialTarget("a"), "kestrune/corvel/a");
  EXPECT_EQ(windowsCredentialTarget(" \t\n").error().message(), "credential key is empty");
}

}  // namespace
}  // namespace velora
