/*
 * Satisfies the shared declaration with an empty body, sparing callers a platform check.
 */
#include "desktop/cli/console_session_end.h"

namespace velora::cli {

void StartConsoleSessionEndWindow() {}

}  // namespace velora::cli
