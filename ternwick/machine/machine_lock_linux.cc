/*
 * Implements the machine lock as an exclusive flock on a file in a checked folder. Acquire checks
 * the folder, opens the file, locks it and hands the descriptor to a flockLease, whose closing
 * frees the lock. The file itself stays behind: its existence says nothing about whether the lock
 * is held.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/machine/machine_lock.h"

namespace velora::ternwick::machine {
namespace {

constexpr const char* kDefaultFolder = "/run/kestrune";
constexpr const char* kLockName = "network-exit-v1.lock";

class flockLease : public Lease {
 public:
  explicit flockLease(int fd) : fd_(fd) {}
  ~flockLease() override { (void)Close(); }
  Error Close() override {
    // Closing once matters because the descriptor number may be reused after the first close.
    std::call_once(once_, [&] { ::close(fd_); });
    return {};
  }

 private:
  int fd_;
  std::once_flag once_;
};

// The folder must be a real directory owned by root (or by this process's user when
// not root, for tests) that nobody else may write to.
bool safeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  // lstat does not follow a final symbolic link, so a link is refused even when it points to a
  // proper directory.
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  if (st.st_uid != ::geteuid()) return false;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

Result<std::unique_ptr<Lease>> LockProvider::Acquire(const Ctx& ctx) const {
  if (Error err = ctx->Err()) return err;
  const std::string folder = folder_.empty() ? kDefaultFolder : folder_;
  if (!safeFolder(folder)) return exitcodes::kInternalFailure;
  const std::string path = folder + "/" + kLockName;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return exitcodes::kInternalFailure;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return exitcodes::kInternalFailure;
  }
  // flock belongs to the open file description, so a second Acquire in this process conflicts like
  // one from another process. LOCK_NB makes it fail at once instead of waiting.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return exitcodes::kAlreadyRunning;
  }
  auto lease = std::make_unique<flockLease>(fd);
  if (Error err = ctx->Err()) return err;  // the lease's destructor frees the lock
  return std::unique_ptr<Lease>(std::move(lease));
}

}  // namespace velora::ternwick::machine
