/*
 * Turns a downloaded text feed into entries of the configuration's exclude routes. The reader
 * joins body chunks into lines under fixed size limits, the fetch loop tries one resolver after
 * another until an attempt succeeds, and the loader merges the winning list. Merging comes last,
 * so a failed or cancelled load leaves the configured routes as they were. Write must have taken
 * the whole body before Finish is called.
 */
#include "desktop/network/routefeed/route_feed.h"

#include <algorithm>

#include "desktop/foundation/exclude_route_feed.h"
#include "desktop/foundation/translator.h"
#include "desktop/network/physical/physical_binding.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"

namespace velora {

Error RouteFeedReader::Write(std::string_view chunk) {
  total_ += chunk.size();
  // Counts raw bytes, comments and line ends included; exactly 4 MiB still passes.
  if (total_ > kRouteFeedMaxBody) return kErrRouteFeedTooLarge;
  while (!chunk.empty()) {
    const size_t nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      // Checked before appending, so `partial_` never holds more than 64 KiB, even when a body has
      // no line end at all.
      if (partial_.size() + chunk.size() > kRouteFeedMaxLine) return kErrRouteFeedLineTooLong;
      partial_.append(chunk);
      return {};
    }
    if (partial_.size() + nl > kRouteFeedMaxLine) return kErrRouteFeedLineTooLong;
    partial_.append(chunk.substr(0, nl));
    if (Error err = Line(partial_)) return err;
    partial_.clear();
    chunk.remove_prefix(nl + 1);
  }
  return {};
}

Error RouteFeedReader::Line(std::string_view line) {
  line = TrimSpace(line);
  if (line.empty() || line.front() == '#') return {};
  entries_.emplace_back(line);
  return {};
}

// A last line without a line end is still in `partial_` and is taken here. The entries are moved
// out, so the reader is finished after this call.
Result<std::vector<std::string>> RouteFeedReader::Finish() {
  if (!partial_.empty()) {
    if (Error err = Line(partial_)) return err;
    partial_.clear();
  }
  return std::move(entries_);
}

Result<std::vector<std::string>> fetchRouteFeed(const Ctx& ctx, const RouteFeedFetch& fetch) {
  std::vector<std::string> resolvers = {""};
  const std::vector<std::string> bootstrap = BootstrapDNSServers();
  resolvers.insert(resolvers.end(), bootstrap.begin(), bootstrap.end());
  // Later bootstrap failures overwrite earlier ones, so the final message names the system
  // resolver's error and that of the last bootstrap server.
  Error systemErr, lastErr;
  for (const std::string& dns : resolvers) {
    if (Error err = ctx->Err()) return err;
    auto entries = fetch(ctx, dns);
    if (entries.ok()) return entries;
    (dns.empty() ? systemErr : lastErr) = entries.error();
  }
  // Catches a cancellation during the last attempt, which would otherwise be reported as a
  // resolver failure.
  if (Error err = ctx->Err()) return err;
  if (bootstrap.empty()) return systemErr;
  return Errorf("interface/system resolver failed: %w; bootstrap DNS fallback failed: %w", systemErr, lastErr);
}

void mergeExcludeRoutes(std::vector<std::string>& routes, const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    // The search includes entries appended by this same call, so repeats within the feed are
    // dropped too.
    if (std::find(routes.begin(), routes.end(), entry) == routes.end()) routes.push_back(entry);
  }
}

Error loadRemoteExcludeRoutesContext(Config& config, const Ctx& ctx) {
  if (Error err = ctx->Err()) return err;
  if (config.ExcludeRoutesURL.empty()) return {};
  const std::string url = config.ExcludeRoutesURL;
  auto entries = fetchRouteFeed(
      ctx, [&](const Ctx& c, const std::string& dns) { return fetchExcludeRoutesViaDNSContext(config, c, url, dns); });
  if (!entries.ok()) {
    // A cancelled load returns the plain context error, not the translated download failure.
    if (Error err = ctx->Err()) return err;
    return Error::WithCauses(TranslateGlobal("config.fetch_exclude_routes_failed", url, entries.error().message()),
                             {entries.error()});
  }
  mergeExcludeRoutes(config.ExcludeRoutes, *entries);
  return {};
}

void InstallExcludeRouteFeed() { SetExcludeRouteFeed(loadRemoteExcludeRoutesContext); }

}  // namespace velora
