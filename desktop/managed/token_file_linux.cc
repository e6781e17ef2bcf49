/*
 * Reads a token through one descriptor: open, check the type, check the access, then read, so the
 * checks apply to the very file whose bytes are returned.
 */
#include "desktop/managed/token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktop/foundation/os/private_files.h"

namespace velora {

Result<std::string> readTokenFile(const std::string& path, size_t limit) {
  // No link is followed and a FIFO never blocks the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW makes a link at the end of the path fail with ELOOP, which is told as a wrong
    // file type instead of a failed open.
    if (errno == ELOOP) return Error::New("enrollment token file must be a regular file");
    return Error::New("cannot open enrollment token file");
  }
  PrivateFile file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return Error::New("enrollment token file must be a regular file");
  if (advancedCheckFileAccess(file, 0)) return Error::New(kTokenFileNotPrivate);
  std::string data;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::New("cannot read enrollment token or token exceeds size limit");
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
    // Tested after the append, so data can pass the limit by at most one buffer; exactly `limit`
    // bytes are still accepted.
    if (data.size() > limit) return Error::New("cannot read enrollment token or token exceeds size limit");
  }
}

}  // namespace velora
