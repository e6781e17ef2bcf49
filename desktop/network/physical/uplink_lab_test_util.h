// Test-only: a client namespace with two veth uplinks (default routes of metric 25 and
// 35) into a far namespace that holds the test's HTTP server and DNS responders on
// loopback addresses 10.90.0.1-5. Everything (namespaces, resolver file, servers,
// process-wide settings) is removed or restored by the destructor, pass or fail.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/network/adapter/adapter_identity.h"
#include "desktop/network/physical/physical_binding.h"
#include "desktop/network/physical/physical_inventory.h"
#include "testsupport/netns.h"
#include "testsupport/test_servers.h"

namespace velora::uplinklab {

using testsupport::NetNs;
using testsupport::TestDnsResponder;
using testsupport::TestHttpServer;

inline constexpr const char* kServiceIP = "10.90.0.1";

class UplinkLab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !testsupport::CanCreateNetns()) GTEST_SKIP() << "needs root and network namespaces";
    auto c = NetNs::Create("vuplc");
    ASSERT_TRUE(c.ok()) << c.error().message();
    client_ = std::move(*c);
    auto f = NetNs::Create("vuplf");
    ASSERT_TRUE(f.ok()) << f.error().message();
    far_ = std::move(*f);
    const std::string C = client_->name(), F = far_->name();
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", C, "link", "add", "up0", "type", "veth", "peer", "name", "up0p", "netns", F},
        {"ip", "-n", C, "link", "add", "up1", "type", "veth", "peer", "name", "up1p", "netns", F},
        {"ip", "-n", C, "addr", "add", "10.81.0.2/24", "dev", "up0"},
        {"ip", "-n", C, "addr", "add", "10.82.0.2/24", "dev", "up1"},
        {"ip", "-n", F, "addr", "add", "10.81.0.1/24", "dev", "up0p"},
        {"ip", "-n", F, "addr", "add", "10.82.0.1/24", "dev", "up1p"},
        {"ip", "-n", C, "link", "set", "up0", "up"},
        {"ip", "-n", C, "link", "set", "up1", "up"},
        {"ip", "-n", F, "link", "set", "up0p", "up"},
        {"ip", "-n", F, "link", "set", "up1p", "up"},
        {"ip", "-n", C, "route", "add", "default", "via", "10.81.0.1", "dev", "up0", "metric", "25"},
        {"ip", "-n", C, "route", "add", "default", "via", "10.82.0.1", "dev", "up1", "metric", "35"},
    };
    for (const auto& step : steps) ASSERT_TRUE(testsupport::RunCommand(step).ok()) << step[5];
    for (int i = 1; i <= 5; ++i) {
      ASSERT_TRUE(far_->Exec({"ip", "addr", "add", "10.90.0." + std::to_string(i) + "/32", "dev", "lo"}).ok());
    }
    up0_ = IfIndex("up0");
    up1_ = IfIndex("up1");
    // The namespace's resolver file; a thread that entered the namespace still sees the
    // host's files, so the reader is pointed at it.
    resolv_dir_ = "/etc/netns/" + C;
    std::filesystem::create_directories(resolv_dir_);
    std::ofstream(resolv_dir_ + "/resolv.conf") << "# test resolvers\nnameserver " << kServiceIP << "\n";
    saved_resolv_ = ResolverConfigPath();
    SetResolverConfigPath(resolv_dir_ + "/resolv.conf");
    saved_bootstrap_ = BootstrapDNSServers();
    SetBootstrapDNSServers({"10.90.0.2:53", "10.90.0.3:53", "10.90.0.4:53", "10.90.0.5:53"});
  }

  void TearDown() override {
    http_.reset();
    for (auto& r : dns_) r.reset();
    if (!resolv_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(resolv_dir_, ec);
      SetResolverConfigPath(saved_resolv_);
      SetBootstrapDNSServers(saved_bootstrap_);
    }
    client_.reset();
    far_.reset();
  }

  int IfIndex(const std::string& dev) {
    std::string out;
    if (!client_->Exec({"cat", "/sys/class/net/" + dev + "/ifindex"}, &out).ok()) return -1;
    return std::atoi(out.c_str());
  }
  std::string GUIDOf(const std::string& dev) { return AdapterIdentityGUID(IfIndex(dev), dev); }

  // The HTTP server on 10.90.0.1 and the responders: 10.90.0.1 is the uplink's resolver,
  // 10.90.0.2-5 the bootstrap servers; records[i] are responder i's names.
  void StartServers(TestHttpServer::Handler handler, std::vector<std::map<std::string, std::string>> records) {
    auto http = TestHttpServer::Start(*far_, kServiceIP, std::move(handler));
    ASSERT_TRUE(http.ok()) << http.error().message();
    http_ = std::move(*http);
    records.resize(5);
    for (int i = 0; i < 5; ++i) {
      auto r = TestDnsResponder::Start(*far_, "10.90.0." + std::to_string(i + 1), records[i]);
      ASSERT_TRUE(r.ok()) << r.error().message();
      dns_[i] = std::move(*r);
    }
  }

  // Runs fn on a thread inside the client namespace.
  void InClient(const std::function<void()>& fn) { ASSERT_TRUE(client_->RunInside(fn).ok()); }

  std::unique_ptr<NetNs> client_, far_;
  int up0_ = 0, up1_ = 0;
  std::string resolv_dir_, saved_resolv_;
  std::vector<std::string> saved_bootstrap_;
  std::unique_ptr<TestHttpServer> http_;
  std::unique_ptr<TestDnsResponder> dns_[5];
};

}  // namespace velora::uplinklab
