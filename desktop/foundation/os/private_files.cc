/*
 * Holds what does not depend on the platform: the shared error values, the moves of PrivateFile,
 * and the rules that build state and lock paths. The functions ending in "In" work from their
 * arguments; their counterparts look up the folder or variable and pass it on.
 */
#include "desktop/foundation/os/private_files.h"

#include "desktop/foundation/os/user_config_dir.h"

#include "internal/runtime/utf8_path.h"

namespace velora {

const Error errPrivateFileExists = Error::New("file exists");
const Error errPrivateFileMissing = Error::New("no such file or directory");

PrivateFile::PrivateFile(PrivateFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  // Without this both objects would close the same handle.
  other.handle_ = -1;
}

PrivateFile& PrivateFile::operator=(PrivateFile&& other) noexcept {
  // On a self-move, Close would drop the very handle being kept.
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
  return PathToUtf8(PathFromUtf8(user_config_dir) / "Corvel" / "advanced" / PathFromUtf8(name));
}

std::string advancedDefaultStateDir(const std::string& name) {
  Result<std::string> dir = userConfigDir();
  // A failed lookup is treated as no folder, so the caller gets the /var/run path instead of an
  // error.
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
  return PathToUtf8(PathFromUtf8(base) / "Corvel" / "advanced" / "forwarding" / "forwarding.lock");
}

std::string advancedForwardingLockPath() {
  return advancedForwardingLockPathIn(GetEnvUtf8("ProgramData"));
}

}  // namespace velora
