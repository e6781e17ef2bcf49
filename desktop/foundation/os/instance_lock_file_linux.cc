/*
 * Implements the lock file operations and the process-bound guard with POSIX calls, and tells
 * whether a process id is alive. Path failures go through SysError, which turns "exists" and
 * "absent" into kExists and kAbsent so that callers can branch on them with Is. AcquireOSGuard
 * makes its folder first and returns an open descriptor; the lock lasts as long as that
 * descriptor, until ReleaseOSGuard or the end of the process.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "desktop/foundation/os/instance_lock_file.h"
#include "desktop/foundation/os/single_instance.h"
#include "internal/runtime/format.h"

namespace velora {
namespace instance_lock {

const Error kExists = Error::New("file exists");
const Error kAbsent = Error::New("file does not exist");

namespace {

Error SysError(const char* op, const std::string& path, int err) {
  if (err == EEXIST) return Errorf("%s %s: %w", op, path, kExists);
  if (err == ENOENT) return Errorf("%s %s: %w", op, path, kAbsent);
  return Errorf("%s %s: %s", op, path, std::strerror(err));
}

}  // namespace

Error MakeFolder(const std::string& dir) {
  std::filesystem::path built;
  for (const auto& part : std::filesystem::path(dir)) {
    built /= part;
    // Parents come first: "/a/b" tries "/", "/a" and "/a/b". Folders that already exist are
    // accepted and keep their mode.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", built.string(), errno);
  }
  return Error();
}

Result<intptr_t> CreateExclusive(const std::string& path) {
  // O_EXCL makes the existence check and the creation one atomic step, so of two processes racing
  // for the path only one succeeds.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path, errno);
  return static_cast<intptr_t>(fd);
}

Error WriteAll(intptr_t file, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(static_cast<int>(file), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("write: %s", std::strerror(errno));
    // write may take only part of the data; the loop goes on from where it stopped.
    done += static_cast<size_t>(n);
  }
  return Error();
}

Error Close(intptr_t file) {
  if (::close(static_cast<int>(file)) != 0) return Errorf("close: %s", std::strerror(errno));
  return Error();
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return SysError("remove", path, errno);
  return Error();
}

Result<std::string> ReadHead(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO without a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  char buffer[256];
  ssize_t n = ::read(fd, buffer, sizeof(buffer));
  ::close(fd);
  if (n < 0) return Errorf("read %s: %s", path, std::strerror(errno));
  return std::string(buffer, static_cast<size_t>(n));
}

// The OS lock is an exclusive advisory lock on a file named after the global mutex,
// beside the lock file; the kernel drops it when the process dies.
Result<intptr_t> AcquireOSGuard(const std::string& lock_path) {
  std::filesystem::path dir = std::filesystem::path(lock_path).parent_path();
  if (!dir.empty()) {
    if (Error err = MakeFolder(dir.string())) return err;
  }
  std::string name = kInstanceMutexName;
  // Keeps what follows the first backslash. Without one, npos + 1 wraps to 0 and the whole name
  // stays.
  name = name.substr(name.find('\\') + 1) + ".mutex";
  std::string path = (dir / name).string();
  // No O_EXCL here: a file left by an earlier process is normal, since the flock decides and not
  // the file's existence. O_CLOEXEC keeps started programs from inheriting the descriptor and
  // holding the lock on.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Errorf("lock %s: %w", path, kExists);
    return SysError("lock", path, err);
  }
  return static_cast<intptr_t>(fd);
}

// Closing the descriptor drops the lock; the file itself stays for the next holder.
void ReleaseOSGuard(intptr_t guard) { ::close(static_cast<int>(guard)); }

int64_t CurrentProcessId() { return ::getpid(); }

}  // namespace instance_lock

bool processIDIsRunning(int64_t pid) {
  // kill treats 0 and negative ids as process groups, and larger values would not survive the cast
  // to pid_t.
  if (pid <= 0 || pid > INT32_MAX) return false;
  // Signal 0 only tests for existence. EPERM means the process exists but may not be signalled, so
  // it counts as running.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  // An exited process that nobody has reaped yet is not running.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  // With no readable stat line the answer from kill stands.
  if (!std::getline(stat, line)) return true;
  // The process name is in parentheses and may contain ")" itself, so the last one counts: in "42
  // (a) b) Z 1" the state is two characters after it, Z.
  size_t close_paren = line.rfind(')');
  if (close_paren == std::string::npos || close_paren + 2 >= line.size()) return true;
  char state = line[close_paren + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace velora
