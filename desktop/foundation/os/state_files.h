// File-system side of the recovery state folder: privacy checks, the shape checks of
// the reader and writer, presence tests and removal.
//
// The state folder and every file in it must belong to this user or the administrators
// (root or SYSTEM/Administrators) and grant nobody else any access; links, reparse
// points and other irregular files are refused and left alone for an administrator to
// inspect. Linux checks owner, mode and file kind (state_files_linux.cc); Windows checks
// owner and access list and applies a protected access list (state_files_win.cc).
//
// No state, no locks: each state file has one owner that serialises its own access.
// Any thread may call these functions. Portable header (no JSON, no OS headers).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

// Found (with Is) in the error of a status query on a path that does not exist, so
// callers tell absence from damage.
extern const Error kErrStateFileNotExist;

// State files that prepareStateDirectory checks before every write.
extern const std::vector<std::string> kCheckedStateFileNames;

// Refuses a path that is a link or reparse point, not owned by a trusted principal or
// that grants access to anyone else. Reads the path without following a final link.
Error checkPrivateState(const std::string& path);

// Checks the folder (no link, trusted owner), every existing file named in
// kCheckedStateFileNames (regular and private), then applies the private access rules
// to the folder itself and checks it. Run before every write.
Error prepareStateDirectory(const std::string& dir);

// Steps of a write before any byte is written: create the folder (with parents), check
// that it is a real folder, that an existing target is a private regular file, and
// prepare the folder.
Error prepareStateWrite(const std::string& path);

// Reads at most `limit` + 1 bytes of a private regular state file, opened without
// following links and checked to be the same file that was examined. A missing file
// gives an error that Is kErrStateFileNotExist.
Result<std::string> readPrivateStateFile(const std::string& path, size_t limit);

// Deletes the file; a file that does not exist counts as success.
Error removeNetworkState(const std::string& path);

// True unless a no-follow status query fails because the path does not exist: an
// unreadable path counts as present, so recovery errs on the side of running.
bool stateFilePresent(const std::string& path);

}  // namespace velora
