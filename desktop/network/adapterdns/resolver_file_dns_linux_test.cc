// The owned adapter DNS scenarios on the resolver file of Linux, and the file backend's
// own guarantees.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "desktop/network/adapterdns/owned_adapter_dns_test_util.h"
#include "desktop/network/adapterdns/resolver_file_dns.h"
#include "desktop/network/adapter/adapter_identity.h"

namespace velora::owneddnstest {
namespace {

// The comment, search and options lines surround the servers so that a comparison of the whole
// text also catches a change outside the nameserver lines.
std::string ResolverText(const Strings& servers) {
  std::string text = "# written by the test\nsearch lab.example\n";
  for (const auto& s : servers) text += "nameserver " + s + "\n";
  return text + "options edns0\n";
}

// Here the "adapter" is a resolver file in the rig's temporary folder. `file` must stay declared
// before `dns`, which is constructed from it, and the identity is derived from that same path, as
// the backend does.
class FileRig : public Rig {
 public:
  explicit FileRig(const Strings& servers) : file(temp / "resolv.conf"), dns(file) { SetServers(servers); }
  AdapterDns& backend() override { return dns; }
  std::string guid() override { return AdapterIdentityGUID(kIndex, file); }
  // Truncates and rewrites the file behind the backend's back; the temporary stream closes at the
  // end of the statement, so the text is on file before the next read.
  void SetServers(const Strings& servers) override { std::ofstream(file, std::ios::trunc) << ResolverText(servers); }
  // Reads both families through the backend under test. A failed read is recorded as a test
  // failure and yields an empty list, so the scenario goes on without dereferencing an error.
  Strings Servers() override {
    auto r = dns.Read(kIndex, true);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r->Servers : Strings{};
  }
  void RemoveAdapter() override { std::filesystem::remove(file); }
  std::string file;
  ResolverFileDns dns;
};

std::unique_ptr<Rig> MakeFileRig(const Strings& servers) { return std::make_unique<FileRig>(servers); }

// The scenario bodies are defined in owned_adapter_dns_test.cc, so both test files have to be
// linked into one binary.
INSTANTIATE_TEST_SUITE_P(ResolverFile, OwnedAdapterDnsTest, ::testing::Values(RigKind{"file", &MakeFileRig}));

TEST(ResolverFileDnsTest, OnlyNameserverLinesChangeInPlace) {
  FileRig rig({"192.0.2.53", "2001:db8::53"});
  // This holds the hard link count; the inode number itself goes into `before`.
  const auto inode = std::filesystem::hard_link_count(rig.file);
  ino_t before = 0;
  {
    struct stat st {};
    ASSERT_EQ(::stat(rig.file.c_str(), &st), 0);
    before = st.st_ino;
  }
  windowsDNSState journal{1, kIndex, rig.guid(), {}, {"127.0.0.1"}, ""};
  // Under version 1 the guard sees only IPv4, so the expected list leaves out 2001:db8::53
  // although the file names it.
  ASSERT_FALSE(rig.dns.Write({"127.0.0.1"}, Strings{"192.0.2.53"}, journal));
  std::stringstream text;
  text << std::ifstream(rig.file).rdbuf();
  // The IPv4 family only: the IPv6 server keeps its line.
  EXPECT_EQ(text.str(), ResolverText({"127.0.0.1", "2001:db8::53"}));
  struct stat st {};
  ASSERT_EQ(::stat(rig.file.c_str(), &st), 0);
  // Replacing the file by a rename would give the path a new inode, and a bind mount of the old
  // one would keep showing the old servers.
  EXPECT_EQ(st.st_ino, before);
  EXPECT_EQ(std::filesystem::hard_link_count(rig.file), inode);
  // The guard: the file no longer shows what the caller expects.
  EXPECT_EQ(rig.dns.Write({"10.0.0.1"}, Strings{"192.0.2.53"}, journal).message(),
            "Windows adapter DNS changed before owned write");
}

TEST(ResolverFileDnsTest, LinksAndNonAddressesAreRefused) {
  FileRig rig({"192.0.2.53"});
  const std::string link = rig.file + ".link";
  std::filesystem::create_symlink(rig.file, link);
  ResolverFileDns through_link(link);
  auto read = through_link.Read(kIndex, true);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().message(), "resolver file " + link + " is a symbolic link");
  // The GUID is computed for the link's own path and no current servers are expected, so neither
  // the identity guard nor the server guard can account for the refusal.
  EXPECT_TRUE(through_link.Write({"127.0.0.1"}, std::nullopt, {1, kIndex, AdapterIdentityGUID(kIndex, link), {}, {"127.0.0.1"}, ""}));
  EXPECT_EQ(rig.Servers(), Strings{"192.0.2.53"});

  // One bad entry fails the whole read, even though the line before it holds a valid address.
  std::ofstream(rig.file, std::ios::trunc) << "nameserver 192.0.2.53\nnameserver $(reboot)\n";
  auto bad = rig.dns.Read(kIndex, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(),
            "resolver file " + rig.file + " names a server that is no IP address: \"$(reboot)\"");
}

}  // namespace
}  // namespace velora::owneddnstest
