// The Linux guards for real, between two namespaces joined by a veth pair with IPv6 on
// both ends: the persistent table blocks IPv6 beside loopback and survives its process;
// the owner-bound transport table lets one TCP connection pass and dies with its process.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "desktop/network/ipv6guard/ipv6_guard.h"
#include "desktop/network/ipv6guard/ipv6_guard_platform.h"
#include "testsupport/netns.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using testsupport::NetNs;
using testsupport::VethPair;

// Both addresses lie in one /64, so the two ends reach each other on-link without a further route.
constexpr const char* kClientV6 = "2001:db8:77::1";
constexpr const char* kPeerV6 = "2001:db8:77::2";

class IPv6GuardNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also skips the test body, but TearDown still runs, which is why that tests
    // root_ before removing anything.
    if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root to create network namespaces";
    auto pair = VethPair::Create("v6g");
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    pair_ = std::move(*pair);
    // With nodad the address is usable at once; duplicate address detection would otherwise delay
    // it and the first ping could fail.
    ASSERT_TRUE(pair_.a->Exec({"ip", "-6", "addr", "add", std::string(kClientV6) + "/64", "dev", pair_.a_dev, "nodad"}).ok());
    ASSERT_TRUE(pair_.b->Exec({"ip", "-6", "addr", "add", std::string(kPeerV6) + "/64", "dev", pair_.b_dev, "nodad"}).ok());
    // This baseline gives the later failed pings their meaning: the path worked until a guard was
    // installed.
    ASSERT_TRUE(Ping6(kPeerV6)) << "IPv6 between the namespaces before any guard";
    // mkdtemp writes the final name over the six X characters, so the template must be a writable
    // array and not a literal.
    char tmpl[] = "/tmp/velora-v6ns-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    state_ = root_ + "/Corvel/windows-ipv6-guard-v1.json";
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // One request with a wait of one second, so a blocked ping costs about that long. A ping that
  // cannot run at all also counts as false.
  bool Ping6(const std::string& to) { return pair_.a->Exec({"ping", "-6", "-c", "1", "-W", "1", to}).ok(); }
  std::string Ruleset() {
    std::string out;
    EXPECT_TRUE(pair_.a->Exec({"nft", "-j", "list", "tables"}, &out).ok());
    return out;
  }
  // Runs `fn` with a persistent backend opened inside the client namespace.
  Error Guarded(const std::function<Error(const IPv6GuardParts&)>& fn) {
    Error result;
    Error ran = pair_.a->RunInside([&] {
      auto backend = newPlatformIPv6GuardBackend({});
      IPv6GuardParts parts;
      parts.backend = backend.get();
      parts.statePath = state_;
      parts.scoped = &scoped_;
      // Taken here because the guard functions passed in expect the lock to be held and do not
      // take it themselves.
      std::lock_guard<std::mutex> lock(ipv6GuardLock());
      result = fn(parts);
    });
    // If the namespace could not be entered, result still holds its initial success, so the outer
    // error has to be looked at first.
    return ran ? ran : result;
  }
  std::string OwnedName() {
    auto state = readWindowsIPv6GuardState(state_);
    return state.ok() && *state ? (*state)->RuleName : "";
  }
  // A child process in the client namespace that runs `fn`, reports one byte and waits
  // to be killed.
  pid_t ChildInClientNs(const std::function<bool()>& fn) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const std::string path = "/run/netns/" + pair_.a->name();
    // The child gets a copy of the test's memory, so fn may use what it captured, but changes it
    // makes there are not seen by the parent.
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // Only the network namespace changes; the child keeps the same file system, so the parent
      // can read the ownership file it writes. _exit leaves without running the test program's own
      // exit handlers.
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(2);
      const char ok = fn() ? 'y' : 'n';
      if (write(ready[1], &ok, 1) != 1) _exit(3);
      // pause returns after a handled signal, hence the loop. The child must never get back into
      // the test body.
      for (;;) pause();
    }
    // With the parent's copy of the write end closed, a child that dies early makes read return 0
    // instead of blocking forever.
    close(ready[1]);
    char got = 0;
    EXPECT_EQ(read(ready[0], &got, 1), 1);
    close(ready[0]);
    EXPECT_EQ(got, 'y');
    return pid;
  }
  static void KillHard(pid_t pid) {
    // SIGKILL cannot be caught, so no destructor or Close runs in the child; whatever disappears
    // afterwards was removed by the system.
    kill(pid, SIGKILL);
    int status = 0;
    // Waits until the child has ended, so the tables are looked at only after its death.
    waitpid(pid, &status, 0);
  }

  VethPair pair_;
  std::string root_, state_;
  std::shared_ptr<legacyTransportGuard> scoped_;
};

