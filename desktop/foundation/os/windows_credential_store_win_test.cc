// The Credential Manager store against the system's own Credential Manager. Keys carry
// a random part so runs never meet each other or a user's entries, and are deleted.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "desktop/foundation/os/credential_store.h"
#include "desktop/foundation/os/windows_credential_store.h"

namespace velora {
namespace {

std::string TestKey(const std::string& name) {
  static const std::string run = std::to_string(std::random_device()());
  return "velora-test-" + run + "/" + name;
}

TEST(WindowsCredentialStoreTest, StoresReplacesAndDeletesBinarySecretsByTrimmedKey) {
  WindowsCredentialStore store;
  const std::string key = TestKey("profile \xE9\x85\x8D\xE7\xBD\xAE");
  const std::string secret("p\xC3\xA4ss \xE5\xAF\x86\xE7\xA0\x81\n\0x", 15);
  ASSERT_TRUE(store.Set(" " + key + "\t", secret).ok());
  Result<std::string> got = store.Get(key);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, secret);

  ASSERT_TRUE(store.Set(key, "new").ok());
  EXPECT_EQ(*store.Get(key), "new");
  ASSERT_TRUE(store.Delete(key).ok());
  Result<std::string> gone = store.Get(key);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().Is(errCredentialNotFound));
}

TEST(WindowsCredentialStoreTest, MissingAndBlankKeys) {
  WindowsCredentialStore store;
  const std::string missing = TestKey("missing");
  Result<std::string> got = store.Get(missing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "credential not found: " + missing);
  Error del = store.Delete(missing);
  EXPECT_TRUE(del.Is(errCredentialNotFound));
  EXPECT_EQ(del.message(), "credential not found: " + missing);
  EXPECT_EQ(store.Set("  ", "x").message(), "credential key is empty");
  EXPECT_EQ(store.Get("").error().message(), "credential key is empty");
}

// The Credential Manager holds at most 2,560 bytes of secret: a longer one fails and
// leaves nothing half written.
TEST(WindowsCredentialStoreTest, SecretsOverTheLimitAreRefused) {
  WindowsCredentialStore store;
  const std::string big_key = TestKey("big");
  Error big = store.Set(big_key, std::string(2561, 's'));
  EXPECT_EQ(big.message().rfind("write Windows credential: ", 0), 0u) << big.message();
  EXPECT_TRUE(store.Get(big_key).error().Is(errCredentialNotFound));
  ASSERT_TRUE(store.Set(big_key, std::string(2560, 's')).ok());
  EXPECT_EQ(store.Get(big_key)->size(), 2560u);
  EXPECT_TRUE(store.Delete(big_key).ok());
}

}  // namespace
}  // namespace velora
