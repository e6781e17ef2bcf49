// The enrolled configuration's output file: its identity (Linux st_dev/st_ino, Windows
// volume serial and file index), the writes into the open file, and its removal only
// while the path still names that very file, so that a failed enrollment never deletes
// what someone else put at the path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/foundation/os/private_files.h"
#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

struct FileIdentity {
  uint64_t volume = 0;
  uint64_t index = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

Result<FileIdentity> openFileIdentity(const PrivateFile& file);
// The identity of what `path` names, without following a final link or reparse point.
Result<FileIdentity> pathFileIdentity(const std::string& path);
// Writes all of `bytes` at the file's position.
Error writeReservedFile(const PrivateFile& file, std::string_view bytes);
// Flushes the file's data to the disk.
Error syncReservedFile(const PrivateFile& file);
// Deletes `path` when it still names the file `identity`; anything else is left alone.
void removeReservedFileIfSame(const std::string& path, const FileIdentity& identity);

}  // namespace velora
