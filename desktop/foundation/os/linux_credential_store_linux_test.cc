// The Linux credential store: private entry files in the system state folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/foundation/os/credential_store.h"
#include "desktop/foundation/os/linux_credential_store.h"
#include "desktop/foundation/os/state_store.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

class LinuxCredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/velora-cred-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/var/lib/Corvel/credentials";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string root_, dir_;
};

TEST_F(LinuxCredentialStoreTest, StoresSecretsPrivatelyByTrimmedKey) {
  LinuxCredentialStore store(dir_);
  const std::string secret("p\xC3\xA4ss \xE5\xAF\x86\xE7\xA0\x81\n\0x", 15);
  ASSERT_TRUE(store.Set(" profile/../../etc ", secret).ok());
  Result<std::string> got = store.Get("profile/../../etc");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, secret);
  ASSERT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  fs::path entry = fs::directory_iterator(dir_)->path();
  struct stat st {};
  ::stat(entry.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::stat(dir_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  ASSERT_TRUE(store.Set("profile/../../etc", "new").ok());
  EXPECT_EQ(*store.Get("profile/../../etc"), "new");
  ASSERT_TRUE(store.Delete("profile/../../etc").ok());
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LinuxCredentialStoreTest, MissingKeysAndBlankKeys) {
  LinuxCredentialStore store(dir_);
  for (const char* key : {" a", "b"}) {
    Result<std::string> got = store.Get(key);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(errCredentialNotFound));
    EXPECT_EQ(got.error().message(), std::string("credential not found: ") + key);
    Error del = store.Delete(key);
    EXPECT_TRUE(del.Is(errCredentialNotFound));
    EXPECT_EQ(del.message(), std::string("credential not found: ") + key);
  }
  EXPECT_EQ(store.Set("  ", "x").message(), "credential key is empty");
  EXPECT_EQ(store.Get("").error().message(), "credential key is empty");
}

TEST_F(LinuxCredentialStoreTest, RefusesLooseFoldersAndLinkedEntries) {
  LinuxCredentialStore store(dir_);
  ASSERT_TRUE(store.Set("k", "s").ok());
  fs::path entry = fs::directory_iterator(dir_)->path();

  ::chmod(entry.c_str(), 0644);
  Result<std::string> loose = store.Get("k");
  ASSERT_FALSE(loose.ok());
  EXPECT_EQ(loose.error().message(), "read credential: credential entry is not private: " + entry.string());
  ::chmod(entry.c_str(), 0600);

  fs::path other = root_ + "/elsewhere";
  fs::rename(entry, other);
  fs::create_symlink(other, entry);
  EXPECT_FALSE(store.Get("k").ok());
  EXPECT_FALSE(store.Get("k").error().Is(errCredentialNotFound));
  EXPECT_FALSE(store.Set("k", "t").ok());
  fs::remove(entry);

  ::chmod(dir_.c_str(), 0755);
  EXPECT_EQ(store.Set("k", "s").message(), "write credential: credential folder is not private: " + dir_);
}

TEST_F(LinuxCredentialStoreTest, LongKeysInAnyScriptGetShortEntryNames) {
  LinuxCredentialStore store(dir_);
  std::string cjk;
  for (int i = 0; i < 64; ++i) cjk += "\xE9\x85\x8D\xE7\xBD\xAE";  // 128 characters, 384 bytes
  const std::string keys[] = {cjk, std::string(128, 'p'), std::string(4096, 'x') + cjk};
  for (const std::string& key : keys) {
    ASSERT_TRUE(store.Set(key, "secret of " + key.substr(0, 3)).ok()) << key.size();
  }
  for (const std::string& key : keys) {
    Result<std::string> got = store.Get(key);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, "secret of " + key.substr(0, 3));
  }
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    ++entries;
    EXPECT_EQ(entry.path().filename().string().size(), 64u) << entry.path();
  }
  EXPECT_EQ(entries, 3u);
  // The entry keeps its full target.
  fs::path first = fs::directory_iterator(dir_)->path();
  std::stringstream content;
  content << std::ifstream(first, std::ios::binary).rdbuf();
  EXPECT_NE(content.str().find("kestrune/corvel/"), std::string::npos);
  for (const std::string& key : keys) EXPECT_TRUE(store.Delete(key).ok());
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LinuxCredentialStoreTest, RefusesAnEntryThatHoldsAnotherKey) {
  LinuxCredentialStore store(dir_);
  ASSERT_TRUE(store.Set("a", "secret of a").ok());
  fs::path a = fs::directory_iterator(dir_)->path();
  ASSERT_TRUE(store.Set("b", "secret of b").ok());
  fs::path b;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    if (entry.path() != a) b = entry.path();
  }
  // An entry moved under another key's name is damage, never the other key's secret.
  fs::rename(a, b);
  Result<std::string> got = store.Get("b");
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().Is(errCredentialNotFound));
  EXPECT_EQ(got.error().message(), "read credential: credential entry does not hold its key: " + b.string());
  EXPECT_FALSE(store.Delete("b").ok());
  EXPECT_TRUE(fs::exists(b));
  ASSERT_TRUE(store.Set("b", "new").ok());
  EXPECT_EQ(*store.Get("b"), "new");
  EXPECT_TRUE(store.Get("a").error().Is(errCredentialNotFound));
}

TEST(LinuxCredentialDir, LivesInTheSystemStateFolder) {
  EXPECT_EQ(linuxCredentialDir(), "/var/lib/Corvel/credentials");
  EXPECT_EQ(fs::path(linuxCredentialDir()).parent_path().string(), networkStateDirFor(""));
}

}  // namespace
}  // namespace velora
