// One download of the feed over the physical uplink (uplink_http_get.h), its body read
// line by line as it arrives.
#include <mutex>

#include "desktop/foundation/logger.h"
#include "desktop/foundation/translator.h"
#include "desktop/network/physical/physical_dialer.h"
#include "desktop/network/physical/uplink_http_get.h"
#include "desktop/network/routefeed/route_feed.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// Used twice: for the dialer's own connections and for the connect phase of the HTTP exchange.
constexpr auto kConnectLimit = std::chrono::seconds(5);
constexpr auto kAttemptLimit = std::chrono::seconds(10);

// Guards `g_ca_file`, which may be set while a download starts on another thread.
std::mutex g_ca_mu;
std::string g_ca_file;

std::string SystemLabel(const std::string& dns) { return dns.empty() ? "interface/system" : dns; }

}  // namespace

void SetRouteFeedCAFile(std::string path) {
  std::lock_guard<std::mutex> lock(g_ca_mu);
  g_ca_file = std::move(path);
}

Result<std::vector<std::string>> fetchExcludeRoutesViaDNSContext(const Config& config, const Ctx& ctx,
                                                                  const std::string& url,
                                                                  const std::string& dns_server) {
  if (Error err = ctx->Err()) return err;
  auto dialer = physicalDialer(&config, "tcp", kConnectLimit);
  // Uses the same wording as the download's own errors, so a failure to build the dialer reads
  // like any other failed attempt.
  if (!dialer.ok()) return Errorf("HTTP GET %s via DNS %s: %w", url, SystemLabel(dns_server), dialer.error());
  UplinkGetOptions options;
  options.connectLimit = kConnectLimit;
  options.totalLimit = kAttemptLimit;
  options.maxRedirects = kRouteFeedMaxRedirects;
  {
    // The path is copied and the lock released before the network work; a change made during a
    // download takes effect with the next attempt.
    std::lock_guard<std::mutex> lock(g_ca_mu);
    options.caFile = g_ca_file;
  }
  options.resolverLabel = SystemLabel(dns_server);
  // A new reader for each attempt, so lines from a download that broke off do not mix with the
  // next resolver's result.
  RouteFeedReader reader;
  // The download returns body and transport errors through the same value; this copy tells them
  // apart afterwards, so that only the former are worded as a failure to read the feed.
  Error bodyErr;
  options.body = [&](std::string_view chunk) {
    bodyErr = reader.Write(chunk);
    return bodyErr;
  };
  // Redirects from http to http report each hop, and this flag keeps it to one warning per
  // attempt. A further attempt with another resolver warns again.
  bool warned = false;
  options.onRequest = [&](const std::string& scheme, const std::string& redacted) {
    if (scheme != "http" || warned) return;
    warned = true;
    GetGlobalLogger()->WarnWithCategory(
        "CONFIG",
        "Exclude routes feed %s is plain http: anyone on the network path can change which destinations bypass the "
        "tunnel",
        redacted);
  };
  auto parseFailed = [&](const Error& cause) {
    return Error::WithCauses(TranslateGlobal("config.fetch_exclude_routes_parse_failed", url, cause.message()), {cause});
  };
  if (Error err = UplinkHttpGet(ctx, **dialer, dns_server, url, options)) {
    return bodyErr ? parseFailed(bodyErr) : err;
  }
  // Needed even after a successful transfer, to collect a last line that has no line end.
  auto entries = reader.Finish();
  if (!entries.ok()) return parseFailed(entries.error());
  return entries;
}

}  // namespace velora
