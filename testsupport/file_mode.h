// Who may use a file, in the form both platforms' tests can compare: the POSIX
// permission bits. Windows has no modes; there an access list that grants nobody but
// SYSTEM, Administrators and the process user anything reads as 0600 (file) or 0700
// (folder), any other list as 0666 or 0777, and an unreadable path as 0. (Wine keeps no
// access lists: it makes them from the Unix mode and turns a list it is given into one.)
#pragma once

#include <cstdint>
#include <string>

namespace velora::testsupport {

// `path` is UTF-8; links are followed.
uint32_t TestFileMode(const std::string& path);
// Gives `path` the mode; on Windows a mode without group or other bits sets the private
// list (protected, folders passing it on) and any other mode a list that also lets
// Everyone read. False when that fails.
bool SetTestFileMode(const std::string& path, uint32_t mode);

}  // namespace velora::testsupport
