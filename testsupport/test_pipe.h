// An anonymous pipe for tests that feed or starve a reader: C runtime descriptors on
// both platforms (POSIX pipe, Windows _pipe in binary mode).
#pragma once

#include <cstdio>

namespace velora::testsupport {

class TestPipe {
 public:
  TestPipe();
  // Closes whichever ends are still open.
  ~TestPipe();
  TestPipe(const TestPipe&) = delete;
  TestPipe& operator=(const TestPipe&) = delete;

  bool ok() const { return read_fd_ >= 0 && write_fd_ >= 0; }
  // The read end as a stdio stream, which then owns the descriptor (fclose it).
  std::FILE* TakeReadStream();
  // Closes the write end: the reader sees the end of the input.
  void CloseWriteEnd();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace velora::testsupport
