#include "desktop/cli/cli_root.h"
#include "desktop/network/routefeed/route_feed.h"

namespace velora::cli {

// The exclude-route feed is the one process-wide service a configuration load needs: a
// file that names a feed loads its routes over the physical uplink.
void installProcessServices() { InstallExcludeRouteFeed(); }

}  // namespace velora::cli
