// Linux form of the recovery state folder checks: a trusted owner is this process's
// effective user or root, and "private" means no permission bit for group or others.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "desktop/foundation/os/state_files.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

std::string ParentOf(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent and so refers to the current folder.
  return parent.empty() ? "." : parent;
}

// A missing path wraps kErrStateFileNotExist so that callers can test for it with Is; other
// failures carry just the system's text.
Error StatusError(const char* op, const std::string& path, int err) {
  if (err == ENOENT) return Errorf("%s %s: %w", op, path, kErrStateFileNotExist);
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

Error NoFollowStatus(const std::string& path, struct stat* st) {
  if (::lstat(path.c_str(), st) != 0) return StatusError("lstat", path, errno);
  return Error();
}

// Steps shared by files and folders once the kind is known.
Error CheckPrivateStatus(const std::string& path, const struct stat& st) {
  // Comes first because links on Linux usually show mode 0777 and would otherwise be reported as
  // open to others.
  if (S_ISLNK(st.st_mode)) return Errorf("recovery state must be private and not a symlink: %s", BaseName(path));
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Errorf("recovery state is not owned by this user, SYSTEM or Administrators: %s", path);
  }
  // 0640 & 077 is 040 and is refused; 0600 & 077 is 0 and passes.
  if ((st.st_mode & 077) != 0) return Errorf("recovery state grants access to another user or group: %s", path);
  return Error();
}

Error MakeDirs(const std::string& dir) {
  std::filesystem::path p(dir);
  // Create each missing level with mode 0700 (the umask may only remove bits).
  std::filesystem::path built;
  // For "/var/lib/x" this tries "/", "/var", "/var/lib" and "/var/lib/x" in turn. Levels that
  // exist give EEXIST and keep their mode.
  for (const auto& part : p) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
      return Errorf("mkdir %s: %s", built.string(), std::strerror(errno));
    }
  }
  return Error();
}

}  // namespace

Error checkPrivateState(const std::string& path) {
  struct stat st {};
  if (Error err = NoFollowStatus(path, &st)) return err;
  return CheckPrivateStatus(path, st);
}

// Refuses a linked or foreign-owned folder, then checks the known files, and changes the mode
// last. A folder that is too open is no error at first, because the chmod corrects it. The
// comparison with 07777 also covers the set-id and sticky bits, so 01700 is reset to 0700.
Error prepareStateDirectory(const std::string& dir) {
  struct stat st {};
  if (Error err = NoFollowStatus(dir, &st)) return err;
  if (S_ISLNK(st.st_mode)) return Errorf("recovery state directory cannot be a symlink: %s", dir);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return Errorf("recovery state is not owned by this user, SYSTEM or Administrators: %s", dir);
  }
  for (const std::string& name : kCheckedStateFileNames) {
    std::string file = (std::filesystem::path(dir) / name).string();
    struct stat fst {};
    if (::lstat(file.c_str(), &fst) != 0) {
      // A state file that was not written yet is normal; other lstat failures stop the write.
      if (errno == ENOENT) continue;
      return StatusError("lstat", file, errno);
    }
    if (!S_ISREG(fst.st_mode)) return Errorf("invalid existing recovery state: %s", file);
    if (Error err = CheckPrivateStatus(file, fst)) return err;
  }
  // The folder's rules are re-applied on every write, as the access list is on Windows.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return Errorf("protect recovery state directory %s: %s", dir, std::strerror(errno));
  }
  // Reads the status again, so success rests on what the file system now reports and not on the
  // chmod call.
  return checkPrivateState(dir);
}

Error prepareStateWrite(const std::string& path) {
  std::string dir = ParentOf(path);
  if (Error err = MakeDirs(dir)) return err;
  struct stat dst {};
  // MakeDirs accepts any existing name through EEXIST. lstat does not follow a link, so a link or
  // a plain file in the folder's place is caught here.
  if (::lstat(dir.c_str(), &dst) != 0 || !S_ISDIR(dst.st_mode)) {
    return Errorf("invalid recovery state directory: %s", dir);
  }
  struct stat st {};
  // A missing target is fine, as the write will create it. An existing one must pass before
  // anything is changed in the folder.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Errorf("invalid recovery state file: %s", path);
    if (Error err = CheckPrivateStatus(path, st)) return err;
  } else if (errno != ENOENT) {
    return StatusError("lstat", path, errno);
  }
  return prepareStateDirectory(dir);
}

// Examines the path, opens it, then compares the two results, because the name could point to
// another file by the time of the open. O_NOFOLLOW makes the open fail on a link in the last
// component.
Result<std::string> readPrivateStateFile(const std::string& path, size_t limit) {
  struct stat before {};
  if (Error err = NoFollowStatus(path, &before)) return err;
  if (!S_ISREG(before.st_mode)) return Errorf("invalid recovery state file: %s", path);
  if (Error err = CheckPrivateStatus(path, before)) return err;
  // Non-blocking so that a file swapped for a pipe cannot hang the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return StatusError("open", path, errno);
  struct stat opened {};
  // Device and inode together identify a file, and fstat asks about the opened descriptor and not
  // the name.
  if (::fstat(fd, &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino ||
      !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return Errorf("recovery state changed while opening: %s", path);
  }
  std::string data;
  char buf[65536];
  while (data.size() <= limit) {
    // Reading one byte past the limit lets the caller tell a file that is too long from one that
    // just fits. With limit 100 a file of 150 bytes yields 101.
    size_t want = std::min(sizeof(buf), limit + 1 - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return Errorf("read recovery state %s: %s", path, std::strerror(err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Error removeNetworkState(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Errorf("remove %s: %s", path, std::strerror(errno));
  }
  return Error();
}

bool stateFilePresent(const std::string& path) {
  struct stat st {};
  // ENOENT is the one failure that means absent; a permission error, for example, counts as
  // present.
  return !(::lstat(path.c_str(), &st) != 0 && errno == ENOENT);
}

}  // namespace velora
