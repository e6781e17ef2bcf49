// The exclude-route feed: a plain-text list of destinations that must bypass the tunnel,
// downloaded over the physical uplink before a connection and merged into
// `exclude_routes`.
//
// The feed's host is resolved first by the uplink's own resolver (the system's, or the
// selected adapter's resolvers), then by each bootstrap DNS server reached over the uplink.
// Each attempt is one HTTP(S) download (libcurl, which never resolves names itself), 5 s
// to connect (3 s for DNS), 10 s in all, redirects followed (at most 10, https never to
// http), the body capped at 4 MiB and its lines at 64 KiB. Runs on the caller's thread;
// the context cancels it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/foundation/config.h"
#include "desktop/network/physical/uplink_http_get.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

inline constexpr size_t kRouteFeedMaxLine = 64 * 1024;
inline constexpr size_t kRouteFeedMaxBody = 4 * 1024 * 1024;
inline constexpr int kRouteFeedMaxRedirects = 10;

inline const Error kErrRouteFeedTooLarge = Error::New("exclude routes feed exceeds 4 MiB");
inline const Error kErrRouteFeedLineTooLong = Error::New("exclude routes feed line exceeds 64 KiB");
inline const Error& kErrRouteFeedInsecureRedirect = kErrInsecureRedirect;

// Reads the feed body as it arrives: trimmed lines, without empty and "#" lines.
class RouteFeedReader {
 public:
  Error Write(std::string_view chunk);
  Result<std::vector<std::string>> Finish();

 private:
  Error Line(std::string_view line);
  std::string partial_;
  size_t total_ = 0;
  std::vector<std::string> entries_;
};

// One attempt with a DNS server ("" for the uplink's own resolver).
using RouteFeedFetch = std::function<Result<std::vector<std::string>>(const Ctx& ctx, const std::string& dns_server)>;

// Runs `fetch` for the uplink resolver and then each bootstrap server; the first success.
Result<std::vector<std::string>> fetchRouteFeed(const Ctx& ctx, const RouteFeedFetch& fetch);

// One download of `url` (see the file comment).
Result<std::vector<std::string>> fetchExcludeRoutesViaDNSContext(const Config& config, const Ctx& ctx,
                                                                  const std::string& url,
                                                                  const std::string& dns_server);

// Downloads the feed named by `exclude_routes_url` and appends its new entries.
Error loadRemoteExcludeRoutesContext(Config& config, const Ctx& ctx);

// Appends each entry not yet present (exact text), keeping the existing order.
void mergeExcludeRoutes(std::vector<std::string>& routes, const std::vector<std::string>& entries);

// Installs the feed for Config::loadRemoteExcludeRoutesContext (call once at start).
void InstallExcludeRouteFeed();

// Certificate authorities for https feeds ("" for the system's store). Process-wide;
// for private deployments and tests.
void SetRouteFeedCAFile(std::string path);

}  // namespace velora
