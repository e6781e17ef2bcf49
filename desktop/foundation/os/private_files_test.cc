// Private state files and their locks (Linux modes and locks, Windows access lists and
// LockFileEx).
#include <gtest/gtest.h>

#include <string>

#include "desktop/foundation/os/private_files.h"
#include "testsupport/file_mode.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

TEST(PrivateFiles, CreatedFilesArePrivateNewAndVerified) {
  testsupport::TempDir root("velora-private");
  const std::string dir = root / "advanced/gateway";
  // Takes the path of the file but creates and restricts its parent folder. It has to run before
  // the create below, which does not make folders.
  ASSERT_TRUE(routeSyncStateDirectory(dir + "/state.json").ok());
  EXPECT_EQ(testsupport::TestFileMode(dir), 0700u);
  Result<PrivateFile> file = advancedCreatePrivateFile(dir + "/state.json");
  ASSERT_TRUE(file.ok()) << file.error().message();
  EXPECT_EQ(testsupport::TestFileMode(dir + "/state.json"), 0600u);
  EXPECT_TRUE(advancedCheckFileAccess(*file, 0).ok());
  // Creating over an existing file must fail with this particular error, because taking a lock
  // relies on it to decide that it should open the file instead.
  Result<PrivateFile> again = advancedCreatePrivateFile(dir + "/state.json");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(errPrivateFileExists));
  file->Close();
  Result<PrivateFile> opened = advancedOpenVerifiedFile(dir + "/state.json", 0);
  EXPECT_TRUE(opened.ok()) << opened.error().message();
  Result<PrivateFile> missing = advancedOpenVerifiedFile(dir + "/missing.json", 0);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(errPrivateFileMissing)) << missing.error().message();
  // A folder is no state file.
  Result<PrivateFile> folder = advancedOpenVerifiedFile(dir, 0);
  ASSERT_FALSE(folder.ok());
  // Failing is not enough: a folder reported as missing would look to a caller like state that was
  // never written.
  EXPECT_FALSE(folder.error().Is(errPrivateFileMissing)) << folder.error().message();
}

TEST(PrivateFiles, LocksFailAtOnceForASecondHolder) {
  testsupport::TempDir root("velora-private");
  const std::string path = root / "gateway/state.json.lock";
  Result<PrivateFile> first = lockGatewayFile(path, false);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Both attempts come from this one process, so the lock has to work between two opens and not
  // only between processes.
  Result<PrivateFile> second = lockGatewayFile(path, false);
  ASSERT_FALSE(second.ok());
  // rfind with position 0 is a prefix test; the rest of the message is the system's own error text
  // and differs by platform.
  EXPECT_EQ(second.error().message().rfind("advanced state is in use: ", 0), 0u) << second.error().message();
  EXPECT_FALSE(lockGatewayFile(path, true).ok());

  unlockGatewayFile(*first);
  first->Close();
  // Once the exclusive holder is gone, two shared holders can coexist, and together they still
  // keep an exclusive one out.
  Result<PrivateFile> shared_a = lockGatewayFile(path, true);
  Result<PrivateFile> shared_b = lockGatewayFile(path, true);
  EXPECT_TRUE(shared_a.ok()) << shared_a.error().message();
  EXPECT_TRUE(shared_b.ok()) << shared_b.error().message();
  EXPECT_FALSE(lockGatewayFile(path, false).ok());
}

}  // namespace
}  // namespace velora
