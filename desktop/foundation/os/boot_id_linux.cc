/*
 * Reads the kernel's boot id file whole and leaves trimming the line end and checking the form to
 * linuxBootIDFromText.
 */
#include <fstream>
#include <sstream>

#include "desktop/foundation/os/boot_id.h"
#include "internal/runtime/format.h"

namespace velora {

Result<std::string> currentBootID(const Ctx& ctx) {
  if (Error err = ctx->Err()) return err;
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::stringstream text;
  text << in.rdbuf();
  if (!in) return Error::New("Linux boot session identity: cannot read /proc/sys/kernel/random/boot_id");
  return linuxBootIDFromText(text.str());
}

}  // namespace velora
