/*
 * Maps the two calls to stat and chmod, which follow symbolic links.
 */
#include <sys/stat.h>

#include "testsupport/file_mode.h"

namespace velora::testsupport {

uint32_t TestFileMode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type: 0100600 becomes 0600.
  return st.st_mode & 07777;
}

bool SetTestFileMode(const std::string& path, uint32_t mode) { return ::chmod(path.c_str(), mode) == 0; }

}  // namespace velora::testsupport
