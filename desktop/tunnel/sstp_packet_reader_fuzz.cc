// Feeds arbitrary bytes to the SSTP frame reader until the stream ends, and checks that
// the in-place scan of data packets (the frame reader's short way) finds exactly the
// packets the reader decodes first.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal/netio/io_errors.h"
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
  std::array<std::span<const uint8_t>, 64> scanned;
  size_t consumed = 0;
  const size_t count = velora::ScanDataPackets(std::span<const uint8_t>(data, size), scanned, &consumed);
  if (consumed > size) std::abort();
  velora::SstpPacketReader reader(&log);
  FuzzSource source(data, size);
  for (size_t i = 0; i < count; ++i) {
    velora::Result<velora::SstpPacket> packet = reader.Next(source);
    if (!packet.ok() || packet->control || packet->payload.size() != scanned[i].size() ||
        std::memcmp(packet->payload.data(), scanned[i].data(), scanned[i].size()) != 0) {
      std::abort();
    }
  }
  for (int i = 0; i < 100000; ++i) {
    velora::Result<velora::SstpPacket> packet = reader.Next(source);
    if (!packet.ok() && !velora::IsSstpProtocolError(packet.error())) break;
  }
  return 0;
}