TEST_F(IPv6GuardNetnsTest, PersistentTableBlocksIPv6AndRecoveryRemovesIt) {
  ASSERT_TRUE(Guarded(installIPv6GuardLocked).ok());
  const std::string name = OwnedName();
  ASSERT_FALSE(name.empty());
  EXPECT_FALSE(Ping6(kPeerV6));
  // Also shows that ping itself works in this namespace, so the failure above comes from the
  // block.
  EXPECT_TRUE(Ping6("::1"));  // loopback stays open
  const std::string tables = Ruleset();
  EXPECT_NE(tables.find("\"name\": \"" + name + "\""), std::string::npos) << tables;
  size_t listed = 0;
  // Counts the table entries by stepping one character past each hit, so a second, unexpected
  // table would make the total 2.
  for (size_t at = tables.find("{\"table\": "); at != std::string::npos; at = tables.find("{\"table\": ", at + 1)) ++listed;
  EXPECT_EQ(listed, 1u) << "exactly the owned table: " << tables;
  EXPECT_TRUE(Guarded(checkIPv6GuardLocked).ok());
  // Guarded opens a new backend for each call, so this install knows the rule only from the file
  // and the system.
  EXPECT_TRUE(Guarded(installIPv6GuardLocked).ok());  // idempotent

  ASSERT_TRUE(Guarded(recoverIPv6GuardLocked).ok());
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_EQ(Ruleset().find(name), std::string::npos);
  EXPECT_TRUE(Ping6(kPeerV6));
}

