// Feeds arbitrary bytes, as a stream that arrives in pieces, to the LAN-pair UDP frame
// reader with a small and a full-size buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "internal/lanpair/conn.h"
#include "internal/netio/io_errors.h"

namespace {

// Borrows the fuzzer's bytes without copying, so it must not outlive the call that supplied them.
class BytesStream : public velora::lanpair::PairConn {
 public:
  BytesStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  velora::Result<size_t> Read(std::span<uint8_t> out) override {
    if (aborted_) return velora::kErrClosedConn;
    if (pos_ == size_) return velora::kErrEOF;
    // The next byte's low five bits set the piece size, 1 to 32, so a run can be repeated from its
    // input alone: 0x45 allows 6 bytes.
    const size_t n = std::min({out.size(), size_ - pos_, size_t{1} + (data_[pos_] & 31)});
    std::copy(data_ + pos_, data_ + pos_ + n, out.begin());
    pos_ += n;
    return n;
  }
  velora::Error Write(std::span<const uint8_t>) override { return {}; }
  velora::Error CloseWrite() override { return {}; }
  void Abort() override { aborted_ = true; }
  void SetDeadline(velora::Clock::time_point) override {}

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bool aborted_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto stream = std::make_shared<BytesStream>(data, size);
  velora::lanpair::DatagramConn conn(stream);
  // Static, so the large buffer is allocated once and not for each input.
  static std::vector<uint8_t> big(velora::lanpair::kMaxDatagram + 1);
  std::vector<uint8_t> small(64);
  // Ends for every input: a read that lets the loop go on has consumed at least the two length
  // bytes.
  for (int i = 0;; ++i) {
    velora::Result<size_t> n = conn.Read(i % 2 ? std::span<uint8_t>(big) : std::span<uint8_t>(small));
    // A short buffer leaves the stream at the next frame, so reading continues.
    if (!n.ok() && !n.error().Is(velora::lanpair::kErrShortBuffer)) break;
  }
  return 0;
}
