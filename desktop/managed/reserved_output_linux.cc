/*
 * Implements the reserved file's operations with POSIX calls. The open descriptor and the path are
 * both reduced to a device and inode pair, so the removal can compare what the path names now with
 * what was opened earlier. Failed calls come back as the errno text, except in the removal, which
 * reports nothing.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/managed/reserved_output.h"

namespace velora {
namespace {

FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

Result<FileIdentity> openFileIdentity(const PrivateFile& file) {
  struct stat st {};
  if (::fstat(static_cast<int>(file.native()), &st) != 0) return Error::New(std::strerror(errno));
  return IdentityOf(st);
}

Result<FileIdentity> pathFileIdentity(const std::string& path) {
  struct stat st {};
  // lstat describes a final symbolic link itself, so a link put at the path does not match the
  // file it points to.
  if (::lstat(path.c_str(), &st) != 0) return Error::New(std::strerror(errno));
  return IdentityOf(st);
}

Error writeReservedFile(const PrivateFile& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(static_cast<int>(file.native()), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Error::New(n < 0 ? std::strerror(errno) : "short write");
    // write may take fewer bytes than offered: after 3 of 10, the next pass offers the remaining
    // 7.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error syncReservedFile(const PrivateFile& file) {
  if (::fsync(static_cast<int>(file.native())) != 0) return Error::New(std::strerror(errno));
  return Error();
}

void removeReservedFileIfSame(const std::string& path, const FileIdentity& identity) {
  Result<FileIdentity> now = pathFileIdentity(path);
  if (now.ok() && *now == identity) ::unlink(path.c_str());
}

}  // namespace velora
