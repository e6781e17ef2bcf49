// Atomic whole-file replacement.
//
// Every state and configuration file is written through WriteFileAtomic: the bytes go
// to a temporary file in the same folder, are flushed to disk, get the requested mode
// and then replace the target by rename. A reader sees the old file or the new one,
// never a mix; a failed write leaves the old file as it was.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/runtime/error.h"

namespace velora {

// `mode` is the POSIX permission bits of the new file (applied exactly, regardless of
// the process umask and of the mode the old file had). On Windows the new file inherits
// the folder's access rules; callers that need private rules secure the folder.
Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode = 0600);

}  // namespace velora
