#include "desktop/cli/cli_root.h"

namespace velora::cli {

// The exclude-route feed (SetExcludeRouteFeed) is the one process-wide service a
// configuration load needs; without an installed feed a file that names one fails to
// load rather than losing its routes.
void installProcessServices() {}

}  // namespace velora::cli
