#include "desktop/gui/gui_data_dir.h"

#include <filesystem>
#include <system_error>

#include "desktop/foundation/os/user_config_dir.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

std::string InDataDirectory(const char* folder, const char* name) {
  std::string dir = guiDataDirectory();
  if (dir.empty()) return "";
  return (std::filesystem::path(dir) / folder / name).string();
}

}  // namespace

std::string guiDataDirectory() {
  Result<std::string> dir = userConfigDir();
  if (!dir.ok()) return "";
  return (std::filesystem::path(*dir) / "corvel").string();
}

std::string guiCoreLogPath() { return InDataDirectory("logs", "core.log"); }
std::string guiActivityLogPath() { return InDataDirectory("logs", "activity.log"); }

Error createGUIFolder(const std::string& dir) {
  // Created one level at a time so that every new folder gets 0700 whatever the umask.
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(dir)) {
    built /= part;
    std::error_code ec;
    if (std::filesystem::is_directory(built, ec)) continue;
    if (!std::filesystem::create_directory(built, ec) && ec) return Errorf("mkdir %s: %s", built.string(), ec.message());
    std::filesystem::permissions(built, std::filesystem::perms::owner_all, ec);
    if (ec) return Errorf("chmod %s: %s", built.string(), ec.message());
  }
  return Error();
}

Error prepareGUILogDirectory(const std::string& path) {
  if (path.empty()) return Error();
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) return Error();
  return createGUIFolder(dir.string());
}

}  // namespace velora
