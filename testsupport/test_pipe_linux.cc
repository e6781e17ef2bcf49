/*
 * Implements the test pipe with POSIX calls, where -1 marks an end that is closed or handed over.
 */
#include <unistd.h>

#include "testsupport/test_pipe.h"

namespace velora::testsupport {

TestPipe::TestPipe() {
  int fds[2];
  if (::pipe(fds) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
}

TestPipe::~TestPipe() {
  if (read_fd_ >= 0) ::close(read_fd_);
  CloseWriteEnd();
}

std::FILE* TestPipe::TakeReadStream() {
  std::FILE* stream = ::fdopen(read_fd_, "r");
  // On failure the pipe keeps the descriptor, so its destructor still closes it.
  if (stream != nullptr) read_fd_ = -1;
  return stream;
}

void TestPipe::CloseWriteEnd() {
  if (write_fd_ >= 0) ::close(write_fd_);
  write_fd_ = -1;
}

}  // namespace velora::testsupport
