#include "internal/runtime/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velora {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velora-atomic-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesContentAndForcesMode) {
  fs::path target = dir_ / "config.yaml";
  {
    std::ofstream(target) << "old";
  }
  ::chmod(target.c_str(), 0666);
  ASSERT_TRUE(WriteFileAtomic(target.string(), "new content", 0600).ok());
  EXPECT_EQ(Read(target), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(AtomicFileTest, FailureLeavesOldFileIntact) {
  fs::path target = dir_ / "state.json";
  {
    std::ofstream(target) << "keep me";
  }
  // A missing folder makes the temporary file impossible.
  Error err = WriteFileAtomic((dir_ / "missing" / "state.json").string(), "x");
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("missing"), std::string::npos);
  // Replacing a folder with a file fails; the folder's neighbour is untouched.
  fs::create_directories(dir_ / "adir");
  {
    std::ofstream(dir_ / "adir" / "x") << "1";
  }
  EXPECT_FALSE(WriteFileAtomic((dir_ / "adir").string(), "x").ok());
  EXPECT_EQ(Read(target), "keep me");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

}  // namespace
}  // namespace velora
