// Reads a text document line by line for the rule readers: lines end at a line feed, a
// carriage return before it is dropped, and a line longer than 1 MiB is a read error.
//
// Not thread-safe; one reader per document.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>

#include "internal/runtime/error.h"

namespace velora::dnspolicy {

inline constexpr size_t kMaxRuleLineBytes = 1 << 20;

inline const Error kErrLineTooLong = Error::New("line longer than 1 MiB");
inline const Error kErrReadFailed = Error::New("read failed: stream has no buffer");

class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}

  // The next line, or nullopt at the end of input or on a failure (see err()). A
  // stream buffer that throws std::exception reports a read failure with its text.
  std::optional<std::string> Next();
  // Success after a clean end of input.
  const Error& err() const { return err_; }
  // Number of the line most recently returned or being read when a failure occurred.
  int lineNumber() const { return line_; }

 private:
  std::istream& in_;
  Error err_;
  int line_ = 0;
  bool done_ = false;
};

}  // namespace velora::dnspolicy
