#include "desktop/foundation/os/private_files.h"

#include "desktop/foundation/os/user_config_dir.h"

#include <cstdlib>
#include <filesystem>

namespace velora {

const Error errPrivateFileExists = Error::New("file exists");
const Error errPrivateFileMissing = Error::New("no such file or directory");

PrivateFile::PrivateFile(PrivateFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

std::string advancedDefaultStateDirIn(const std::string& user_config_dir, const std::string& name) {
  if (user_config_dir.empty()) return "/var/run/corvel-" + name;
  return (std::filesystem::path(user_config_dir) / "Corvel" / "advanced" / name).string();
}

std::string advancedDefaultStateDir(const std::string& name) {
  Result<std::string> dir = userConfigDir();
  return advancedDefaultStateDirIn(dir.ok() ? *dir : "", name);
}

std::string advancedForwardingLockPathIn(const std::string& program_data) {
  std::string base = program_data;
  if (base.empty()) {
#ifdef _WIN32
    base = "C:\\ProgramData";
#else
    base = "/var/lib";
#endif
  }
  return (std::filesystem::path(base) / "Corvel" / "advanced" / "forwarding" / "forwarding.lock").string();
}

std::string advancedForwardingLockPath() {
  const char* program_data = std::getenv("ProgramData");
  return advancedForwardingLockPathIn(program_data ? program_data : "");
}

}  // namespace velora
