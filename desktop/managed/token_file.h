// Reading an enrollment token file: a regular private file only (no directory, link,
// pipe, socket or device; no rights for other users, as private_files.h checks),
// checked through the open handle, at most `limit` bytes read.
#pragma once

#include <cstddef>
#include <string>

#include "internal/runtime/result.h"

namespace velora {

inline constexpr const char* kTokenFileNotPrivate =
    "enrollment token file must be private to this user (no access for others)";

// The errors are the enrollment texts: "cannot open enrollment token file",
// "enrollment token file must be a regular file" and "cannot read enrollment token or
// token exceeds size limit" (more than `limit` bytes), and kTokenFileNotPrivate.
Result<std::string> readTokenFile(const std::string& path, size_t limit);

}  // namespace velora
