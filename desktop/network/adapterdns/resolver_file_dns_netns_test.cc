// The resolver-file backend as glibc sees it: each case gives a namespace of its own
// resolver file (bind-mounted over /etc/resolv.conf by `ip netns exec`), installs and
// restores the servers through the owned-DNS code, and looks names up with `getent`.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "desktop/network/adapterdns/dns_journal.h"
#include "desktop/network/adapterdns/owned_adapter_dns.h"
#include "desktop/network/adapterdns/resolver_file_dns.h"
#include "desktop/foundation/os/state_store.h"
#include "testsupport/netns.h"
#include "testsupport/temp_dir.h"
#include "testsupport/test_servers.h"

namespace velora {
namespace {

using testsupport::NetNs;

#define REQUIRE_NETNS()                 \
  if (!testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and iproute2"

constexpr int64_t kIndex = 9;
constexpr char kUplinkV6[] = "fd00:53::53";

std::string FileText(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  return text.str();
}

void SetFileText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Counts the DNS datagrams that reach [kUplinkV6]:53 inside the namespace: the uplink's
// IPv6 resolver, which must hear nothing while the proxy owns the resolver file.
class V6Listener {
 public:
  explicit V6Listener(const NetNs& ns) {
    Error err = ns.RunInside([&] {
      fd_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_port = htons(53);
      ::inet_pton(AF_INET6, kUplinkV6, &sa.sin6_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    });
    EXPECT_FALSE(err) << err.message();
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] {
      uint8_t buf[512];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0 && ::recv(fd_, buf, sizeof buf, 0) >= 12) ++heard_;
      }
    });
  }
  ~V6Listener() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int heard() const { return heard_; }

 private:
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> heard_{0};
  std::thread thread_;
};

struct Lab {
  std::unique_ptr<NetNs> ns;
  std::string file;  // the namespace's resolver file, as the backend edits it
  testsupport::TempDir state{"resolver-netns"};
  std::string journal = state / kWindowsDnsJournalFile;

  static std::unique_ptr<Lab> Make(const std::string& original) {
    auto lab = std::make_unique<Lab>();
    auto ns = NetNs::Create("vrsf");
    EXPECT_TRUE(ns.ok()) << (ns.ok() ? "" : ns.error().message());
    if (!ns.ok()) return nullptr;
    lab->ns = std::move(*ns);
    EXPECT_FALSE(lab->ns->Exec({"ip", "-6", "addr", "add", std::string(kUplinkV6) + "/128", "dev", "lo", "nodad"}));
    EXPECT_FALSE(lab->ns->GiveResolverFile(original));
    lab->file = "/etc/netns/" + lab->ns->name() + "/resolv.conf";
    return lab;
  }

  // `getent hosts name` inside the namespace (glibc asks for AAAA, then A); the output,
  // empty when nothing answered.
  std::string Lookup(const std::string& name) const {
    std::string out;
    if (ns->Exec({"getent", "hosts", name}, &out)) return "";
    return out;
  }
};

// While connected the namespace's lookups go to the configured server alone: the
// uplink's IPv6 server, listed after it, hears none of them, also with "options rotate"
// and with nothing answering on the configured server. Afterwards the file is given
// back and the IPv6 server is asked again.
TEST(ResolverFileNetnsTest, NoNameReachesTheUplinksIPv6ServerWhileConnected) {
  REQUIRE_NETNS();
  const std::string original = "nameserver 192.0.2.1\nnameserver " + std::string(kUplinkV6) +
                               "\noptions rotate timeout:1 attempts:1\n";
  auto lab = Lab::Make(original);
  ASSERT_TRUE(lab);
  V6Listener uplink(*lab->ns);
  ResolverFileDns backend(lab->file);
  OwnedAdapterDns owned(backend, lab->journal, false);

  ASSERT_FALSE(owned.installWindowsDNS(kIndex, {"127.0.0.1"}));
  EXPECT_EQ(FileText(lab->file), "nameserver 127.0.0.1\noptions rotate timeout:1 attempts:1\n");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(lab->Lookup("leak" + std::to_string(i) + ".test"), "");
  EXPECT_EQ(uplink.heard(), 0);

  ASSERT_FALSE(owned.recoverWindowsDNS());
  EXPECT_EQ(FileText(lab->file), original);
  // The control: the listener does hear the lookups that the restored file sends it.
  for (int i = 0; i < 4 && uplink.heard() == 0; ++i) (void)lab->Lookup("after" + std::to_string(i) + ".test");
  EXPECT_GT(uplink.heard(), 0);
}

// The file comes back byte for byte: line order across families, tabs, CRLF, a comment
// after a server, no final newline; also after an install or a restore cut short between
// the padded write and the truncation. A file changed by somebody else meanwhile gets its
// servers back line by line.
TEST(ResolverFileNetnsTest, RestoreGivesTheOriginalBytesBack) {
  REQUIRE_NETNS();
  const std::string original = "# uplink\r\nnameserver\t" + std::string(kUplinkV6) +
                               "\r\nsearch lab.example\r\nnameserver 192.0.2.1  # dhcp\r\n"
                               "options timeout:1 attempts:1";
  struct Case {
    const char* name;
    // What happens to the file between the install and the recovery.
    std::function<void(const std::string& file)> meanwhile;
    bool byte_for_byte;
  };
  const Case cases[] = {
      {"clean disconnect", [](const std::string&) {}, true},
      {"install cut short before the truncation",
       [](const std::string& file) { SetFileText(file, FileText(file) + std::string(40, '\n')); }, true},
      {"restore cut short before the truncation",
       [&](const std::string& file) { SetFileText(file, original + std::string(40, '\n')); }, true},
      {"somebody added a line",
       [](const std::string& file) { SetFileText(file, FileText(file) + "options ndots:2\n"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lab = Lab::Make(original);
    ASSERT_TRUE(lab);
    auto responder = testsupport::TestDnsResponder::Start(*lab->ns, "127.0.0.1", {{"web.test", "192.0.2.80"}});
    ASSERT_TRUE(responder.ok()) << responder.error().message();
    ResolverFileDns backend(lab->file);
    OwnedAdapterDns owned(backend, lab->journal, false);
    ASSERT_FALSE(owned.installWindowsDNS(kIndex, {"127.0.0.1"}));
    EXPECT_NE(lab->Lookup("web.test").find("192.0.2.80"), std::string::npos);

    c.meanwhile(lab->file);
    Error err = owned.recoverWindowsDNS();
    ASSERT_FALSE(err) << err.message();
    auto servers = backend.Read(kIndex, true);
    ASSERT_TRUE(servers.ok());
    EXPECT_EQ(servers->Servers, (std::vector<std::string>{kUplinkV6, "192.0.2.1"}));
    if (c.byte_for_byte) {
      EXPECT_EQ(FileText(lab->file), original);
    }
    EXPECT_FALSE(std::filesystem::exists(lab->journal));
  }
}

}  // namespace
}  // namespace velora
