/*
 * Creates, opens, checks and locks private state files on Linux. Files and folders are opened
 * without following a link in the last path component and then judged through the open descriptor,
 * so a path swapped afterwards does not change what was checked. lockGatewayFile joins the pieces
 * in a fixed order: prepare the folder, create or open the file, check it, lock it. The lock
 * belongs to the open file, so the returned PrivateFile must live as long as the lock is needed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "desktop/foundation/os/access_rule.h"
#include "desktop/foundation/os/private_files.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

Error SysError(const char* op, const std::string& path, int err) {
  // lockGatewayFile depends on this wrapped value to tell an existing file from a real failure.
  if (err == EEXIST) return Errorf("%s %s: %w", op, path, errPrivateFileExists);
  if (err == ENOENT) return Errorf("%s %s: %w", op, path, errPrivateFileMissing);
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

bool IsForwardingLock(const std::string& path) {
  // Compares text alone, without touching the disk: "/a/./b" equals "/a/b", but links are not
  // resolved.
  return std::filesystem::path(path).lexically_normal() ==
         std::filesystem::path(advancedForwardingLockPath()).lexically_normal();
}

Error CheckRule(const struct stat& st, uint32_t extra_mask) {
  return advancedCheckHandleAccess(describePosixMode(st.st_uid, st.st_gid, st.st_mode & 0777),
                                   posixUserPrincipal(::geteuid()), extra_mask);
}

Error MakeDirs(const std::string& dir) {
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(dir)) {
    built /= part;
    // EEXIST passes for anything at that path, folder or not; the OpenFolder call that follows in
    // both callers refuses a last component that is no folder.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", built.string(), errno);
  }
  return Error();
}

std::string FolderOf(const std::string& file_path) {
  std::string dir = std::filesystem::path(file_path).parent_path().string();
  // A bare name such as "state.json" has an empty parent, which open would reject; "." names the
  // same place.
  return dir.empty() ? "." : dir;
}

// Opens a folder itself, refusing a link in its place (the Linux reparse point).
Result<int> OpenFolder(const std::string& dir, const char* refusal) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link here may be reported by either code, depending on whether O_NOFOLLOW or O_DIRECTORY
    // rejects it, so both give the caller's refusal text.
    if (errno == ELOOP || errno == ENOTDIR) return Error::New(refusal);
    return SysError("open", dir, errno);
  }
  // A plain descriptor does not close itself: each caller must close it on every path.
  return fd;
}

}  // namespace

void PrivateFile::Close() {
  if (handle_ != -1) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

bool gatewayPlatformPrivileged() { return ::geteuid() == 0; }

Result<PrivateFile> advancedCreatePrivateFile(const std::string& path) {
  // With O_EXCL anything already at the path, even a dangling link, gives EEXIST.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("create", path, errno);
  // Wrapped at once, so the error returns below close the descriptor.
  PrivateFile file(fd, path);
  // The forwarding lock belongs to the administrators whoever creates it.
  if (IsForwardingLock(path) && ::geteuid() == 0 && ::fchown(fd, 0, 0) != 0) return SysError("chown", path, errno);
  // The mode given to open is narrowed by the umask; fchmod sets exactly 0600.
  if (::fchmod(fd, 0600) != 0) return SysError("chmod", path, errno);
  return file;
}

Error advancedCheckFileAccess(const PrivateFile& file, uint32_t extra_mask) {
  struct stat st {};
  if (::fstat(static_cast<int>(file.native()), &st) != 0) return SysError("stat", file.path(), errno);
  // A count above 1 means another name for the file, and 0 means it was already unlinked; both are
  // refused.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
    return Error::New("advanced state must be a regular file without links or reparse points");
  }
  return CheckRule(st, extra_mask);
}

Result<PrivateFile> advancedOpenVerifiedFile(const std::string& path, uint32_t extra_mask) {
  // O_NONBLOCK keeps a FIFO at this path from blocking the open; the check below then refuses it
  // as not regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return Error::New("advanced state must be a regular file without links or reparse points");
    return SysError("open", path, errno);
  }
  PrivateFile file(fd, path);
  if (Error err = advancedCheckFileAccess(file, extra_mask)) return err;
  return file;
}

Result<std::string> advancedReadFile(const PrivateFile& file, size_t max_bytes) {
  // The whole of max_bytes is allocated up front, whatever the file's size. A result of exactly
  // max_bytes may mean that more remains.
  std::string content(max_bytes, '\0');
  size_t got = 0;
  while (got < max_bytes) {
    ssize_t n = ::read(static_cast<int>(file.native()), content.data() + got, max_bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", file.path(), errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  content.resize(got);
  return content;
}

Error advancedMakePrivateFile(const PrivateFile& file) {
  int again = ::open(file.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (again < 0) return Error::New("advanced private file identity changed");
  struct stat original {}, reopened {};
  // Device and inode together identify a file, and with both descriptors open the inode number
  // cannot be reused in between. The mode is changed only after this match, so a file swapped in
  // at the path is left alone.
  bool same = ::fstat(static_cast<int>(file.native()), &original) == 0 && ::fstat(again, &reopened) == 0 &&
              original.st_dev == reopened.st_dev && original.st_ino == reopened.st_ino &&
              reopened.st_nlink == 1 && S_ISREG(reopened.st_mode);
  Error err = same ? Error() : Error::New("advanced private file identity changed");
  if (same && ::fchmod(again, 0600) != 0) err = SysError("chmod", file.path(), errno);
  ::close(again);
  return err;
}

Error routeSyncStateDirectory(const std::string& file_path) {
  std::string dir = FolderOf(file_path);
  struct stat before {};
  // Must be taken before MakeDirs, after which a new folder and an old one look alike. A link
  // counts as existing and is refused by OpenFolder.
  bool existed = ::lstat(dir.c_str(), &before) == 0;
  if (Error err = MakeDirs(dir)) return err;
  Result<int> fd = OpenFolder(dir, "advanced state directory cannot be a reparse point");
  if (!fd.ok()) return fd.error();
  // From here on failures are collected in `err` instead of returned, so the descriptor is closed
  // in every case. Each step runs only if none before it failed.
  Error err;
  if (!existed) {
    // A folder this call created gets the private rules (Administrators-only for the
    // forwarding lock's folder); an existing folder keeps its own.
    if (IsForwardingLock(file_path) && ::geteuid() == 0 && ::fchown(*fd, 0, 0) != 0) err = SysError("chown", dir, errno);
    if (!err && ::fchmod(*fd, 0700) != 0) err = SysError("chmod", dir, errno);
  }
  struct stat st {};
  if (!err && ::fstat(*fd, &st) != 0) err = SysError("stat", dir, errno);
  if (!err) err = CheckRule(st, 0);
  ::close(*fd);
  return err;
}

Error guiProfileStateDirectory(const std::string& file_path) {
  std::string dir = FolderOf(file_path);
  if (Error err = MakeDirs(dir)) return err;
  const char* refusal = "GUI profile directory must be a regular directory without reparse points";
  Result<int> fd = OpenFolder(dir, refusal);
  if (!fd.ok()) return fd.error();
  struct stat st {};
  // Unlike routeSyncStateDirectory, this leaves the mode as it is, even for a folder just made,
  // and passes the read and execute mask to the rule.
  Error err = ::fstat(*fd, &st) != 0 ? SysError("stat", dir, errno) : CheckRule(st, kAdvancedReadExecuteMask);
  ::close(*fd);
  return err;
}

Result<PrivateFile> lockGatewayFile(const std::string& path, bool shared) {
  if (Error err = routeSyncStateDirectory(path)) return err;
  // Creating first and opening only on errPrivateFileExists avoids a gap between a test for the
  // file and its creation.
  Result<PrivateFile> file = advancedCreatePrivateFile(path);
  if (!file.ok()) {
    if (!file.error().Is(errPrivateFileExists)) return file.error();
    // Opened for reading and writing because a shared lock needs a readable descriptor and an
    // exclusive one a writable one.
    int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) return Error::New("advanced state must be a regular file without links or reparse points");
      return SysError("open", path, errno);
    }
    file = PrivateFile(fd, path);
  }
  if (Error err = advancedCheckFileAccess(*file, 0)) return err;
  // The zeroed structure matters: open-file-description locks require l_pid to be 0.
  struct flock lock {};
  lock.l_type = shared ? F_RDLCK : F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // One byte from offset 0 can be locked even in an empty file, so nothing has to be written.
  lock.l_len = 1;
  // F_OFD_SETLK returns at once on a conflict. Shared holders can coexist, while an exclusive one
  // shuts out all others.
  if (::fcntl(static_cast<int>(file->native()), F_OFD_SETLK, &lock) != 0) {
    return Errorf("advanced state is in use: %w", Error::New(std::strerror(errno)));
  }
  return file;
}

void unlockGatewayFile(const PrivateFile& file) {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  // The range must match the one taken in lockGatewayFile, or the byte stays locked. The
  // descriptor stays open and the file stays on disk.
  lock.l_start = 0;
  lock.l_len = 1;
  (void)::fcntl(static_cast<int>(file.native()), F_OFD_SETLK, &lock);
}

}  // namespace velora
