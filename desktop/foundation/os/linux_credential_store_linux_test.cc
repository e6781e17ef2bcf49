// The Linux credential store: private entry files in the system state folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/foundation/os/credential_store.h"
#include "desktop/foundation/os/linux_credential_store.h"
#include "desktop/foundation/os/process.h"
#include "desktop/foundation/os/state_store.h"
#include "testsupport/scoped_env.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary root. SetUp leaves dir_ uncreated, several levels down, so the
// first Set has to build the whole chain of folders.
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
  // The explicit length of 15 bytes keeps the zero byte and the "x" after it, which a C string
  // would drop. The line break checks that decoding stops at the first one, after the length.
  const std::string secret("p\xC3\xA4ss \xE5\xAF\x86\xE7\xA0\x81\n\0x", 15);
  // Stored with outer spaces and read without them, so both forms must lead to the same target.
  // The ".." parts must not steer the path, which the count of one entry in dir_ below confirms.
  ASSERT_TRUE(store.Set(" profile/../../etc ", secret).ok());
  Result<std::string> got = store.Get("profile/../../etc");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, secret);
  ASSERT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  fs::path entry = fs::directory_iterator(dir_)->path();
  struct stat st {};
  ::stat(entry.c_str(), &st);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so none of them may be set
  // either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ::stat(dir_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // The second Set must reuse the same entry: one Delete afterwards leaves the folder empty.
  ASSERT_TRUE(store.Set("profile/../../etc", "new").ok());
  EXPECT_EQ(*store.Get("profile/../../etc"), "new");
  ASSERT_TRUE(store.Delete("profile/../../etc").ok());
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LinuxCredentialStoreTest, MissingKeysAndBlankKeys) {
  LinuxCredentialStore store(dir_);
  // Nothing has been stored, so the folder itself is missing and both calls take EntryPath's
  // ENOENT branch. The message quotes the key as given: " a" keeps its leading space.
  for (const char* key : {" a", "b"}) {
    Result<std::string> got = store.Get(key);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(errCredentialNotFound));
    EXPECT_EQ(got.error().message(), std::string("credential not found: ") + key);
    Error del = store.Delete(key);
    EXPECT_TRUE(del.Is(errCredentialNotFound));
    EXPECT_EQ(del.message(), std::string("credential not found: ") + key);
  }
  // A key of spaces alone trims to nothing and is refused like an empty one.
  EXPECT_EQ(store.Set("  ", "x").message(), "credential key is empty");
  EXPECT_EQ(store.Get("").error().message(), "credential key is empty");
}

TEST_F(LinuxCredentialStoreTest, RefusesLooseFoldersAndLinkedEntries) {
  LinuxCredentialStore store(dir_);
  ASSERT_TRUE(store.Set("k", "s").ok());
  fs::path entry = fs::directory_iterator(dir_)->path();

  ::chmod(entry.c_str(), 0644);
  // Mode 0644 sets read bits for group and others, which Private rejects even though the folder is
  // still 0700.
  Result<std::string> loose = store.Get("k");
  ASSERT_FALSE(loose.ok());
  EXPECT_EQ(loose.error().message(), "read credential: credential entry is not private: " + entry.string());
  ::chmod(entry.c_str(), 0600);

  fs::path other = root_ + "/elsewhere";
  // The moved file stays a private regular file with the right content, so the link alone must
  // cause the refusals below.
  fs::rename(entry, other);
  fs::create_symlink(other, entry);
  EXPECT_FALSE(store.Get("k").ok());
  // Opening the link fails with an error other than ENOENT, so the entry must not be reported as
  // absent, which would hide the problem.
  EXPECT_FALSE(store.Get("k").error().Is(errCredentialNotFound));
  // Set has to notice the link by its own lstat, as it does not go through ReadEntry.
  EXPECT_FALSE(store.Set("k", "t").ok());
  fs::remove(entry);

  // A folder too open says which folder and what it needs; forgetting a credential it
  // does not hold still succeeds (a profile that keeps no password saves).
  ASSERT_TRUE(store.Set("kept", "s").ok());
  ::chmod(dir_.c_str(), 0755);
  const std::string needs = "credential folder " + dir_ + " has mode 0755; it must have mode 0700 (chmod 700 " + dir_ + ")";
  EXPECT_EQ(store.Set("k", "s").message(), "write credential: " + needs);
  EXPECT_EQ(store.Get("kept").error().message(), "read credential: " + needs);
  EXPECT_TRUE(store.Delete("never-saved").Is(errCredentialNotFound));
  EXPECT_TRUE(store.Delete("kept").ok());
  ::chmod(dir_.c_str(), 0700);
  // With the folder back at 0700 Get reaches the entry again, so this result shows that Delete
  // really removed it.
  EXPECT_TRUE(store.Get("kept").error().Is(errCredentialNotFound));

  // A file where the folder should be is no folder at all.
  fs::remove_all(dir_);
  // remove_all took only the last folder, so its parent still exists and a plain file can take its
  // place. Delete is the most lenient of the three methods about the folder, and even it must
  // refuse.
  std::ofstream(dir_) << "x";
  EXPECT_EQ(store.Delete("k").message(),
            "read credential for deletion: credential folder " + dir_ + " is not a directory; remove it");
}

