// The download of a proxy's remote rules document (policies_url) over the physical
// uplink (uplink_http_get.h): the rules host is resolved by asking each bootstrap
// resolver directly, one attempt per resolver, never through the system's or the
// tunnel's DNS. Each attempt: 3 s to reach the resolver, 5 s to connect, 15 s in all, at
// most 9 redirects, none from https to another scheme, the body at most 16 MiB. The
// connections leave from the section's physical source and socket control when it
// carries them.
//
// A URL with user information is refused. Plain http is allowed and warned about once
// per download (CONFIG, naming the host). In the strict full tunnel a download is one
// attempt over the pinned transport (pinned_policy_transport.h), no resolver asked.
//
// Stateless; any thread may run a download.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "desktop/dns/dns_proxy.h"
#include "desktop/foundation/dns_proxy_config.h"
#include "internal/dnspolicy/dns_policy.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr size_t kMaxRemotePolicyBody = 16 * 1024 * 1024;

struct RemotePolicyDownloadOptions {
  std::string caFile;  // trusted roots besides the system's store ("" for the store alone)
  // The resolvers tried in order; null reads the process's bootstrap list each time.
  std::function<std::vector<std::string>()> resolvers;
};

// The URL as logs and errors show it: scheme, host and path only.
std::string RedactPolicyUrl(const std::string& url);

// One attempt through `resolver` ("ip:port").
Result<std::vector<dnspolicy::DnsPolicy>> loadRemotePoliciesViaDNSContext(const Ctx& ctx,
                                                                          const DnsProxyConfig& section,
                                                                          const std::string& resolver,
                                                                          const RemotePolicyDownloadOptions& options);

// Every resolver in turn; the first success. "all bootstrap DNS servers failed (%v): %w".
Result<std::vector<dnspolicy::DnsPolicy>> loadRemotePoliciesContext(const Ctx& ctx, const DnsProxyConfig& section,
                                                                    const RemotePolicyDownloadOptions& options);

RemotePolicyLoader HttpRemotePolicyLoader(RemotePolicyDownloadOptions options = {});

}  // namespace velora
