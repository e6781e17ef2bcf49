#include "desktop/network/adapterdns/resolver_file_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testsupport/temp_dir.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// A regular file stands in for the namespace handle; a hard link to it in the named
// folder has the same device and inode, as a bind-mounted handle would.
TEST(ResolverFilePathTest, NamedNamespaceUsesItsOwnFileOnly) {
  const testsupport::TempDir temp("resolver-path");
  const std::string& dir = temp.str();
  ResolverFileRoots roots{dir + "/self-ns", dir + "/run-netns", dir + "/etc"};
  fs::create_directories(roots.named_namespaces);
  fs::create_directories(roots.etc + "/netns/lab");
  std::ofstream(roots.self_namespace) << "ns";
  std::ofstream(roots.named_namespaces + "/other") << "other ns";

  auto host = CurrentResolverFilePath(roots);
  ASSERT_TRUE(host.ok());
  EXPECT_EQ(*host, roots.etc + "/resolv.conf");

  fs::create_hard_link(roots.self_namespace, roots.named_namespaces + "/lab");
  auto missing = CurrentResolverFilePath(roots);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "network namespace lab has no resolver file of its own (" + roots.etc +
                                           "/netns/lab/resolv.conf)");

  std::ofstream(roots.etc + "/netns/lab/resolv.conf") << "nameserver 192.0.2.53\n";
  auto own = CurrentResolverFilePath(roots);
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*own, roots.etc + "/netns/lab/resolv.conf");
}

}  // namespace
}  // namespace velora
