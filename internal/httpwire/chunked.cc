/*
 * Decodes a chunked body with a state machine that survives between calls: size line, data, CRLF
 * after the data, back to a size line, and after a zero size the trailer lines until an empty one.
 * Feed consumes whole lines and whatever data is present, and leaves an unfinished line or CRLF
 * for the caller to offer again. A failure is stored and ends the decoder for good.
 */
#include "internal/httpwire/chunked.h"

#include <algorithm>
#include <optional>

namespace velora::httpwire {
namespace {

constexpr size_t kMaxSizeDigits = 15;  // below 2^60: nothing derived from it can wrap

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size of a chunk-size line (without its CRLF): hex digits, optional blanks around
// them, optional extensions after ';'.
std::optional<uint64_t> ParseSizeLine(std::string_view line) {
  // The extension is cut before the blanks are trimmed, so "3 ;x" still reads as 3.
  if (const size_t semi = line.find(';'); semi != std::string_view::npos) line = line.substr(0, semi);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  // Leading zeros count as digits: sixteen digits are refused even when their value is 1.
  if (line.empty() || line.size() > kMaxSizeDigits) return std::nullopt;
  uint64_t size = 0;
  for (char c : line) {
    const int digit = HexValue(c);
    if (digit < 0) return std::nullopt;
    size = size * 16 + static_cast<uint64_t>(digit);
  }
  return size;
}

}  // namespace

// Makes the failure permanent: later calls of Feed return it at once with nothing consumed.
ChunkedDecoder::Status ChunkedDecoder::Fail(Status status) {
  failed_ = status;
  return status;
}

ChunkedDecoder::Status ChunkedDecoder::Feed(std::string_view input, size_t* consumed, std::string* body) {
  size_t pos = 0;
  auto result = [&](Status status) {
    *consumed = pos;
    return status;
  };
  if (failed_ != Status::kMore) return result(failed_);
  while (part_ != Part::kDone) {
    if (part_ == Part::kData) {
      if (pos == input.size()) return result(Status::kMore);
      // The minimum is taken in 64 bits, since remaining_ may exceed size_t on a 32-bit platform;
      // the result fits because it is at most the input left.
      const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, input.size() - pos));
      body->append(input.substr(pos, take));
      pos += take;
      remaining_ -= take;
      if (remaining_ == 0) part_ = Part::kDataEnd;
      continue;
    }
    if (part_ == Part::kDataEnd) {
      if (input.size() - pos < 2) {
        // A wrong first byte fails now instead of waiting for a second, while a lone '\r' may
        // still become a CRLF and is left unconsumed.
        if (pos < input.size() && input[pos] != '\r') return result(Fail(Status::kMalformed));
        return result(Status::kMore);
      }
      if (input.substr(pos, 2) != "\r\n") return result(Fail(Status::kMalformed));
      pos += 2;
      part_ = Part::kSize;
      continue;
    }
    // A line: the chunk size or one trailer line.
    const size_t eol = input.find("\r\n", pos);
    if (eol == std::string_view::npos) {
      if (input.size() - pos > kMaxChunkLine) return result(Fail(Status::kMalformed));
      return result(Status::kMore);
    }
    const std::string_view line = input.substr(pos, eol - pos);
    if (line.size() > kMaxChunkLine) return result(Fail(Status::kMalformed));
    pos = eol + 2;
    if (part_ == Part::kTrailer) {
      // The CRLF counts too, so many short lines also reach the bound.
      trailer_ += line.size() + 2;
      if (trailer_ > kMaxChunkTrailer) return result(Fail(Status::kMalformed));
      if (line.empty()) part_ = Part::kDone;
      continue;
    }
    std::optional<uint64_t> size = ParseSizeLine(line);
    if (!size) return result(Fail(Status::kMalformed));
    if (*size == 0) {
      part_ = Part::kTrailer;
      continue;
    }
    // decoded_ never exceeds limit_, so the subtraction cannot wrap, as adding the size to
    // decoded_ could. With limit 16 and 8 decoded, a size of 8 passes and 9 fails before any of
    // its data is appended.
    if (*size > limit_ - decoded_) return result(Fail(Status::kTooLong));
    decoded_ += static_cast<size_t>(*size);
    remaining_ = *size;
    part_ = Part::kData;
  }
  return result(Status::kDone);
}

// On kMore or an error, `body` keeps the bytes decoded up to that point.
ChunkedDecoder::Status DecodeChunked(std::string_view wire, size_t limit, std::string* body) {
  ChunkedDecoder decoder(limit);
  size_t consumed = 0;
  return decoder.Feed(wire, &consumed, body);
}

}  // namespace velora::httpwire
