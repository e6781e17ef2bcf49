/*
 * Replaces files on POSIX systems by filling a new file beside the target and renaming it over the
 * old one. The public writers all end in ReplaceFile and differ only in the temporary name, the
 * owner to keep and whether links are resolved first. No state is shared between calls; the random
 * suffix and exclusive creation keep concurrent writers of one target apart, and the last rename
 * wins. Each failure before the rename succeeds removes the temporary file and leaves the target
 * untouched.
 */
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>

#include "internal/runtime/atomic_file.h"
#include "internal/runtime/format.h"
#include "internal/runtime/result.h"

namespace velora {
namespace {

// As many links as the kernel follows in one path walk.
constexpr int kMaxLinkHops = 40;

// Takes the error number by value because cleanup calls such as close and unlink may change errno
// before the message is built.
Error SysError(const char* what, const std::string& path, int err) {
  return Errorf("%s %s: %s", what, path, std::strerror(err));
}

// "/x/y" gives "/x", "/y" gives "/" and a bare "y" gives ".", so the result can always be opened
// as a folder.
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes `target` through a temporary file beside it. `owner`, when given, is the
// owner and group the new file must carry.
// The temporary name beside `target`: "<target>.tmp-<pid>-<n>", or "<dir>/<prefix><n>"
// with a state prefix.
std::string TemporaryName(const std::string& target, const std::string& dir, std::string_view state_prefix) {
  // Two random numbers in decimal: the suffix must stay digits only, since the leftover sweep
  // ignores names with anything else there.
  std::random_device rd;
  const std::string suffix = std::to_string(rd()) + std::to_string(rd());
  if (state_prefix.empty()) return target + ".tmp-" + std::to_string(getpid()) + "-" + suffix;
  return (dir == "/" ? std::string() : dir) + "/" + std::string(state_prefix) + suffix;
}

Error ReplaceFile(const std::string& target, std::string_view data, uint32_t mode,
                  const std::optional<struct stat>& owner, std::string_view state_prefix = {}) {
  std::string dir = DirOf(target);
  std::string tmp = TemporaryName(target, dir, state_prefix);
  // O_EXCL makes an existing name an error instead of writing into someone else's file. Mode 0600
  // keeps the content private until the requested mode is set below.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("create temporary file for", target, errno);
  auto fail = [&](const char* what, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return SysError(what, target, err);
  };
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    // A write may take only part of the data, so the loop advances by what was accepted. Empty
    // data skips it and produces an empty file.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (owner) {
    struct stat created {};
    if (::fstat(fd, &created) != 0) return fail("inspect temporary file for", errno);
    // Ownership is changed only when it differs, so a process without the right to change it can
    // still replace a file it would own anyway. This precedes fchmod because chown can clear
    // set-id bits.
    if ((created.st_uid != owner->st_uid || created.st_gid != owner->st_gid) &&
        ::fchown(fd, owner->st_uid, owner->st_gid) != 0) {
      return fail("keep owner of", errno);
    }
  }
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return fail("set mode of", errno);
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail("flush", errno);
  // Handled without `fail`, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SysError("close", target, err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SysError("replace", target, err);
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new file is already in place, so a folder that can't be opened or synced
  // doesn't fail the write.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Error();
}

// The path a chain of symbolic links at `path` ends in (the path itself when it is no
// link); a link may point at a file that does not exist yet.
Result<std::string> FinalTarget(const std::string& path) {
  std::string current = path;
  // The extra pass inspects what the last allowed link points at: 40 links are followed, a 41st or
  // a cycle ends in ELOOP.
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return SysError("inspect", current, errno);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    char buffer[PATH_MAX];
    ssize_t n = ::readlink(current.c_str(), buffer, sizeof(buffer));
    if (n < 0) return SysError("read link", current, errno);
    // readlink cuts a long target silently, so a completely filled buffer is treated as truncated.
    if (static_cast<size_t>(n) == sizeof(buffer)) return SysError("read link", current, ENAMETOOLONG);
    std::string link(buffer, static_cast<size_t>(n));
    // A relative target counts from the link's own folder: "../b" read from "/etc/a" becomes
    // "/etc/../b".
    current = !link.empty() && link.front() == '/' ? link : DirOf(current) + "/" + link;
  }
  return SysError("follow", path, ELOOP);
}

}  // namespace

Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  return ReplaceFile(path, data, mode, std::nullopt);
}

Error WriteStateFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  return ReplaceFile(path, data, mode, std::nullopt, kStateTemporaryPrefix);
}

Error WritePrefixedFileAtomic(const std::string& path, std::string_view data, std::string_view temporary_prefix,
                              uint32_t mode) {
  // An empty prefix falls back to the name carrying the process id.
  return ReplaceFile(path, data, mode, std::nullopt, temporary_prefix);
}

Error WriteUserFileAtomic(const std::string& path, std::string_view data, uint32_t mode) {
  Result<std::string> target = FinalTarget(path);
  if (!target.ok()) return target.error();
  std::optional<struct stat> owner;
  struct stat st {};
  // Without a regular file at the target there is no owner to keep, and the new file retains the
  // one it was created with.
  if (::lstat(target->c_str(), &st) == 0 && S_ISREG(st.st_mode)) owner = st;
  return ReplaceFile(*target, data, mode, owner);
}

}  // namespace velora
