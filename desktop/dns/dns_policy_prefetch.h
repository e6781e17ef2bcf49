// The strict full tunnel's early download of the remote rules: started once the DNS
// path's routes are proved, it runs on a private copy of the dns_proxy section while
// the rest of the tunnel is set up, and the proxy's start claims its result exactly
// once.
//
// Thread-safe: the worker writes the result before it marks itself done and nobody
// reads the result before that; the claim is one atomic exchange; cancelAndJoin may be
// called from any thread, any number of times.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "desktop/dns/dns_proxy.h"
#include "desktop/foundation/dns_proxy_config.h"
#include "internal/dnspolicy/dns_policy.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

// The section's copy a prefetch works on: every field, its own lists, no prefetch link.
DnsProxyConfig cloneDNSPolicyPrefetchConfig(const DnsProxyConfig& section);

class dnsPolicyPrefetch {
 public:
  // Starts the worker: one `load` of the copy under a context derived from `parent`.
  static std::shared_ptr<dnsPolicyPrefetch> Start(const Ctx& parent, const DnsProxyConfig& section,
                                                  RemotePolicyLoader load);
  ~dnsPolicyPrefetch();
  dnsPolicyPrefetch(const dnsPolicyPrefetch&) = delete;
  dnsPolicyPrefetch& operator=(const dnsPolicyPrefetch&) = delete;

  // Whether `section` is the configuration this prefetch was made for (its upstreams,
  // rules, URL and strict-state fields; not listen address, cache, log or poison
  // settings).
  bool matches(const DnsProxyConfig& section) const;
  // Cancels the download and waits until the worker has ended.
  void cancelAndJoin();
  // The first claim waits for the download (or `ctx`) and returns its rules; every
  // later claim fails with "required DNS policy prefetch has already been consumed".
  // The prefetch is cancelled and awaited once claimed.
  Result<std::vector<dnspolicy::DnsPolicy>> claim(const Ctx& ctx, const DnsProxyConfig& section);

  bool done() const;

 private:
  dnsPolicyPrefetch(DnsProxyConfig copy, Ctx ctx);

  const DnsProxyConfig config_;
  const Ctx ctx_;
  std::atomic<bool> claimed_{false};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::vector<dnspolicy::DnsPolicy> policies_;
  Error err_;
  std::thread worker_;
  std::once_flag joined_;
};

}  // namespace velora
