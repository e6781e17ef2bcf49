// The chunked transfer coding of HTTP/1.1 replies, decoded in pieces as they arrive: the
// one decoder of every client that reads a service's replies. Sizes are bounded before
// any arithmetic (at most 15 hex digits), the CRLF after each chunk is checked, and the
// body never grows past the caller's limit. One decoder per reply; not shared between
// threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velora::httpwire {

// The longest size or trailer line kept while waiting for its end, and the most trailer
// bytes in all: a reply cannot make the caller hold more.
inline constexpr size_t kMaxChunkLine = 1024;
inline constexpr size_t kMaxChunkTrailer = 8192;

class ChunkedDecoder {
 public:
  enum class Status {
    kMore,       // all input consumed that can be; give the rest with more bytes
    kDone,       // the last chunk and the trailer have ended
    kMalformed,  // not a chunked body
    kTooLong,    // the body would exceed the limit
  };

  explicit ChunkedDecoder(size_t limit) : limit_(limit) {}

  // Decodes from the start of `input`, appending body bytes to `body`; `consumed` is set
  // to the bytes used. Bytes not consumed (an unfinished line) must be offered again,
  // followed by more. After kDone, `consumed` ends at the end of the trailer.
  Status Feed(std::string_view input, size_t* consumed, std::string* body);

 private:
  enum class Part { kSize, kData, kDataEnd, kTrailer, kDone };
  Status Fail(Status status);

  size_t limit_;
  Part part_ = Part::kSize;
  uint64_t remaining_ = 0;  // data bytes left in the current chunk
  size_t decoded_ = 0;
  size_t trailer_ = 0;
  Status failed_ = Status::kMore;
};

// Decodes a whole chunked body in one piece: kMore means incomplete.
ChunkedDecoder::Status DecodeChunked(std::string_view wire, size_t limit, std::string* body);

}  // namespace velora::httpwire
