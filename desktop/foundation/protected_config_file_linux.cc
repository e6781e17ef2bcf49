#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/foundation/protected_config_file.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool TrustedOwner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

Error SysError(const char* what, const std::string& path) { return Errorf("%s %s: %s", what, path, std::strerror(errno)); }

}  // namespace

Error ProtectConfigDirectory(const std::string& file_path) {
  std::string dir = ParentOf(file_path);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return SysError("inspect", dir);
  if (S_ISLNK(st.st_mode)) return Error::New("advanced state directory cannot be a reparse point");
  if (!S_ISDIR(st.st_mode)) return Errorf("%s is not a directory", dir);
  if (!TrustedOwner(st.st_uid)) return Error::New("advanced state is not owned by this user or Administrators");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Error::New("advanced state ACL grants access to other users");
  return {};
}

VerifiedRead ReadVerifiedConfigFile(const std::string& path, size_t max_bytes) {
  VerifiedRead result;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    result.open_error = SysError("open", path);
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result.open_error = SysError("inspect", path);
  } else if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    result.open_error = Error::New("advanced state must be a regular file without links or reparse points");
  } else if (!TrustedOwner(st.st_uid)) {
    result.open_error = Error::New("advanced state is not owned by this user or Administrators");
  } else if ((st.st_mode & 077) != 0) {
    result.open_error = Error::New("advanced state ACL grants access to other users");
  }
  if (result.open_error) {
    ::close(fd);
    return result;
  }
  result.content.resize(max_bytes);
  size_t got = 0;
  while (got < max_bytes) {
    ssize_t n = ::read(fd, result.content.data() + got, max_bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.read_error = SysError("read", path);
      break;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  result.content.resize(got);
  ::close(fd);
  return result;
}

}  // namespace velora
