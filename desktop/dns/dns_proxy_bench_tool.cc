// Runs one DNS proxy for bench/dns_proxy_qps.sh: `dns_proxy_bench_tool LISTEN UPSTREAM`
// serves LISTEN with every name sent to UPSTREAM (group "cn"), prints the bound address,
// and stops when its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "desktop/dns/dns_proxy.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s LISTEN UPSTREAM\n", argv[0]);
    return 2;
  }
  velora::DnsProxyConfig section = velora::DefaultDnsProxyConfig();
  section.Enabled = true;
  section.Listen = argv[1];
  section.DefaultGroup = "cn";
  section.CacheSize = 100000;
  section.LocalUpstreams = {{"", "", argv[2], "udp", 5, ""}};
  section.RemoteUpstreams = section.LocalUpstreams;
  velora::DnsProxy proxy(section, nullptr);
  if (velora::Error err = proxy.Start()) {
    std::fprintf(stderr, "start: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("listening %s:%s\n", proxy.GetListenAddr().c_str(), proxy.GetListenPort().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  proxy.Stop();
  return 0;
}
