#include "internal/dnspolicy/line_reader.h"

namespace velora::dnspolicy {

std::optional<std::string> LineReader::Next() {
  if (done_) return std::nullopt;
  ++line_;
  std::string line;
  bool sawAny = false;
  std::streambuf* buf = in_.rdbuf();
  for (;;) {
    int c = buf ? buf->sbumpc() : std::char_traits<char>::eof();
    if (c == std::char_traits<char>::eof()) {
      done_ = true;
      if (in_.bad() || !buf) err_ = kErrReadFailed;
      if (!sawAny) {
        --line_;
        return std::nullopt;
      }
      break;
    }
    sawAny = true;
    if (c == '\n') break;
    if (line.size() >= kMaxRuleLineBytes) {
      done_ = true;
      err_ = kErrLineTooLong;
      return std::nullopt;
    }
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace velora::dnspolicy
