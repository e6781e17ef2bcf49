// The single-instance tests' temporary state folder with its lock file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/foundation/os/single_instance.h"
#include "testsupport/temp_dir.h"

namespace velora::single_instance_test {

namespace fs = std::filesystem;

inline std::string Contents(const std::string& path) { return testsupport::ReadTestFile(testsupport::Utf8Path(path)); }

// Fixture that places the lock file two folders below a fresh temporary root. The state folder
// does not exist until WriteLock or the code under test creates it.
class SingleInstanceTest : public ::testing::Test {
 protected:
  // Has to match the marker name listed in kCheckedStateFileNames.
  std::string Marker() const { return dir_ + "/startup-recovery-required.json"; }
  void WriteLock(const std::string& text) {
    fs::create_directories(testsupport::Utf8Path(dir_));
    fs::permissions(testsupport::Utf8Path(dir_), fs::perms::owner_all);
    std::ofstream(testsupport::Utf8Path(lock_), std::ios::binary) << text;
  }

  // Must stay first: members are initialised in declaration order, and each path below is built
  // from the one before.
  testsupport::TempDir temp_{"velora-instance"};
  const std::string root_ = temp_.str();
  const std::string dir_ = root_ + "/ProgramData/Corvel";
  const std::string lock_ = dir_ + "/corvel.lock";
};

}  // namespace velora::single_instance_test
