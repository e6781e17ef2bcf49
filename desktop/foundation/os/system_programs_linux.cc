/*
 * Answers with a constant, so command texts do not vary between hosts.
 */
#include "desktop/foundation/os/system_programs.h"

namespace velora {

std::string windowsSystemDirectory() { return "C:\\Windows\\System32"; }

}  // namespace velora