// The process's language as the desktop program takes it from a Japanese system (GTK
// sets the locale from the environment): libnftables' messages come in Japanese.
class JapaneseLocale {
 public:
  JapaneseLocale() {
    ::setenv("LANGUAGE", "ja", 1);
    ::setenv("LC_ALL", "ja_JP.UTF-8", 1);
    // An empty locale name tells setlocale to read the variables just set, so they must come
    // first. It returns null when the locale is not installed.
    active_ = std::setlocale(LC_ALL, "") != nullptr;
  }
  ~JapaneseLocale() {
    // The locale belongs to the whole process, so it has to be put back before other tests run.
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LANGUAGE");
    ::unsetenv("LC_ALL");
  }
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

TEST_F(IPv6GuardNetnsTest, GuardWorksInAJapaneseLocale) {
  JapaneseLocale japanese;
  ASSERT_TRUE(japanese.active()) << "the ja_JP.UTF-8 locale is missing: run scripts/install-deps.sh";
  // Proves that messages are really translated. With English texts the test could pass without
  // exercising what it is for.
  ASSERT_STRNE(std::strerror(ENOENT), "No such file or directory") << "libc's Japanese messages are missing";
  ASSERT_TRUE(Guarded(installIPv6GuardLocked).ok());
  const std::string name = OwnedName();
  ASSERT_FALSE(name.empty());
  EXPECT_FALSE(Ping6(kPeerV6));
  EXPECT_TRUE(Guarded(checkIPv6GuardLocked).ok());
  ASSERT_TRUE(Guarded(recoverIPv6GuardLocked).ok());
  EXPECT_EQ(Ruleset().find(name), std::string::npos);
  EXPECT_TRUE(Ping6(kPeerV6));
  // Nothing left to recover, and a table that went behind the program's back is absent.
  EXPECT_TRUE(Guarded(recoverIPv6GuardLocked).ok());
  ASSERT_TRUE(Guarded(installIPv6GuardLocked).ok());
  // The table bears the rule's name. The ownership file remains, so check gets past reading it and
  // fails on the empty lookup.
  ASSERT_TRUE(pair_.a->Exec({"nft", "delete", "table", "inet", OwnedName()}).ok());
  EXPECT_EQ(Guarded(checkIPv6GuardLocked).message(), "Windows IPv6 guard is absent or changed");
}

TEST_F(IPv6GuardNetnsTest, KilledProcessLeavesTheTableUntilRecovery) {
  // The backend is local to this function and is gone before the child reports, so the table must
  // outlive that object as well as the process.
  const pid_t child = ChildInClientNs([this] {
    auto backend = newPlatformIPv6GuardBackend({});
    IPv6GuardParts parts;
    parts.backend = backend.get();
    parts.statePath = state_;
    parts.scoped = &scoped_;
    return installIPv6GuardLocked(parts).ok();
  });
  KillHard(child);
  const std::string name = OwnedName();
  ASSERT_FALSE(name.empty());
  EXPECT_NE(Ruleset().find(name), std::string::npos);  // fail-closed
  EXPECT_FALSE(Ping6(kPeerV6));
  // This process did not create the table; it finds it through the name in the file alone.
  ASSERT_TRUE(Guarded(recoverIPv6GuardLocked).ok());
  EXPECT_TRUE(Ping6(kPeerV6));
  EXPECT_FALSE(fs::exists(state_));
}

TEST_F(IPv6GuardNetnsTest, HandChangedTableIsReportedAndKept) {
  ASSERT_TRUE(Guarded(installIPv6GuardLocked).ok());
  const std::string name = OwnedName();
  // insert puts the rule at the head of the chain, so port 22 would be accepted ahead of what
  // follows. The owned table still exists under its name, and only its content tells that it was
  // changed.
  ASSERT_TRUE(pair_.a->Exec({"nft", "insert", "rule", "inet", name, "output", "tcp", "dport", "22", "accept"}).ok());
  EXPECT_EQ(Guarded(installIPv6GuardLocked).message(), "owned Windows IPv6 rule changed; preserving it");
  EXPECT_EQ(Guarded(checkIPv6GuardLocked).message(), "Windows IPv6 guard is absent or changed");
  EXPECT_EQ(Guarded(recoverIPv6GuardLocked).message(), "owned Windows IPv6 rule changed; preserving it");
  EXPECT_NE(Ruleset().find(name), std::string::npos);
  EXPECT_TRUE(fs::exists(state_));
  ASSERT_TRUE(pair_.a->Exec({"nft", "delete", "table", "inet", name}).ok());  // the test's own clean-up
}

// A TCP connection from the client namespace to a listener in the peer namespace.
struct Connection {
  int client = -1, server = -1;
  legacyIPv6Transport transport;
  // Closes both ends on each way out of the test, including a failed assertion; -1 marks an end
  // that was never opened.
  ~Connection() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

TEST_F(IPv6GuardNetnsTest, TransportGuardPassesOneConnectionAndDiesWithItsProcess) {
  // A socket stays in the namespace where it was created, so the descriptor can be used from
  // outside once it has been opened and bound inside.
  auto listener = pair_.b->CallInside<int>([]() -> Result<int> {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    inet_pton(AF_INET6, kPeerV6, &a.sin6_addr);
    a.sin6_port = htons(4433);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) return Error::New("listen");
    return fd;
  });
  ASSERT_TRUE(listener.ok());
  auto dial = [this]() -> Result<int> {
    return pair_.a->CallInside<int>([]() -> Result<int> {
      int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
      // On Linux the send timeout also limits connect, so a dial whose packets are dropped fails
      // after one second instead of retrying for far longer.
      timeval tv{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      inet_pton(AF_INET6, kPeerV6, &a.sin6_addr);
      a.sin6_port = htons(4433);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return Error::New("connect failed");
      }
      return fd;
    });
  };
  Connection conn;
  auto client = dial();
  ASSERT_TRUE(client.ok());
  conn.client = *client;
  // The client's connect has already succeeded, so a connection is waiting and accept returns at
  // once.
  conn.server = accept(*listener, nullptr, nullptr);
  ASSERT_GE(conn.server, 0);
  sockaddr_in6 local{};
  socklen_t len = sizeof local;
  // The system chose the client's port during connect. The guard is built for that exact port,
  // converted from network byte order by ntohs.
  getsockname(conn.client, reinterpret_cast<sockaddr*>(&local), &len);
  conn.transport = {{kClientV6, ntohs(local.sin6_port)}, {kPeerV6, 4433}};

  int index = 0;
  {
    std::string out;
    ASSERT_TRUE(pair_.a->Exec({"cat", "/sys/class/net/" + pair_.a_dev + "/ifindex"}, &out).ok());
    // stoi stops at the newline that ends the file's text.
    index = std::stoi(out);
  }
  TransportGuardSystem system;
  // Describes the test's own interface instead of reading the system: it is up and holds the
  // client address, so the local end resolves to this index.
  system.interfaces = [&]() -> Result<std::vector<TransportInterfaceRow>> {
    return std::vector<TransportInterfaceRow>{{pair_.a_dev, index, true, {std::string(kClientV6) + "/64"}}};
  };
  system.ipv6Routes = [&]() -> Result<std::vector<TransportRouteRow>> {
    // Next hop "::" marks the route as on-link, so its destination, the /64 that holds the peer,
    // serves as the neighbour prefix.
    return std::vector<TransportRouteRow>{{static_cast<uint64_t>(index), "2001:db8:77::/64", "::"}};
  };

