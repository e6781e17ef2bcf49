// Test helpers: a temporary user configuration folder (the environment variable the
// platform reads it from, user_config_dir.h) that is removed with everything in it when
// the helper goes, and small file readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testsupport/file_mode.h"
#include "testsupport/scoped_env.h"
#include "testsupport/temp_dir.h"

namespace velora {

// The variables the user configuration folder comes from, the deciding one first.
inline const std::vector<std::string>& UserConfigVariables() {
#ifdef _WIN32
  static const std::vector<std::string> names = {"APPDATA"};
#else
  static const std::vector<std::string> names = {"XDG_CONFIG_HOME", "HOME"};
#endif
  return names;
}

// Leaves the process without a user configuration folder.
inline void ForgetUserConfigDir() {
  for (const std::string& name : UserConfigVariables()) testsupport::SetEnv(name, std::nullopt);
}

class TempConfigHome {
 public:
  TempConfigHome() { testsupport::SetEnv(UserConfigVariables().front(), temp_.str()); }
  TempConfigHome(const TempConfigHome&) = delete;
  TempConfigHome& operator=(const TempConfigHome&) = delete;

  const std::string& root() const { return temp_.str(); }
  // <root>/corvel, joined as the data folder code joins it.
  std::string data() const { return InData(""); }
  // `relative` ('/'-separated) inside data(), with the platform's separators.
  std::string InData(std::string_view relative) const {
    std::filesystem::path path = temp_.path() / "corvel";
    if (!relative.empty()) path /= testsupport::Utf8Path(relative).make_preferred();
    return testsupport::PathUtf8(path);
  }

 private:
  testsupport::TempDir temp_{"velora-gui"};
};

inline std::string ReadTestFile(const std::string& path) { return testsupport::ReadTestFile(testsupport::Utf8Path(path)); }

using testsupport::TestFileMode;

}  // namespace velora
