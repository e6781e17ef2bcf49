#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/foundation/os/worker_process.h"
#include "internal/runtime/format.h"

extern char** environ;

namespace velora {
namespace {

void CloseWorkerFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

Error WorkerExitError(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return Error();
    return Error::WithPayload(Sprintf("exit status %d", WEXITSTATUS(status)), ProcessExitCode{WEXITSTATUS(status)});
  }
  if (WIFSIGNALED(status)) return Errorf("signal: %s", strsignal(WTERMSIG(status)));
  return Errorf("wait status %d", status);
}

class LinuxWorkerProcess : public WorkerProcess {
 public:
  LinuxWorkerProcess(pid_t pid, int input, int output, int error, StderrSink sink)
      : pid_(pid), input_(input), output_(output), error_(error) {
    stderr_reader_ = std::thread([this, sink = std::move(sink)] {
      char buffer[4096];
      for (;;) {
        ssize_t got = ::read(error_, buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (sink) sink(std::string_view(buffer, static_cast<size_t>(got)));
      }
    });
    waiter_ = std::thread([this] {
      // Wait without reaping first, so Kill never signals a reused process id.
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      int status = 0;
      std::lock_guard lock(mu_);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      // Whatever the child left in its group goes with it.
      ::kill(-pid_, SIGKILL);
      exit_ = WorkerExitError(status);
      exited_ = true;
      cv_.notify_all();
    });
  }

  ~LinuxWorkerProcess() override {
    Kill();
    Wait();
    waiter_.join();
    CloseWorkerFd(&input_);
    CloseWorkerFd(&output_);
    CloseWorkerFd(&error_);
  }

  Error Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      if (input_ < 0) return Error::New("write to worker: input closed");
      ssize_t sent = ::send(input_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
      ssize_t got = ::read(output_, buffer, size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return Errorf("read from worker: %s", std::strerror(errno));
      return static_cast<size_t>(got);
    }
  }
  void CloseOutput() override { CloseWorkerFd(&output_); }

  void Kill() override {
    std::lock_guard lock(mu_);
    if (exited_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
  }
  bool WaitFor(Clock::duration timeout) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return exited_; });
  }
  Error Wait() override {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return exited_; });
    }
    std::call_once(stderr_joined_, [this] { stderr_reader_.join(); });
    std::lock_guard lock(mu_);
    return exit_;
  }

 private:
  const pid_t pid_;
  int input_, output_, error_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  Error exit_;
  std::thread stderr_reader_, waiter_;
  std::once_flag stderr_joined_;
};

}  // namespace

Result<std::unique_ptr<WorkerProcess>> WorkerProcess::Start(const gatewayCommand& command, StderrSink on_stderr) {
  int in_pair[2], out_pair[2], err_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return Errorf("create input pipe: %s", std::strerror(errno));
  }
  if (::pipe2(out_pair, O_CLOEXEC) != 0) {
    const int saved = errno;
    ::close(in_pair[0]);
    ::close(in_pair[1]);
    return Errorf("create output pipe: %s", std::strerror(saved));
  }
  if (::pipe2(err_pair, O_CLOEXEC) != 0) {
    const int saved = errno;
    for (int fd : {in_pair[0], in_pair[1], out_pair[0], out_pair[1]}) ::close(fd);
    return Errorf("create error pipe: %s", std::strerror(saved));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pair[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pair[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pair[1], 2);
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
  const int rc = ::posix_spawn(&pid, command.Program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int fd : {in_pair[0], out_pair[1], err_pair[1]}) ::close(fd);
  if (rc != 0) {
    for (int fd : {in_pair[1], out_pair[0], err_pair[0]}) ::close(fd);
    return Errorf("fork/exec %s: %s", command.Program, std::strerror(rc));
  }
  return std::unique_ptr<WorkerProcess>(
      new LinuxWorkerProcess(pid, in_pair[1], out_pair[0], err_pair[0], std::move(on_stderr)));
}

}  // namespace velora
