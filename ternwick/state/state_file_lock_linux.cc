/*
 * Takes the state file's lock on Linux by polling a non-blocking one-byte write lock, and hands
 * the descriptor to an object whose destruction releases it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/state/state_file_lock.h"

namespace velora::ternwick::state {
namespace {

class ofdLock : public StateFileLock {
 public:
  explicit ofdLock(int fd) : fd_(fd) {}
  ~ofdLock() override {
    struct flock unlock {};
    unlock.l_type = F_UNLCK;
    unlock.l_whence = SEEK_SET;
    unlock.l_len = 1;
    (void)::fcntl(fd_, F_OFD_SETLK, &unlock);
    ::close(fd_);
  }

 private:
  int fd_;
};

}  // namespace

Result<std::unique_ptr<StateFileLock>> lockStateFile(const Ctx& ctx, const std::string& path) {
  // Open-file-description locks: two opens in one process exclude each other as two
  // processes do, and the lock ends with the descriptor.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return exitcodes::kCredentialUnavailable;
  for (;;) {
    // Zeroed on each try: the range then starts at byte 0, and l_pid is 0 as F_OFD_SETLK requires.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return std::unique_ptr<StateFileLock>(new ofdLock(fd));
    // EAGAIN and EACCES mean another holder; EINTR is worth a retry. Other errors would not pass
    // by waiting.
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) break;
    if (ctx->WaitFor(std::chrono::milliseconds(10))) break;
  }
  ::close(fd);
  return exitcodes::kCredentialUnavailable;
}

}  // namespace velora::ternwick::state
