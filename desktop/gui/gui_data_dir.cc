#include "desktop/gui/gui_data_dir.h"

#include <filesystem>
#include <system_error>

#include "desktop/foundation/os/user_config_dir.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf8_path.h"

namespace velora {
namespace {

std::string InDataDirectory(const char* folder, const char* name) {
  std::string dir = guiDataDirectory();
  if (dir.empty()) return "";
  return PathToUtf8(PathFromUtf8(dir) / folder / name);
}

}  // namespace

std::string guiDataDirectory() {
  Result<std::string> dir = userConfigDir();
  if (!dir.ok()) return "";
  return PathToUtf8(PathFromUtf8(*dir) / "corvel");
}

std::string guiCoreLogPath() { return InDataDirectory("logs", "core.log"); }
std::string guiActivityLogPath() { return InDataDirectory("logs", "activity.log"); }

Error createGUIFolder(const std::string& dir) {
  // Created one level at a time so that every new folder gets 0700 whatever the umask.
  // The walk starts at the root ("/" or "C:\"): a drive name alone is no folder to make.
  const std::filesystem::path target = PathFromUtf8(dir);
  std::filesystem::path built = target.root_path();
  for (const auto& part : target.relative_path()) {
    built /= part;
    std::error_code ec;
    if (std::filesystem::is_directory(built, ec)) continue;
    if (!std::filesystem::create_directory(built, ec) && ec) {
      return Errorf("mkdir %s: %s", PathToUtf8(built), ec.message());
    }
    std::filesystem::permissions(built, std::filesystem::perms::owner_all, ec);
    if (ec) return Errorf("chmod %s: %s", PathToUtf8(built), ec.message());
  }
  return Error();
}

Error prepareGUILogDirectory(const std::string& path) {
  if (path.empty()) return Error();
  std::filesystem::path dir = PathFromUtf8(path).parent_path();
  if (dir.empty()) return Error();
  return createGUIFolder(PathToUtf8(dir));
}

}  // namespace velora
