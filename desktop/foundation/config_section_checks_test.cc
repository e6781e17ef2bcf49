/*
 * Exercises validateDNSProxyPolicyConfig by editing a default DNS proxy section and comparing the
 * resulting error text exactly. A table of edits covers the default group, the upstream lists and
 * the policies; a second test checks that the cause can be matched by identity as well as by text.
 */
#include "desktop/foundation/config_section_checks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/dnspolicy/endpoint.h"

namespace velora {
namespace {

// Server name and bootstrap default to empty, which keeps an entry out of the endpoint check
// unless a case sets one.
UpstreamConfig Upstream(std::string addr, std::string proto, std::string server_name = "",
                        std::string bootstrap = "") {
  UpstreamConfig u;
  u.Addr = std::move(addr);
  u.Proto = std::move(proto);
  u.ServerName = std::move(server_name);
  u.BootstrapAddress = std::move(bootstrap);
  return u;
}

// The check skips an empty full domain or regexp, so Rule("") is a policy that passes.
PolicyConfig Rule(std::string full, std::string regexp = "") {
  PolicyConfig p;
  p.Full = std::move(full);
  p.Regexp = std::move(regexp);
  return p;
}

TEST(DnsProxySectionCheckTest, AcceptsOrRefusesWithExactMessages) {
  struct Case {
    const char* name;
    std::function<void(DnsProxyConfig&)> edit;
    std::string want;  // "" for accepted
  };
  const std::vector<Case> cases = {
      {"defaults", [](DnsProxyConfig&) {}, ""},
      {"AUTO with blanks", [](DnsProxyConfig& s) { s.DefaultGroup = "  AUTO "; }, ""},
      {"unknown default group, disabled section", [](DnsProxyConfig& s) { s.DefaultGroup = "nearest"; },
       "dns_proxy.default_group must be cn-local, local, cn, remote, global or auto"},
      {"empty proto is udp", [](DnsProxyConfig& s) { s.LocalUpstreams = {Upstream("1.2.3.4:53", "")}; }, ""},
      {"proto naming no transport, plain entry",
       [](DnsProxyConfig& s) { s.RemoteUpstreams = {Upstream("8.8.8.8:53", "quic")}; }, "unsupported_dns_transport"},
      {"legacy local list is the one checked",
       [](DnsProxyConfig& s) {
         // With the local list empty, cn_upstreams becomes the effective list and its bad proto is
         // found. The next case leaves the default local list in place, so the same entry goes
         // unchecked.
         s.LocalUpstreams.clear();
         s.CnUpstreams = {Upstream("1.2.3.4:53", "bogus")};
       },
       "unsupported_dns_transport"},
      {"unused legacy list is not checked",
       [](DnsProxyConfig& s) { s.CnUpstreams = {Upstream("1.2.3.4:53", "bogus")}; }, ""},
      {"no port, neither server name nor bootstrap: not checked",
       [](DnsProxyConfig& s) { s.LocalUpstreams = {Upstream("8.8.8.8", "udp")}; }, ""},
      {"bootstrap entry goes through the endpoint check",
       [](DnsProxyConfig& s) { s.RemoteUpstreams = {Upstream("dns.example:853", "dot", "", "224.0.0.1")}; },
       "invalid_dns_bootstrap"},
      {"server name entry with an http DoH URL",
       [](DnsProxyConfig& s) { s.RemoteUpstreams = {Upstream("http://1.1.1.1/dns-query", "doh", "one.one")}; },
       "invalid_doh_url"},
      {"third policy full domain with a leading hyphen",
       [](DnsProxyConfig& s) { s.Policies = {Rule("a.example"), Rule("b.example"), Rule("-bad.example")}; },
       "DNS policy 3: invalid full domain: invalid DNS domain label"},
      {"bad expression names its policy",
       [](DnsProxyConfig& s) { s.Policies = {Rule(""), Rule("", "(unclosed")}; },
       "DNS policy 2: invalid regexp: missing ): (unclosed"},
      {"1024 expressions pass",
       [](DnsProxyConfig& s) { s.Policies.assign(1024, Rule("", "ads\\.")); }, ""},
      {"1025th expression exceeds the cap before anything compiles",
       [](DnsProxyConfig& s) {
         // The expressions are invalid on purpose. If compiling came before the count, the error
         // would name policy 1 and its missing parenthesis instead of the cap.
         s.Policies.assign(1024, Rule("", "("));
         s.Policies.push_back(Rule("", "("));
       },
       "policy 1025: more than 1024 regexp rules"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case so that an edit does not leak into the next one.
    DnsProxyConfig section = DefaultDnsProxyConfig();
    c.edit(section);
    Error err = validateDNSProxyPolicyConfig(section);
    // Success maps to an empty string, which lets one comparison serve accepted and refused cases.
    EXPECT_EQ(err.ok() ? "" : err.message(), c.want);
  }
}

TEST(DnsProxySectionCheckTest, WrappedCausesStayReachable) {
  DnsProxyConfig section = DefaultDnsProxyConfig();
  section.RemoteUpstreams = {Upstream("8.8.8.8:53", "quic")};
  // Matches the sentinel error rather than its text; the check passes on the error from ParseProto
  // without adding a prefix.
  EXPECT_TRUE(validateDNSProxyPolicyConfig(section).Is(dnspolicy::kErrUnsupportedDnsTransport));
}

}  // namespace
}  // namespace velora
