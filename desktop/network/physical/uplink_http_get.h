// One HTTP(S) GET over the physical uplink with libcurl, for the downloads that must not
// depend on the system's or the tunnel's DNS (the exclude-route feed, the DNS proxy's
// remote rules).
//
// The host is resolved here, by the dialer's own lookup or by asking one given resolver
// directly (3 s to reach it), and handed to curl with CURLOPT_RESOLVE, so curl never
// resolves names itself; every socket is opened through the dialer and carries its
// socket control and source. Redirects are followed here, each one resolved the same
// way; none leaves https. Certificates are verified (system store, or `caFile`). Runs on
// the caller's thread; the context cancels it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/network/physical/physical_dialer.h"
#include "internal/runtime/context.h"
#include "internal/runtime/result.h"

namespace velora {

inline const Error kErrInsecureRedirect = Error::New("refusing redirect from https to http");

struct UplinkGetOptions {
  Clock::duration connectLimit = std::chrono::seconds(5);
  Clock::duration totalLimit = std::chrono::seconds(10);  // the whole exchange, body included
  int maxRedirects = 10;                                  // one more fails the attempt
  std::string caFile;                                     // "" for the system's store
  std::string resolverLabel;  // how errors name the resolver ("" prints the resolver itself)
  std::string urlLabel;       // how errors name the URL ("" prints it as given)
  // Receives the body of a 2xx answer as it arrives; an error stops the transfer.
  std::function<Error(std::string_view chunk)> body;
  // Called once per request URL before it is sent (e.g. to warn about plain http).
  std::function<void(const std::string& scheme, const std::string& redactedUrl)> onRequest;
  // When set, replaces the host lookup of every request (a pinned endpoint); its error
  // ends the download unchanged.
  std::function<Result<std::vector<std::string>>(const std::string& host)> resolveHost;
  // When set, opens every socket in place of the dialer (family, type, target address).
  std::function<Result<int>(int family, int type, const std::string& address)> openSocket;
};

// An error of the body callback is returned unchanged; every other failure reads
// "HTTP GET %s via DNS %s: %w" or "HTTP %s via DNS %s returned %s" (status and reason).
// `dnsServer` "ip:port" is asked directly; "" uses the dialer's own lookup.
Error UplinkHttpGet(const Ctx& ctx, PhysicalDialer& dialer, const std::string& dnsServer, const std::string& url,
                    const UplinkGetOptions& options);

// `url` without user information, password, query or fragment; the text itself when it
// does not parse as a URL.
std::string RedactedUrl(const std::string& url);

}  // namespace velora