  auto made = pair_.a->CallInside<std::shared_ptr<legacyTransportGuard>>(
      [&]() -> Result<std::shared_ptr<legacyTransportGuard>> {
        TransportGuardCreation c = newWindowsIPv6TransportGuard(conn.transport, system);
        if (c.err) return c.err;
        return c.guard;
      });
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<legacyTransportGuard> guard = *made;

  // The guarded connection still carries data both ways; everything else IPv6 is dropped.
  EXPECT_EQ(write(conn.client, "ping", 4), 4);
  char buf[8] = {};
  EXPECT_EQ(read(conn.server, buf, sizeof buf), 4);
  EXPECT_EQ(write(conn.server, "pong", 4), 4);
  EXPECT_EQ(read(conn.client, buf, sizeof buf), 4);
  EXPECT_FALSE(Ping6(kPeerV6));
  EXPECT_TRUE(Ping6("::1"));
  // Same address and port as the guarded connection, but a new socket gets another local port, so
  // it does not match and its connect runs into the timeout.
  EXPECT_FALSE(dial().ok());
  // nftables names the interface of a rule in the caller's namespace: verify from there,
  // as the client always does.
  auto verify = [&](const legacyIPv6Transport& t) {
    Error result;
    // result starts as success, so a run that never reached Verify would look like a pass without
    // this expectation.
    EXPECT_TRUE(pair_.a->RunInside([&] { result = guard->Verify(t); }).ok());
    return result;
  };
  { Error v = verify(conn.transport); EXPECT_TRUE(v.ok()) << v.message(); }
  legacyIPv6Transport other = conn.transport;
  // The table is untouched here; only the transport asked about differs, 8443 for 4433.
  other.Remote.Port = 8443;
  EXPECT_EQ(verify(other).message(), "IPv6 transport firewall session changed");

  // Another context may not touch an owned table; a rule added beside it is seen.
  std::string tables;
  ASSERT_TRUE(pair_.a->Exec({"nft", "list", "tables"}, &tables).ok());
  const size_t at = tables.find("velorix-ipv6-transport-");
  ASSERT_NE(at, std::string::npos);
  // Each table is listed on a line of its own, so the name runs from the prefix to the end of that
  // line.
  const std::string table = tables.substr(at, tables.find('\n', at) - at);
  // nft runs as a separate process with its own socket, so it is not the table's owner and both
  // commands must fail.
  EXPECT_FALSE(pair_.a->Exec({"nft", "delete", "table", "inet", table}).ok());
  EXPECT_FALSE(pair_.a->Exec({"nft", "add", "rule", "inet", table, "output", "accept"}).ok());
  { Error v = verify(conn.transport); EXPECT_TRUE(v.ok()) << v.message(); }

  ASSERT_TRUE(guard->Close().ok());
  EXPECT_EQ(verify(conn.transport).message(), "IPv6 transport firewall session changed");
  EXPECT_TRUE(Ping6(kPeerV6));
  // Emptied first, so that the search below can find only what the new listing printed.
  tables.clear();
  ASSERT_TRUE(pair_.a->Exec({"nft", "list", "tables"}, &tables).ok());
  EXPECT_EQ(tables.find("velorix-ipv6-transport-"), std::string::npos);

  // In a process of its own the table vanishes when the process is killed.
  const pid_t holder = ChildInClientNs([&] {
    // Static, so the guard outlives this function and is still held while the child waits; a local
    // one would be released on return.
    static TransportGuardCreation kept;
    kept = newWindowsIPv6TransportGuard(conn.transport, system);
    return !kept.err;
  });
  // The child has reported by now, so its table is already in force for the whole client
  // namespace, this process's pings included.
  EXPECT_FALSE(Ping6(kPeerV6));
  KillHard(holder);
  tables.clear();
  ASSERT_TRUE(pair_.a->Exec({"nft", "list", "tables"}, &tables).ok());
  EXPECT_EQ(tables.find("velorix-ipv6-transport-"), std::string::npos) << tables;
  EXPECT_TRUE(Ping6(kPeerV6));
  // The listener is not part of conn, whose destructor closes only the two ends of the connection.
  close(*listener);
}

}  // namespace
}  // namespace velora
