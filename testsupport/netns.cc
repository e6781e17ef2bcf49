/*
 * Builds throwaway network namespaces for tests by running the ip tool. RunCommand is the base: it
 * forks, executes and collects the output, and NetNs and VethPair are built from such commands. A
 * NetNs owns its namespace until its destructor deletes it; Exec runs a program in it, and
 * RunInside runs a function of this process in it. VethPair links two namespaces with a virtual
 * cable.
 */
#include "testsupport/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/runtime/format.h"

namespace velora::testsupport {

bool CanCreateNetns() {
  if (geteuid() != 0) return false;
  return RunCommand({"ip", "netns", "list"}).ok();
}

Error RunCommand(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return Error::New("empty command");
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return Errorf("pipe: %s", std::strerror(errno));
  pid_t pid = fork();
  if (pid < 0) return Errorf("fork: %s", std::strerror(errno));
  if (pid == 0) {
    // The copies dup2 makes do not carry O_CLOEXEC, so stdout and stderr survive the exec while
    // the pipe's own descriptors close.
    dup2(pipefd[1], 1);
    dup2(pipefd[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the atexit handlers and stdio buffers copied from the parent; 127 then reads as
    // an ordinary failed exit in the parent.
    _exit(127);
  }
  // An open write end in the parent would keep read from ever seeing the end of the output.
  close(pipefd[1]);
  std::string out;
  char buf[4096];
  // Drains the pipe before waitpid: a child blocked on a full pipe would not exit.
  for (;;) {
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = out;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
    return Errorf("%s: exit %d: %s", cmd, WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
  }
  return Error();
}

namespace {

// `ip netns exec NAME` shows this folder's files over /etc.
std::string NetnsEtcFolder(const std::string& name) { return "/etc/netns/" + name; }

// Removes namespaces "<prefix>-<pid>-<n>" whose process is gone: a test process that was
// killed could not remove its own.
void SweepStale(const std::string& prefix) {
  std::string list;
  if (!RunCommand({"ip", "netns", "list"}, &list).ok()) return;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t end = list.find('\n', pos);
    if (end == std::string::npos) end = list.size();
    std::string line = list.substr(pos, end - pos);
    pos = end + 1;
    std::string name = line.substr(0, line.find(' '));
    if (name.rfind(prefix + "-", 0) != 0) continue;
    // With prefix "t", "t-4321-0" gives "4321-0" and so pid 4321. The dash in the test above keeps
    // "t" from matching "ta-4321-0".
    std::string rest = name.substr(prefix.size() + 1);
    size_t dash = rest.find('-');
    if (dash == std::string::npos) continue;
    pid_t pid = static_cast<pid_t>(std::atoi(rest.substr(0, dash).c_str()));
    // atoi gives 0 for text that is no number, and kill with pid 0 would mean the caller's own
    // process group.
    if (pid <= 0 || pid == getpid()) continue;
    // Signal 0 only probes. ESRCH says the process is gone; EPERM would mean it exists under
    // another user, so its namespace stays.
    if (kill(pid, 0) != 0 && errno == ESRCH) {
      RunCommand({"ip", "netns", "del", name});
      std::error_code ignored;
      std::filesystem::remove_all(NetnsEtcFolder(name), ignored);
    }
  }
}

}  // namespace

Result<std::unique_ptr<NetNs>> NetNs::Create(const std::string& prefix) {
  static std::atomic<int> counter{0};
  SweepStale(prefix);
  // The counter separates namespaces of one process; SweepStale relies on the pid standing right
  // after the prefix.
  std::string name = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  if (Error e = RunCommand({"ip", "netns", "add", name}); !e.ok()) return e;
  // Owned from here on: if bringing lo up fails, the destructor deletes the namespace.
  std::unique_ptr<NetNs> ns(new NetNs(name));
  if (Error e = ns->Exec({"ip", "link", "set", "lo", "up"}); !e.ok()) return e;
  return ns;
}

NetNs::~NetNs() {
  RunCommand({"ip", "netns", "del", name_});
  if (own_etc_) {
    std::error_code ignored;
    std::filesystem::remove_all(NetnsEtcFolder(name_), ignored);
  }
}

Error NetNs::GiveResolverFile(const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(NetnsEtcFolder(name_), ec);
  if (ec) return Errorf("create %s: %s", NetnsEtcFolder(name_), ec.message());
  // Set before the write, so the destructor removes the folder even if writing fails.
  own_etc_ = true;
  std::ofstream out(NetnsEtcFolder(name_) + "/resolv.conf", std::ios::trunc);
  out << text;
  out.close();
  // Tested after close, which flushes and so can be the first step to fail.
  if (!out) return Errorf("write %s/resolv.conf", NetnsEtcFolder(name_));
  return Error();
}

Error NetNs::Exec(const std::vector<std::string>& argv, std::string* output) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunCommand(full, output);
}

Error NetNs::RunInside(const std::function<void()>& fn) const {
  std::string path = "/run/netns/" + name_;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open %s: %s", path, std::strerror(errno));
  Error result;
  // setns changes only the calling thread, so a short-lived thread keeps the caller in its own
  // namespace. Sockets that fn opens stay in the entered namespace after the thread ends. fn must
  // not throw: an exception leaving a thread ends the process.
  std::thread t([&] {
    if (setns(fd, CLONE_NEWNET) != 0) {
      result = Errorf("setns %s: %s", name_, std::strerror(errno));
      return;
    }
    fn();
  });
  t.join();
  close(fd);
  return result;
}

Result<VethPair> VethPair::Create(const std::string& prefix, const std::string& a_addr,
                                  const std::string& b_addr, int prefix_len) {
  VethPair pair;
  auto a = NetNs::Create(prefix + "a");
  if (!a.ok()) return a.error();
  auto b = NetNs::Create(prefix + "b");
  if (!b.ok()) return b.error();
  pair.a = std::move(a.value());
  pair.b = std::move(b.value());
  pair.a_dev = "veth-a";
  pair.b_dev = "veth-b";
  pair.a_addr = a_addr;
  pair.b_addr = b_addr;
  const std::string len = std::to_string(prefix_len);
  // The link comes first because the later steps need both devices; its peer end is created
  // directly in b's namespace. Device names are per namespace, so the fixed names do not clash
  // between pairs.
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "-n", pair.a->name(), "link", "add", pair.a_dev, "type", "veth", "peer", "name", pair.b_dev,
       "netns", pair.b->name()},
      {"ip", "-n", pair.a->name(), "addr", "add", a_addr + "/" + len, "dev", pair.a_dev},
      {"ip", "-n", pair.b->name(), "addr", "add", b_addr + "/" + len, "dev", pair.b_dev},
      {"ip", "-n", pair.a->name(), "link", "set", pair.a_dev, "up"},
      {"ip", "-n", pair.b->name(), "link", "set", pair.b_dev, "up"},
  };
  for (const auto& step : steps) {
    if (Error e = RunCommand(step); !e.ok()) return e;
  }
  return pair;
}

}  // namespace velora::testsupport
