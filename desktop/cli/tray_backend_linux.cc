/*
 * Supplies a null tray, so callers must handle its absence.
 */
#include "desktop/cli/tray_backend.h"

namespace velora::cli {

std::unique_ptr<TrayBackend> NewTrayBackend() { return nullptr; }

}  // namespace velora::cli
