// The parts of an HTTP/1.1 reply the account API reads: the status line and headers,
// and the body framed by Content-Length or chunked transfer coding. Pure functions over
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

// Decodes a whole chunked body; nullopt when malformed or incomplete; stops with
// `tooLong` once the decoded body exceeds `limit`.
std::optional<std::string> decodeChunked(std::string_view wire, size_t limit, bool& tooLong);
// Whether `wire` holds a complete chunked body (its final chunk and trailer).
bool chunkedComplete(std::string_view wire);

}  // namespace velora::ternwick::accountapi
