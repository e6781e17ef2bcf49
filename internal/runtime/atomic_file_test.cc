/*
 * Checks the plain atomic writer against real folders: a successful write swaps in the new content
 * and the requested mode, and a failed one leaves the earlier files as they were. The fixture
 * gives each test its own temporary folder, so counting the entries afterwards also shows whether
 * a temporary file stayed behind.
 */
#include "internal/runtime/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testsupport/file_mode.h"
#include "testsupport/temp_dir.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  std::string Read(const fs::path& p) { return testsupport::ReadTestFile(p); }
  testsupport::TempDir temp_{"velora-atomic"};
  const fs::path dir_ = temp_.path();
};

TEST_F(AtomicFileTest, ReplacesContentAndForcesMode) {
  fs::path target = dir_ / "config.yaml";
  {
    std::ofstream(target) << "old";
  }
  // Starting from 0666 shows that the 0600 checked below comes from the write and not from the
  // file it replaces.
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  ASSERT_TRUE(WriteFileAtomic(testsupport::PathUtf8(target), "new content", 0600).ok());
  EXPECT_EQ(Read(target), "new content");
  EXPECT_EQ(testsupport::TestFileMode(testsupport::PathUtf8(target)), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFileTest, FailureLeavesOldFileIntact) {
  fs::path target = dir_ / "state.json";
  {
    std::ofstream(target) << "keep me";
  }
  // A missing folder makes the temporary file impossible.
  Error err = WriteFileAtomic(testsupport::PathUtf8(dir_ / "missing" / "state.json"), "x");
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("missing"), std::string::npos);
  // Replacing a folder with a file fails; the folder's neighbour is untouched.
  fs::create_directories(dir_ / "adir");
  {
    std::ofstream(dir_ / "adir" / "x") << "1";
  }
  EXPECT_FALSE(WriteFileAtomic(testsupport::PathUtf8(dir_ / "adir"), "x").ok());
  EXPECT_EQ(Read(target), "keep me");
  // The two entries are state.json and adir; a temporary file left by the failed replacement would
  // be a third.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace velora
