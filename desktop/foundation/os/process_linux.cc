#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/foundation/os/process.h"
#include "internal/runtime/format.h"

extern char** environ;

namespace velora {
namespace {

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

Error ExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Error::WithPayload(Sprintf("exit status %d", WEXITSTATUS(status)), ProcessExitCode{WEXITSTATUS(status)});
  }
  if (WIFSIGNALED(status)) return Errorf("signal: %s", strsignal(WTERMSIG(status)));
  return Errorf("wait status %d", status);
}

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

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_child.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out_child.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, out_child.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &no_signals);
  posix_spawnattr_setsigdefault(&attr, &default_signals);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.Program.c_str()));
  for (const std::string& a : command.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, command.Program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    result.error = Errorf("fork/exec %s: %s", command.Program, std::strerror(rc));
    return result;
  }
  in_child.Close();
  out_child.Close();

  int wake_fd = wake_write.get();
  ScopedOnDone on_done(ctx, [wake_fd] {
    char b = 1;
    (void)!::write(wake_fd, &b, 1);
  });

  size_t input_sent = 0;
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
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || input_sent == command.Input.size()) in_parent.Close();
    }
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
  if (cancelled) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.error = cancelled ? ctx->Err() : ExitError(status);
  return result;
}

}  // namespace velora
