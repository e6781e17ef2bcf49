// The hook through which Config::loadRemoteExcludeRoutesContext downloads the
// exclude-route feed. The feed itself (download over the physical network with the
// bootstrap resolvers) is installed by the code that implements it; until then a
// configuration that names a feed fails to load instead of silently losing its routes.
#pragma once

#include <functional>

#include "internal/runtime/context.h"
#include "internal/runtime/error.h"

namespace velora {

struct Config;

// Runs only when ExcludeRoutesURL is set and the context is live; merges the feed's
// entries into config.ExcludeRoutes or returns the feed error.
using ExcludeRouteFeed = std::function<Error(Config& config, const Ctx& ctx)>;

// Installs the feed process-wide (at start, before any load). Thread-safe.
void SetExcludeRouteFeed(ExcludeRouteFeed feed);

inline const Error kErrExcludeRouteFeedUnavailable =
    Error::New("the exclude-route feed is not available in this build");

}  // namespace velora
