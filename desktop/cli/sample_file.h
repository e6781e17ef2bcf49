// Writing a file that must not exist yet.
#pragma once

#include <string>
#include <string_view>

#include "internal/runtime/format.h"

namespace velora::cli {

// Writes `data` (mode 0600) to a new temporary file named `temp_prefix` plus a random
// text in the folder of `path`, then hard-links it to `path`, which fails when `path`
// exists: an existing file is never overwritten. The temporary name is removed in every
// case. Windows creates `path` itself exclusively, with the private access list.
Error WriteNewFile(const std::string& path, std::string_view data, const std::string& temp_prefix);

}  // namespace velora::cli
