#include "internal/dnspolicy/line_reader.h"

#include <exception>

namespace velora::dnspolicy {

std::optional<std::string> LineReader::Next() {
  if (done_) return std::nullopt;
  auto fail = [this](const Error& err) {
    done_ = true;
    err_ = err;
    return std::nullopt;
  };
  ++line_;
  std::string line;
  bool sawAny = false;
  std::streambuf* buf = in_.rdbuf();
  if (buf == nullptr) return fail(kErrReadFailed);
  for (;;) {
    int c;
    try {
      c = buf->sbumpc();
    } catch (const std::exception& e) {  // a stream over a network body reports failures so
      return fail(Error::New(e.what()));
    }
    if (c == std::char_traits<char>::eof()) {
      done_ = true;
      if (!sawAny) {
        --line_;
        return std::nullopt;
      }
      break;
    }
    sawAny = true;
    if (c == '\n') break;
    // The line may hold one byte beyond the limit: the carriage return that ends it.
    if (line.size() > kMaxRuleLineBytes) return fail(kErrLineTooLong);
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxRuleLineBytes) return fail(kErrLineTooLong);
  return line;
}

}  // namespace velora::dnspolicy
