// The text of a resolver file (resolv.conf): its servers are the second word of each
// "nameserver" line, and a rewrite replaces only those lines. Portable and pure; the
// file access lives in the Linux backend.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/runtime/result.h"

namespace velora {

// The servers in file order; a server text that is no IP address fails with
// "names a server that is no IP address: %q".
Result<std::vector<std::string>> ResolverFileServers(std::string_view text);

// `text` with its nameserver lines replaced by one line per server, placed where the
// first nameserver line stood (at the end when there was none); other lines unchanged.
std::string RewriteResolverFileServers(std::string_view text, const std::vector<std::string>& servers);

}  // namespace velora
