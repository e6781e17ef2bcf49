// Feeds arbitrary bytes to the HTTP reply head parser and the identity rule.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "internal/netio/io_errors.h"
#include "desktop/tunnel/sstp_http.h"

namespace {

class FuzzStream : public velora::ByteStream {
 public:
  FuzzStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  velora::Result<size_t> Read(std::span<uint8_t> out) override {
    if (pos_ == size_) return velora::kErrEOF;
    // Small, uneven reads exercise lines split across buffer fills.
    const size_t n = std::min({out.size(), size_ - pos_, size_t{1} + (pos_ % 13)});
    std::memcpy(out.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velora::BufferedReader reader(std::make_shared<FuzzStream>(data, size), 64);
  velora::Result<velora::HttpReplyHead> reply = velora::ReadHttpReplyHead(reader);
  if (reply.ok()) {
    (void)velora::CheckServerIdentity(*reply);
    (void)reply->Header("X-Velorix-IPv6");
  }
  return 0;
}
