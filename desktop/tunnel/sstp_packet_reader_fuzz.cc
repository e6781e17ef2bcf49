// Feeds arbitrary bytes to the SSTP frame reader until the stream ends.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "desktop/tunnel/io_errors.h"
#include "desktop/tunnel/sstp_packet_reader.h"

namespace {

class FuzzSource : public velora::SstpByteSource {
 public:
  FuzzSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  velora::Error ReadFull(std::span<uint8_t> out) override {
    if (pos_ == size_) return velora::kErrEOF;
    if (size_ - pos_ < out.size()) {
      pos_ = size_;
      return velora::kErrUnexpectedEOF;
    }
    std::memcpy(out.data(), data_ + pos_, out.size());
    pos_ += out.size();
    return velora::Error();
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velora::TunnelLog log([](velora::TunnelLogLevel, std::string_view, const std::string&) {},
                        velora::TunnelLogLevel::kTrace);
  velora::SstpPacketReader reader(&log);
  FuzzSource source(data, size);
  for (int i = 0; i < 100000; ++i) {
    velora::Result<velora::SstpPacket> packet = reader.Next(source);
    if (!packet.ok() && !velora::IsSstpProtocolError(packet.error())) break;
  }
  return 0;
}
