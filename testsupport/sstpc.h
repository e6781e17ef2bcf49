// Test support: where Debian's sstpc (package sstp-client) is installed, for the tests
// that run Linux's own SSTP client against this system.
#pragma once

#include <unistd.h>

namespace velora::testsupport {

// The sstpc program's path, or nullptr when it is not installed.
inline const char* FindSstpc() {
  for (const char* path : {"/usr/sbin/sstpc", "/usr/bin/sstpc"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

}  // namespace velora::testsupport