TEST_F(LinuxCredentialStoreTest, LongKeysInAnyScriptGetShortEntryNames) {
  LinuxCredentialStore store(dir_);
  std::string cjk;
  for (int i = 0; i < 64; ++i) cjk += "\xE9\x85\x8D\xE7\xBD\xAE";  // 128 characters, 384 bytes
  // The last key has 4096 + 384 = 4480 bytes, far beyond the 255 bytes a file name may have on
  // common Linux file systems, so the key could not serve as the name.
  const std::string keys[] = {cjk, std::string(128, 'p'), std::string(4096, 'x') + cjk};
  // All keys are stored before any is read, so two keys sharing an entry would show up as a wrong
  // secret. The first three bytes differ for each key: one whole CJK character, "ppp" and "xxx".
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
  // The order of a directory listing is unspecified, but any entry will do, since the text looked
  // for is common to the targets.
  std::stringstream content;
  content << std::ifstream(first, std::ios::binary).rdbuf();
  EXPECT_NE(content.str().find("kestrune/corvel/"), std::string::npos);
  for (const std::string& key : keys) EXPECT_TRUE(store.Delete(key).ok());
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(LinuxCredentialStoreTest, RefusesAnEntryThatHoldsAnotherKey) {
  LinuxCredentialStore store(dir_);
  ASSERT_TRUE(store.Set("a", "secret of a").ok());
  // Taken while "a" is the only entry; the loop below then finds "b" as the one with another path.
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
  // Delete reads the entry before unlinking it, so the mismatch stops it and the file stays.
  EXPECT_FALSE(store.Delete("b").ok());
  EXPECT_TRUE(fs::exists(b));
  // Set does not look at the old content, so it repairs the entry.
  ASSERT_TRUE(store.Set("b", "new").ok());
  EXPECT_EQ(*store.Get("b"), "new");
  // The rename took the file away from a's name, so "a" is now truly absent.
  EXPECT_TRUE(store.Get("a").error().Is(errCredentialNotFound));
}

// The folder follows ProgramData like the rest of the state folder. The state folder is
// fixed once per process, so a fresh run of this test program tells it.
TEST(LinuxCredentialDir, LivesInTheStateFolder) {
  // This branch runs in the child process started below. Without the early return the child would
  // start further copies of itself.
  if (const char* print = std::getenv("VELORA_PRINT_CREDENTIAL_DIR"); print != nullptr) {
    std::printf("credential folder: %s\n", linuxCredentialDir().c_str());
    return;
  }
  EXPECT_EQ(fs::path(linuxCredentialDir()).parent_path().string(), networkStateDir());
  // The empty first value stands for ProgramData not being set, which must give the default under
  // /var/lib.
  for (const auto& [program_data, want] : {std::pair<std::string, std::string>{"", "/var/lib/Corvel/credentials"},
                                           {"/srv/state", "/srv/state/Corvel/credentials"}}) {
    testsupport::ScopedEnv data("ProgramData", program_data.empty() ? std::nullopt : std::optional(program_data));
    // Both variables must stay in place until runProcess returns, as the child gets them from this
    // process.
    testsupport::ScopedEnv print("VELORA_PRINT_CREDENTIAL_DIR", "1");
    // /proc/self/exe links to the running test program, and the filter limits the child to this
    // one test.
    CommandOutput out = runProcess(Context::Background(), {fs::read_symlink("/proc/self/exe").string(),
                                                           {"--gtest_filter=LinuxCredentialDir.LivesInTheStateFolder"},
                                                           ""});
    ASSERT_TRUE(out.error.ok()) << out.error.message() << out.output;
    // Searches rather than compares, because the test framework prints around the line; the
    // closing line break makes sure the path ends there.
    EXPECT_NE(out.output.find("credential folder: " + want + "\n"), std::string::npos) << out.output;
  }
}

}  // namespace
}  // namespace velora
