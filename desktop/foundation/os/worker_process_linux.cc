#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/foundation/os/process_spawn.h"
#include "desktop/foundation/os/worker_process.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

void CloseWorkerFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

class LinuxWorkerProcess : public WorkerProcess {
 public:
  LinuxWorkerProcess(pid_t pid, int input, int output, int error, StderrSink sink)
      : pid_(pid), input_(input), output_(output), error_(error) {
    Watch(
        [this, sink = std::move(sink)] {
          char buffer[4096];
          for (;;) {
            const ssize_t got = ::read(error_, buffer, sizeof(buffer));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            if (sink) sink(std::string_view(buffer, static_cast<size_t>(got)));
          }
        },
        [this] {
          // Waits without reaping, so the id stays the child's until `reap` runs.
          siginfo_t info{};
          while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
          }
        },
        [this] {
          int status = 0;
          while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
          }
          // Whatever the child left in its group goes with it.
          ::kill(-pid_, SIGKILL);
          return processExitError(status);
        });
  }

  ~LinuxWorkerProcess() override {
    Finish();
    CloseWorkerFd(&input_);
    CloseWorkerFd(&output_);
    CloseWorkerFd(&error_);
  }

  Error Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (input_ < 0) return Error::New("write to worker: input closed");
      const ssize_t sent = ::send(input_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0) return Errorf("write to worker: %s", std::strerror(errno));
      bytes.remove_prefix(static_cast<size_t>(sent));
    }
    return {};
  }
  void CloseInput() override { CloseWorkerFd(&input_); }

  Result<size_t> Read(char* buffer, size_t size) override {
    for (;;) {
      if (output_ < 0) return Error::New("read from worker: output closed");
      const ssize_t got = ::read(output_, buffer, size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Errorf("read from worker: %s", std::strerror(errno));
      return static_cast<size_t>(got);
    }
  }
  void CloseOutput() override { CloseWorkerFd(&output_); }

 protected:
  void KillRunning() override {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }

 private:
  const pid_t pid_;
  int input_, output_, error_;
};

}  // namespace

Result<std::unique_ptr<WorkerProcess>> WorkerProcess::Start(const gatewayCommand& command, StderrSink on_stderr) {
  // Standard input is a socket so that writing to a child that stopped reading gives
  // an error instead of SIGPIPE for the whole program (MSG_NOSIGNAL).
  int in_pair[2], out_pair[2], err_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return Errorf("create input pipe: %s", std::strerror(errno));
  }
  if (::pipe2(out_pair, O_CLOEXEC) != 0) {
    const int saved = errno;
    for (int fd : in_pair) ::close(fd);
    return Errorf("create output pipe: %s", std::strerror(saved));
  }
  if (::pipe2(err_pair, O_CLOEXEC) != 0) {
    const int saved = errno;
    for (int fd : {in_pair[0], in_pair[1], out_pair[0], out_pair[1]}) ::close(fd);
    return Errorf("create error pipe: %s", std::strerror(saved));
  }
  Result<int> pid = spawnProcess(command, in_pair[0], out_pair[1], err_pair[1]);
  for (int fd : {in_pair[0], out_pair[1], err_pair[1]}) ::close(fd);
  if (!pid.ok()) {
    for (int fd : {in_pair[1], out_pair[0], err_pair[0]}) ::close(fd);
    return pid.error();
  }
  return std::unique_ptr<WorkerProcess>(
      new LinuxWorkerProcess(*pid, in_pair[1], out_pair[0], err_pair[0], std::move(on_stderr)));
}

}  // namespace velora
