/*
 * Downloads the remote rules document and parses it into policies. A strict section gets one
 * attempt over the pinned transport; otherwise the resolvers are tried in order until one attempt
 * succeeds. An attempt validates the URL, sets up the dialer and the get options, collects the
 * body up to a size cap and hands it to the parser. The attempts of one download share a small
 * state, which its caller owns.
 */
#include "desktop/dns/remote_policy_download.h"

#include <sstream>

#include "desktop/dns/pinned_policy_transport.h"
#include "desktop/dns/remote_policy_url.h"
#include "desktop/foundation/logger.h"
#include "desktop/network/physical/physical_binding.h"
#include "desktop/network/physical/physical_dialer.h"
#include "desktop/network/physical/uplink_http_get.h"
#include "internal/dnspolicy/remote_policy.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

constexpr auto kConnectLimit = std::chrono::seconds(5);
// Applies to one attempt, so a download that goes through several resolvers can take longer in
// total.
constexpr auto kAttemptLimit = std::chrono::seconds(15);
constexpr int kMaxRedirects = 9;

std::string ListText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// What the attempts of one download share: the plain-http warning is given once.
struct DownloadState {
  bool warned = false;
};

// One attempt: through `resolver` ("" with a pinned transport, which then alone decides
// where the connections go).
Result<std::vector<dnspolicy::DnsPolicy>> Attempt(const Ctx& ctx, const DnsProxyConfig& section,
                                                  const std::string& resolver,
                                                  const RemotePolicyDownloadOptions& options,
                                                  const PinnedPolicyTransport* pinned, DownloadState& state) {
  // Errors below print this label in place of the configured URL, whose query may hold a key.
  const std::string label = RedactPolicyUrl(section.PoliciesURL);
  if (!ParseRemotePolicyUrl(section.PoliciesURL)) {
    return Errorf("invalid DNS policies URL %s: it must be http or https with a host and without credentials", label);
  }
  PhysicalDialerSettings dialerSettings;
  dialerSettings.connect_limit = kConnectLimit;
  dialerSettings.control = section.physicalDialControl;
  dialerSettings.source = section.physicalBindAddr;
  PhysicalDialer dialer(std::move(dialerSettings));

  UplinkGetOptions get;
  get.connectLimit = kConnectLimit;
  get.totalLimit = kAttemptLimit;
  get.maxRedirects = kMaxRedirects;
  get.caFile = options.caFile;
  get.urlLabel = label;
  get.resolverLabel = pinned != nullptr ? "pinned physical path" : resolver;
  // Replaces the host lookup and the socket opening, so the dialer's own source, set above, isn't
  // what the pinned sockets use.
  if (pinned != nullptr) pinned->Install(get);
  // The hook keeps a reference to state, which outlives this call in the caller's frame.
  get.onRequest = [&state](const std::string& scheme, const std::string& redacted) {
    // An https request leaves the flag untouched, so a later http request in the same download
    // still warns.
    if (scheme != "http" || state.warned) return;
    state.warned = true;
    const auto parsed = ParseRemotePolicyUrl(redacted);
    GetGlobalLogger()->WarnWithCategory(
        "CONFIG", "DNS policies host %s is reached over plain http: anyone on the network path can change the DNS rules",
        parsed ? parsed->host : std::string("[invalid URL]"));
  };
  std::string body;
  Error bodyErr;
  get.body = [&](std::string_view chunk) {
    // Tested before the append, so the body can't grow past the cap: with 10 bytes left, a chunk
    // of 10 fits and one of 11 ends the transfer.
    if (body.size() + chunk.size() > kMaxRemotePolicyBody) {
      bodyErr = Error::New("remote DNS policies exceed 16 MiB");
      return bodyErr;
    }
    body.append(chunk);
    return Error();
  };
  if (Error err = UplinkHttpGet(ctx, dialer, resolver, section.PoliciesURL, get)) {
    // When the body hook stopped the transfer, its own error is reported with the label; other
    // failures are returned as the get gave them.
    if (bodyErr) return Errorf("parse remote policies from %s: %w", label, bodyErr);
    return err;
  }
  std::istringstream document(std::move(body));
  // The section's own policies, default group and strict flag go along, so the result depends on
  // the section as well as on the document.
  auto rules = dnspolicy::ParseRemotePoliciesContext(ctx, document, section.Policies, section.DefaultGroup,
                                                     section.strictFullTunnel);
  if (!rules.ok()) return Errorf("parse remote policies from %s: %w", label, rules.error());
  return rules;
}

}  // namespace

std::string RedactPolicyUrl(const std::string& url) { return RemotePolicyUrlLabel(url); }

Result<std::vector<dnspolicy::DnsPolicy>> loadRemotePoliciesViaDNSContext(const Ctx& ctx,
                                                                          const DnsProxyConfig& section,
                                                                          const std::string& resolver,
                                                                          const RemotePolicyDownloadOptions& options) {
  // A new state for each call, so separate calls through this function can each warn.
  DownloadState state;
  return Attempt(ctx, section, resolver, options, nullptr, state);
}

Result<std::vector<dnspolicy::DnsPolicy>> loadRemotePoliciesContext(const Ctx& ctx, const DnsProxyConfig& section,
                                                                    const RemotePolicyDownloadOptions& options) {
  // A cancelled context ends the download before an endpoint is prepared or a resolver list is
  // fetched.
  if (Error err = ctx->Err()) return err;
  DownloadState state;
  if (section.strictFullTunnel) {
    // One attempt over the prepared physical path; no resolver is asked.
    Result<PinnedPolicyTransport> pinned = PinnedPolicyTransport::For(section, section.PoliciesURL);
    // There is no fallback to the resolvers when the pinned path can't be prepared.
    if (!pinned.ok()) return pinned.error();
    return Attempt(ctx, section, "", options, &*pinned, state);
  }
  const std::vector<std::string> resolvers = options.resolvers ? options.resolvers() : BootstrapDNSServers();
  // Stands as the cause if the list is empty and the loop doesn't run.
  Error last = Error::New("no bootstrap DNS servers");
  for (const std::string& resolver : resolvers) {
    auto rules = Attempt(ctx, section, resolver, options, nullptr, state);
    if (rules.ok()) return rules;
    // Once the context has ended, further resolvers would fail too, and the caller gets the
    // cancellation instead of a claim that all servers failed.
    if (Error err = ctx->Err()) return err;
    last = rules.error();
  }
  // Names all resolvers but wraps the error of the last attempt alone.
  return Errorf("all bootstrap DNS servers failed (%v): %w", ListText(resolvers), last);
}

RemotePolicyLoader HttpRemotePolicyLoader(RemotePolicyDownloadOptions options) {
  // The loader owns its options, so it can be kept and called repeatedly, with a fresh download
  // state each time.
  return [options = std::move(options)](const Ctx& ctx, const DnsProxyConfig& section) {
    return loadRemotePoliciesContext(ctx, section, options);
  };
}

}  // namespace velora
