/*
 * Runs one external program and gathers its output in a poll loop that also feeds its input and
 * watches the context. The context's callback writes a byte to a wake pipe, which turns
 * cancellation into an event poll can wait for. Once the output closes, a second loop waits on the
 * process itself. Both routes end in waitpid, so the child is reaped before the result is
 * returned.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/foundation/os/process.h"
#include "desktop/foundation/os/process_spawn.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// Owns one descriptor and cannot be copied, so it is closed once; the early returns in runProcess
// rely on this for cleanup.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int* out() { return &fd_; }

 private:
  int fd_ = -1;
};

}  // namespace

CommandOutput runProcess(const Ctx& ctx, const gatewayCommand& command) {
  CommandOutput result;
  if (Error err = ctx->Err()) {
    result.error = err;
    return result;
  }
  // Standard input is a socket so that writing to a child that stopped reading gives
  // EPIPE without a SIGPIPE for the whole program (MSG_NOSIGNAL).
  int in_pair[2], out_pair[2], wake_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    result.error = Errorf("create input pipe: %s", std::strerror(errno));
    return result;
  }
  Fd in_child(in_pair[0]), in_parent(in_pair[1]);
  if (::pipe2(out_pair, O_CLOEXEC) != 0) {
    result.error = Errorf("create output pipe: %s", std::strerror(errno));
    return result;
  }
  Fd out_parent(out_pair[0]), out_child(out_pair[1]);
  if (::pipe2(wake_pair, O_CLOEXEC | O_NONBLOCK) != 0) {
    result.error = Errorf("create wake pipe: %s", std::strerror(errno));
    return result;
  }
  Fd wake_read(wake_pair[0]), wake_write(wake_pair[1]);

  Result<int> spawned = spawnProcess(command, in_child.get(), out_child.get(), out_child.get());
  if (!spawned.ok()) {
    result.error = spawned.error();
    return result;
  }
  const pid_t pid = *spawned;
  // While this process keeps its own copy of the output's write end, the read below could never
  // report end of file.
  in_child.Close();
  out_child.Close();

  int wake_fd = wake_write.get();
  // Declared after the wake pipe and so destroyed before it, while the descriptor captured by the
  // callback is still open.
  ScopedOnDone on_done(ctx, [wake_fd] {
    char b = 1;
    (void)!::write(wake_fd, &b, 1);
  });

  size_t input_sent = 0;
  // Without input the child sees end of file at once instead of waiting.
  if (command.Input.empty()) in_parent.Close();
  bool cancelled = false;
  char buffer[65536];
  while (out_parent.get() >= 0) {
    pollfd fds[3] = {{out_parent.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}, {in_parent.get(), POLLOUT, 0}};
    nfds_t count = in_parent.get() >= 0 ? 3 : 2;
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0 || ctx->Done()) {
      cancelled = true;
      break;
    }
    if (count == 3 && fds[2].revents != 0) {
      ssize_t n = ::send(in_parent.get(), command.Input.data() + input_sent, command.Input.size() - input_sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) input_sent += static_cast<size_t>(n);
      // A child that stops reading early is no failure: the input is dropped and its output is
      // still collected.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_sent == command.Input.size()) in_parent.Close();
    }
    // Tests for any event, because a hang-up may arrive without POLLIN; the read then returns 0
    // and ends the loop.
    if (fds[0].revents != 0) {
      ssize_t n = ::read(out_parent.get(), buffer, sizeof(buffer));
      if (n > 0) {
        result.output.append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        out_parent.Close();
      }
    }
  }
  // The output may close before the process ends: keep watching the context until it does.
  if (!cancelled) {
    Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    while (exited.get() >= 0) {
      pollfd fds[2] = {{exited.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno == EINTR) continue;
      if (fds[1].revents != 0 || ctx->Done()) cancelled = true;
      break;
    }
  }
  // The negative pid addresses the whole process group, so grandchildren die too. This must
  // precede waitpid, which would otherwise wait for the program's natural end.
  if (cancelled) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Cancellation takes precedence, so a killed program reports the context's error and not its
  // signal.
  result.error = cancelled ? ctx->Err() : processExitError(status);
  return result;
}

}  // namespace velora
