// Owner-protected configuration files. A configuration that lets peers into the local
// network must sit in a folder and file that only the owner (or the administrators)
// control; the loader proves it before trusting the bytes it was given.
//
// Platform files: protected_config_file_linux.cc checks ownership and permission bits;
// the Windows form refuses until the private-file utilities back it. Safe on any
// thread.
#pragma once

#include <cstddef>
#include <string>

#include "internal/runtime/error.h"

namespace velora {

// The folder of `file_path` must be a real directory (no link), owned by this user or
// the administrators, and writable by nobody else.
Error ProtectConfigDirectory(const std::string& file_path);

struct VerifiedRead {
  Error open_error;  // the file could not be opened or failed the owner checks
  Error read_error;  // reading the open file failed
  std::string content;
};

// Opens `path` without following links, requires a regular file with one link that
// belongs to this user or the administrators and grants nobody else any access, and
// reads at most `max_bytes`.
VerifiedRead ReadVerifiedConfigFile(const std::string& path, size_t max_bytes);

}  // namespace velora
