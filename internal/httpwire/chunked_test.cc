// The chunked decoder over whole bodies and over the same bytes in every split: sizes
// that would wrap, missing CRLFs, the limit hit exactly and exceeded, trailers.
#include "internal/httpwire/chunked.h"

#include <gtest/gtest.h>

namespace velora::httpwire {
namespace {

using Status = ChunkedDecoder::Status;

// `name` is printed when a check fails. `body` is also compared for kMore in the one-piece test,
// where it holds the part decoded so far.
struct Case {
  const char* name;
  std::string wire;
  size_t limit;
  Status status;
  std::string body;  // when kDone
};

// Fifteen f's are 2^60-1: over a limit of 2^20 this is kTooLong before any data arrives, but under
// SIZE_MAX it is a valid size, so the decoder waits for more and takes the CRLF after "ab" as
// data. Sixteen digits are malformed whatever their value.
const Case kCases[] = {
    {"two chunks and a trailer", "2\r\n{}\r\n3;ext=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", 64, Status::kDone, "{}abc"},
    {"blanks around the size", "2 \r\nab\r\n 0\r\n\r\n", 64, Status::kDone, "ab"},
    {"upper-case hex", "A\r\n0123456789\r\n0\r\n\r\n", 64, Status::kDone, "0123456789"},
    {"limit exactly hit", "8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n", 16, Status::kDone, "1234567812345678"},
    {"limit exceeded by one", "8\r\n12345678\r\n9\r\n123456789\r\n0\r\n\r\n", 16, Status::kTooLong, ""},
    {"size near 2^64 after a chunk", "2\r\n{}\r\nfffffffffffffffe\r\n0\r\n\r\n", 1 << 20, Status::kMalformed, ""},
    {"size 2^60-1 over the limit", "fffffffffffffff\r\n", 1 << 20, Status::kTooLong, ""},
    {"size of 16 digits", "0000000000000001\r\na\r\n0\r\n\r\n", 64, Status::kMalformed, ""},
    {"huge size with the largest limit", "fffffffffffffff\r\nab\r\n", SIZE_MAX, Status::kMore, "ab\r\n"},
    {"no CRLF after the data", "2\r\n{}0\r\n\r\n", 64, Status::kMalformed, ""},
    {"LF alone after the data", "2\r\n{}\n0\r\n\r\n", 64, Status::kMalformed, ""},
    {"data longer than its size", "2\r\nabc\r\n0\r\n\r\n", 64, Status::kMalformed, ""},
    {"not hex", "zz\r\nab\r\n0\r\n\r\n", 64, Status::kMalformed, ""},
    {"empty size line", "\r\n0\r\n\r\n", 64, Status::kMalformed, ""},
    {"negative size", "-1\r\na\r\n0\r\n\r\n", 64, Status::kMalformed, ""},
    {"no final chunk", "2\r\nab\r\n", 64, Status::kMore, "ab"},
    {"trailer not ended", "0\r\nX-T: 1\r\n", 64, Status::kMore, ""},
    {"endless size line", std::string(kMaxChunkLine + 1, '0'), 64, Status::kMalformed, ""},
    {"trailer over its bound", "0\r\n" + std::string(kMaxChunkTrailer, 'x') + "\r\n\r\n", 64, Status::kMalformed, ""},
};

TEST(ChunkedDecoder, WholeBodies) {
  for (const Case& c : kCases) {
    std::string body;
    EXPECT_EQ(DecodeChunked(c.wire, c.limit, &body), c.status) << c.name;
    if (c.status == Status::kDone || c.status == Status::kMore) {
      EXPECT_EQ(body, c.body) << c.name;
    }
    // Holds for failures as well: a chunk that would pass the limit adds nothing to the body.
    EXPECT_LE(body.size(), c.limit) << c.name;
  }
}

// Fed in two pieces at every split point (keeping what was not consumed, as a reader
// does), each case ends as it does in one piece.
TEST(ChunkedDecoder, EverySplitEndsAlike) {
  for (const Case& c : kCases) {
    // Leaves out the rows built from kMaxChunkLine and kMaxChunkTrailer, whose thousands of split
    // points would each decode the body anew.
    if (c.wire.size() > 200) continue;
    // Both ends are included: split 0 starts with an empty input, and the last split offers the
    // whole body first.
    for (size_t split = 0; split <= c.wire.size(); ++split) {
      ChunkedDecoder decoder(c.limit);
      std::string body;
      size_t used = 0;
      Status status = decoder.Feed(std::string_view(c.wire).substr(0, split), &used, &body);
      if (status == Status::kMore) {
        // `used` counts from the start of the wire, so the rest begins with the bytes left over.
        // Split after the "2" of "2\r\n{}", the first call consumes nothing and the digit is
        // offered again.
        const std::string rest = c.wire.substr(used);
        status = decoder.Feed(rest, &used, &body);
      }
      EXPECT_EQ(status, c.status) << c.name << " split at " << split;
      // Bodies of unfinished and failed cases are not compared here, only their status.
      if (c.status == Status::kDone) {
        EXPECT_EQ(body, c.body) << c.name << " split at " << split;
      }
    }
  }
}

// Bytes of a following reply on the same connection must stay with the caller: the body and its
// trailer take 11 bytes, and `used` stops there.
TEST(ChunkedDecoder, StopsAtTheEndOfTheTrailer) {
  const std::string wire = "1\r\na\r\n0\r\n\r\nHTTP/1.1 200 OK\r\n";
  ChunkedDecoder decoder(64);
  std::string body;
  size_t used = 0;
  EXPECT_EQ(decoder.Feed(wire, &used, &body), Status::kDone);
  EXPECT_EQ(wire.substr(used), "HTTP/1.1 200 OK\r\n");
  // A failed decoder stays failed.
  ChunkedDecoder bad(64);
  EXPECT_EQ(bad.Feed("x\r\n", &used, &body), Status::kMalformed);
  // On a fresh decoder this input would be a complete empty body.
  EXPECT_EQ(bad.Feed("0\r\n\r\n", &used, &body), Status::kMalformed);
}

}  // namespace
}  // namespace velora::httpwire
