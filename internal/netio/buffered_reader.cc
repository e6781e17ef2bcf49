/*
 * Serves plain reads, exact reads and lines from one buffer whose waiting bytes lie between start_
 * and end_. Consuming moves start_ forward, and Fill appends one source read at end_. Only
 * FillMore adds to bytes still waiting; Read and ReadLine refill once the buffer is drained.
 */
#include "internal/netio/buffered_reader.h"

#include <algorithm>
#include <cstring>

#include "internal/netio/io_errors.h"

namespace velora {

BufferedReader::BufferedReader(std::shared_ptr<ByteStream> source, size_t size)
    : source_(std::move(source)), buffer_(size) {}

// Callers leave room behind end_: Read and ReadLine come here with an empty buffer, which rewinds
// to the front, and FillMore turns a full one away.
Error BufferedReader::Fill() {
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == buffer_.size() && start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  Result<size_t> n = source_->Read(std::span<uint8_t>(buffer_).subspan(end_));
  if (!n.ok()) return n.error();
  end_ += *n;
  return Error();
}

Error BufferedReader::FillMore() {
  if (Buffered() == buffer_.size()) return Error::New("read buffer is full");
  // A frame's head left at the end moves to the front, so the read can take a whole
  // TLS record behind it.
  if (start_ > 0 && start_ < end_ && buffer_.size() - end_ < buffer_.size() / 2) {
    // With the default 32768 bytes, 100 bytes waiting at offset 20000 leave 12668 free, less than
    // half, and so are moved.
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return Fill();
}

Result<size_t> BufferedReader::Read(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  if (Buffered() == 0) {
    if (out.size() >= buffer_.size()) return source_->Read(out);  // large read: skip the copy
    if (Error err = Fill()) return err;
  }
  const size_t n = std::min(out.size(), Buffered());
  std::memcpy(out.data(), buffer_.data() + start_, n);
  start_ += n;
  return n;
}

Error BufferedReader::ReadFull(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    Result<size_t> n = Read(out.subspan(done));
    if (!n.ok()) {
      // The bytes already copied are consumed and cannot be read again, so an end part-way must
      // differ from a clean one.
      if (done > 0 && n.error() == kErrEOF) return kErrUnexpectedEOF;
      return n.error();
    }
    done += *n;
  }
  return Error();
}

Result<std::string> BufferedReader::ReadLine(size_t max_length) {
  std::string line;
  for (;;) {
    const uint8_t* begin = buffer_.data() + start_;
    const void* nl = Buffered() ? std::memchr(begin, '\n', Buffered()) : nullptr;
    const size_t take = nl ? static_cast<size_t>(static_cast<const uint8_t*>(nl) - begin) + 1 : Buffered();
    // The limit counts the newline: with 5, "abcd" and its newline still fit.
    if (line.size() + take > max_length) return Error::New("line too long");
    line.append(reinterpret_cast<const char*>(begin), take);
    start_ += take;
    if (nl) return line;
    if (Error err = Fill()) {
      if (err == kErrEOF && !line.empty()) return kErrUnexpectedEOF;
      return err;
    }
  }
}

}  // namespace velora
