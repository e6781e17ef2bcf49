// Platform file operations of the single-instance lock file and the OS lock. Internal
// to single_instance.cc; implemented in instance_lock_file_linux.cc and _win.cc.
#pragma once

#include <cstdint>
#include <string>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora::instance_lock {

// Reported (with Is) by CreateExclusive when the file exists and by Remove when it is
// absent.
extern const Error kExists;
extern const Error kAbsent;

// Creates the folder with all missing parents (mode 0700).
Error MakeFolder(const std::string& dir);
// Creates the file exclusively, write-only, mode 0600, without following links.
Result<intptr_t> CreateExclusive(const std::string& path);
Error WriteAll(intptr_t file, const std::string& data);
Error Close(intptr_t file);
Error Remove(const std::string& path);
// The first bytes of the file (bounded; a lock file holds one number).
Result<std::string> ReadHead(const std::string& path);

// The OS lock that dies with the process, beside `lock_path`. kExists when held elsewhere.
Result<intptr_t> AcquireOSGuard(const std::string& lock_path);
void ReleaseOSGuard(intptr_t guard);

int64_t CurrentProcessId();

}  // namespace velora::instance_lock
