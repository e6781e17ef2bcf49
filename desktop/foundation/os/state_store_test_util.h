// The state store tests' temporary state folder and a one-field document.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/foundation/os/state_store.h"
#include "testsupport/file_mode.h"
#include "testsupport/temp_dir.h"

namespace velora::state_store_test {

// Starts out false, so a test that sees true knows the value came from the document.
struct Marker {
  bool required = false;
};

// The decoder keeps the bare pointer, so `*out` must outlive it. Keys are checked first, which
// leaves `*out` untouched when the document has an unknown one.
inline StateDecoder MarkerDecoder(Marker* out) {
  return [out](const nlohmann::json& v) -> Error {
    if (Error err = CheckStateKeys(v, {"required"})) return err;
    out->required = v.at("required").get<bool>();
    return Error();
  };
}

class StateStoreTest : public ::testing::Test {
 protected:
  // Joined as the state code joins a folder and a file name.
  std::string Path(const std::string& name) const { return testsupport::PathUtf8(testsupport::Utf8Path(dir_) / name); }
  static std::string Contents(const std::string& path) { return testsupport::ReadTestFile(testsupport::Utf8Path(path)); }
  // The inner block closes the stream, so the data is flushed before the mode is set. A failed
  // ASSERT here leaves only Put, not the calling test.
  static void Put(const std::string& path, const std::string& data, uint32_t mode) {
    { std::ofstream(testsupport::Utf8Path(path), std::ios::binary) << data; }
    ASSERT_TRUE(testsupport::SetTestFileMode(path, mode));
  }
  static uint32_t Mode(const std::string& path) { return testsupport::TestFileMode(path); }

  // These three are initialised in the order declared, each from the one before, so the order must
  // stay. Only the path of dir_ is made up here, not the folder.
  testsupport::TempDir temp_{"velora-state"};
  const std::string root_ = temp_.str();
  const std::string dir_ = root_ + "/Corvel";
};

}  // namespace velora::state_store_test
