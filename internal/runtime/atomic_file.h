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
// the process umask and of the mode the old file had). On Windows a mode without group
// or other bits gives the new file the private access list (SYSTEM, Administrators and
// the process user, nothing inherited, set when the file is created); any other mode
// lets it inherit the folder's rules. A link at `path` is replaced, never followed.
Error WriteFileAtomic(const std::string& path, std::string_view data, uint32_t mode = 0600);

// Temporary files of WriteStateFileAtomic start with this; a name with it in a state
// folder is a write that never finished.
inline constexpr char kStateTemporaryPrefix[] = ".recovery-";

// WriteFileAtomic for a file of a private state folder: the temporary file is
// ".recovery-" with a random suffix, so what a killed writer leaves can be told from
// every state file and swept at the next start.
Error WriteStateFileAtomic(const std::string& path, std::string_view data, uint32_t mode = 0600);
// The same with a temporary name of the caller's own prefix (a random suffix follows).
Error WritePrefixedFileAtomic(const std::string& path, std::string_view data, std::string_view temporary_prefix,
                              uint32_t mode = 0600);

// The same for a file the user placed and may have linked or handed to someone else (a
// configuration file): a symbolic link at `path` is followed to its final target, which
// is replaced in its own folder so the link stays; an existing file keeps its owner and
// group (POSIX; failing to keep them fails the write). Windows resolves the final path
// of an existing file; the owner there is the saver, as the private access list decides
// who may use the file.
Error WriteUserFileAtomic(const std::string& path, std::string_view data, uint32_t mode = 0600);

// What writers of `path` killed in the middle of WriteFileAtomic left beside it: files
// named "<name>.tmp-<pid>-<digits>" whose process no longer runs. Only such files are
// removed, never a folder, a link's target or any other name; a folder that does not
// exist holds none. Run it before the file's owner reads or writes it at start.
Error RemoveAtomicWriteLeftovers(const std::string& path);
// The same for WritePrefixedFileAtomic's temporary files ("<prefix><digits>" beside
// `path`), which carry no process id: only while the caller holds the file's lock.
Error RemovePrefixedWriteLeftovers(const std::string& path, std::string_view temporary_prefix);

// The private access list (security descriptor text) of `user_sid`: full access for
// SYSTEM, Administrators and that user, protected from inheritance.
std::string PrivateFileSecurity(const std::string& user_sid);

}  // namespace velora
