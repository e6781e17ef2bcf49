// The configuration file tests' private folder and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/foundation/config_file.h"
#include "desktop/foundation/exclude_route_feed.h"
#include "testsupport/file_mode.h"
#include "testsupport/temp_dir.h"

namespace velora::config_file_test {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) { return testsupport::ReadTestFile(p); }

inline std::string Fixture(const std::string& relative) {
  return ReadFile(fs::path(VELORA_SOURCE_DIR) / relative);
}

// Validation stays on and no override is set; a test changes the returned copy when it needs more.
inline LoadConfigOptions Offline() {
  LoadConfigOptions o;
  o.SkipRemoteRoutes = true;
  return o;
}

class ConfigFileDiskTest : public ::testing::Test {
 protected:
  // The hook outlives a single test, so it is cleared here and the next test starts without a
  // feed.
  void TearDown() override { SetExcludeRouteFeed(nullptr); }
  void Write(const fs::path& p, const std::string& text, fs::perms mode = fs::perms::owner_read | fs::perms::owner_write) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode is narrowed.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    ASSERT_TRUE(testsupport::SetTestFileMode(testsupport::PathUtf8(p), static_cast<uint32_t>(mode)));
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets tests compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }
  testsupport::TempDir temp_{"velora-config"};
  // Must stay declared after temp_, because members are initialised in declaration order and this
  // one reads temp_.
  const fs::path dir_ = temp_.path();
};

}  // namespace velora::config_file_test
