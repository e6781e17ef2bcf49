// Feeds arbitrary documents (downloaded from the configured rules address or read from
// a rules file) to the rules-text reader and to the remote document parser in both
// dialects, then compiles and queries the rules that came out.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "internal/dnspolicy/dns_policy_matcher.h"
#include "internal/dnspolicy/policy_file.h"
#include "internal/dnspolicy/remote_policy.h"

using namespace velora::dnspolicy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const velora::Ctx ctx = velora::Context::Background();
  const LogSink quiet = [](std::string_view, std::span<const velora::FmtArg>) {};

  std::vector<velora::PolicyConfig> local;
  {
    std::istringstream in(text);
    auto file = parseDNSPolicyFile(in);
    if (file.ok()) local = *file;
  }
  for (bool strict : {true, false}) {
    std::istringstream in(text);
    auto remote = ParseRemotePoliciesContext(ctx, in, local, strict ? "" : "auto", strict);
    if (!remote.ok()) continue;
    std::vector<DnsPolicy> all;
    for (const auto& rule : local) all.push_back(dnsPolicyFromConfig(rule));
    all.insert(all.end(), remote->begin(), remote->end());
    const dnsPolicyMatcher matcher = compileDNSPolicyMatcher(all, quiet);
    for (const char* name : {"www.example.com.", "ads1.tracker.example", "a", ""}) (void)matcher.match(name);
    (void)matcher.match(text.substr(0, 64));
  }
  return 0;
}
