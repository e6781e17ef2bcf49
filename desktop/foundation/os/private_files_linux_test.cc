// Links, modes, owners and other processes around private state files (POSIX).
#include "desktop/foundation/os/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/foundation/os/access_rule.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// Symlinks, hard-linked files and directories all share this one text, so the tests below compare
// the exact wording and not just the fact of a refusal.
const char* kNotRegular = "advanced state must be a regular file without links or reparse points";

class PrivateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/velora-private-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  // Uses lstat, so a link reports its own mode rather than its target's. The mask drops the file
  // type and keeps the permission, setuid, setgid and sticky bits, so a private file compares
  // equal to exactly 0600.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
  }
  std::string root_;
};

TEST_F(PrivateFilesTest, LinkedOrLooseFilesAreRefusedOnOpen) {
  std::string dir = root_ + "/s";
  ASSERT_TRUE(routeSyncStateDirectory(dir + "/f").ok());
  { Result<PrivateFile> f = advancedCreatePrivateFile(dir + "/f"); ASSERT_TRUE(f.ok()); }

  fs::create_symlink(dir + "/f", dir + "/symlink");
  EXPECT_EQ(advancedOpenVerifiedFile(dir + "/symlink", 0).error().message(), kNotRegular);
  // A second name raises the link count of the same inode to 2, so the original name is refused as
  // well. Removing the extra name brings the count back to 1 and the open succeeds again.
  fs::create_hard_link(dir + "/f", dir + "/hardlink");
  EXPECT_EQ(advancedOpenVerifiedFile(dir + "/f", 0).error().message(), kNotRegular);
  fs::remove(dir + "/hardlink");
  ASSERT_TRUE(advancedOpenVerifiedFile(dir + "/f", 0).ok());

  ::chmod((dir + "/f").c_str(), 0644);
  EXPECT_EQ(advancedOpenVerifiedFile(dir + "/f", 0).error().message(), "advanced state ACL grants access to other users");
  fs::create_directory(dir + "/d");
  EXPECT_EQ(advancedOpenVerifiedFile(dir + "/d", 0).error().message(), kNotRegular);
}

TEST_F(PrivateFilesTest, FilesOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  std::string path = root_ + "/f";
  { Result<PrivateFile> f = advancedCreatePrivateFile(path); ASSERT_TRUE(f.ok()); }
  // Root can still open the file after this, so the refusal has to come from the ownership check
  // and not from the system call.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(advancedOpenVerifiedFile(path, 0).error().message(),
            "advanced state is not owned by this user or Administrators");
}

TEST_F(PrivateFilesTest, MakePrivateRefusesASwappedFile) {
  std::string path = root_ + "/tmp-state";
  Result<PrivateFile> file = advancedCreatePrivateFile(path);
  ASSERT_TRUE(file.ok());
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(advancedMakePrivateFile(*file).ok());
  EXPECT_EQ(Mode(path), 0600u);

  // The handle still refers to the removed inode while the path now names a new one. Tightening
  // must be refused here, or it would change the mode of an unrelated file.
  fs::remove(path);
  std::ofstream(path) << "someone else's";
  EXPECT_EQ(advancedMakePrivateFile(*file).message(), "advanced private file identity changed");
}

TEST_F(PrivateFilesTest, StateFolderRules) {
  // A link in place of the folder is refused.
  fs::create_directory(root_ + "/real");
  fs::create_directory_symlink(root_ + "/real", root_ + "/junction");
  EXPECT_EQ(routeSyncStateDirectory(root_ + "/junction/f").message(), "advanced state directory cannot be a reparse point");
  EXPECT_EQ(guiProfileStateDirectory(root_ + "/junction/f").message(),
            "GUI profile directory must be a regular directory without reparse points");

  // An existing folder keeps its rules: readable by others fails the state rule but is
  // accepted for the desktop profiles.
  fs::create_directory(root_ + "/shared");
  ::chmod((root_ + "/shared").c_str(), 0755);
  // The folder existed before the call, so it is only checked: the failure must leave its mode at
  // 0755 instead of quietly tightening it.
  EXPECT_EQ(routeSyncStateDirectory(root_ + "/shared/f").message(), "advanced state ACL grants access to other users");
  EXPECT_EQ(Mode(root_ + "/shared"), 0755u);
  EXPECT_TRUE(guiProfileStateDirectory(root_ + "/shared/profiles.json").ok());
  ::chmod((root_ + "/shared").c_str(), 0777);
  // Mode 0777 adds write access for others, which the looser profile rule refuses too.
  EXPECT_EQ(guiProfileStateDirectory(root_ + "/shared/profiles.json").message(),
            "advanced state ACL grants access to other users");

  EXPECT_TRUE(guiProfileStateDirectory(root_ + "/new/profiles.json").ok());
  EXPECT_EQ(Mode(root_ + "/new"), 0700u);
}

TEST_F(PrivateFilesTest, LocksRefuseAnotherProcessAndLinkedLockFiles) {
  std::string path = root_ + "/gateway/state.json.lock";
  Result<PrivateFile> first = lockGatewayFile(path, false);
  ASSERT_TRUE(first.ok()) << first.error().message();
  pid_t child = ::fork();
  // The child reports through its exit code: 0 when the lock was refused, 1 when it was wrongly
  // granted. _exit skips the exit handlers and buffered output inherited from the test runner.
  if (child == 0) ::_exit(lockGatewayFile(path, false).ok() ? 1 : 0);
  int status = 0;
  ::waitpid(child, &status, 0);
  // WIFEXITED comes first so that a crashed child does not pass for a refusal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  unlockGatewayFile(*first);
  first->Close();

  // A lock file replaced by a link is refused.
  fs::remove(path);
  // The target does not exist, so the expected message shows that the link itself was recognised,
  // not that its target failed to open.
  fs::create_symlink(root_ + "/elsewhere", path);
  EXPECT_EQ(lockGatewayFile(path, false).error().message(), kNotRegular);
}

TEST(PrivatePaths, StateFoldersAndForwardingLock) {
  EXPECT_EQ(advancedDefaultStateDirIn("/home/u/.config", "gateway"), "/home/u/.config/Corvel/advanced/gateway");
  // An empty base folder selects a fixed system path instead of a path relative to the current
  // folder.
  EXPECT_EQ(advancedDefaultStateDirIn("", "lan-pairing"), "/var/run/corvel-lan-pairing");
  EXPECT_EQ(advancedForwardingLockPathIn("/pd"), "/pd/Corvel/advanced/forwarding/forwarding.lock");
  EXPECT_EQ(advancedForwardingLockPathIn(""), "/var/lib/Corvel/advanced/forwarding/forwarding.lock");
  EXPECT_EQ(gatewayPlatformPrivileged(), ::geteuid() == 0);
}

}  // namespace
}  // namespace velora
