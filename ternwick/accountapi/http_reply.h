// The parts of an HTTP/1.1 reply the account API reads: the status line and headers,
// and how the body is framed (Content-Length, chunked transfer coding, or the close). Pure functions over
// bytes from the service: any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/runtime/result.h"

namespace velora::ternwick::accountapi {

struct ReplyHead {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
};

// The head up to (not including) the empty line; nullopt when malformed.
std::optional<ReplyHead> parseReplyHead(std::string_view head);

// How the body ends.
struct BodyFraming {
  enum Kind { kLength, kChunked, kUntilClose } kind = kUntilClose;
  uint64_t length = 0;
};
std::optional<BodyFraming> bodyFraming(const ReplyHead& head);

}  // namespace velora::ternwick::accountapi
