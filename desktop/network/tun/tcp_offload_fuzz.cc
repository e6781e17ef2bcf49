// Feeds arbitrary packets to the offload code: a header and a packet as the kernel would
// hand them over (cut into segments), and a run of packets as the server would send them
// (joined). A joined packet must cut back into exactly the segments that went in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "desktop/network/tun/tcp_offload.h"

namespace {

using velora::OffloadHeader;

void CutAll(const OffloadHeader& header, std::span<const uint8_t> packet, std::vector<std::vector<uint8_t>>* out) {
  velora::OffloadedPacket big;
  if (!big.Load(header, packet).ok()) return;
  std::vector<uint8_t> seg(65535);
  for (size_t i = 0; i < big.Count(); ++i) {
    const size_t n = big.Segment(i, seg);
    if (n == 0 || n > seg.size()) std::abort();
    if (out) out->emplace_back(seg.begin(), seg.begin() + static_cast<long>(n));
  }
}

// Equal but for the IPv4 identification and header checksum (a joined packet numbers its
// segments from the first one's identification) and the two forms of a zero checksum.
bool SameSegment(std::vector<uint8_t> a, std::vector<uint8_t> b) {
  if (a.size() != b.size()) return false;
  const size_t tcp_checksum = ((a[0] >> 4) == 6 ? 40 : 20) + 16;
  for (auto* p : {&a, &b}) {
    if ((*p)[tcp_checksum] == 0xFF && (*p)[tcp_checksum + 1] == 0xFF) (*p)[tcp_checksum] = (*p)[tcp_checksum + 1] = 0;
  }
  if ((a[0] >> 4) == 6) return a == b;
  return std::memcmp(a.data(), b.data(), 4) == 0 && std::memcmp(&a[6], &b[6], 4) == 0 &&
         std::memcmp(&a[12], &b[12], a.size() - 12) == 0;
}

void CheckJoined(const std::vector<std::vector<uint8_t>>& added, velora::TcpCoalescer& join) {
  OffloadHeader header;
  std::span<const uint8_t> joined = join.Take(&header);
  if (joined.size() > 65535) std::abort();
  if (added.size() == 1) {
    if (header.gso_type != OffloadHeader::kGsoNone || joined.size() != added[0].size() ||
        std::memcmp(joined.data(), added[0].data(), joined.size()) != 0) {
      std::abort();
    }
    return;
  }
  std::vector<std::vector<uint8_t>> cut;
  CutAll(header, joined, &cut);
  if (cut.size() != added.size()) std::abort();
  for (size_t i = 0; i < cut.size(); ++i) {
    if (!SameSegment(cut[i], added[i])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  data++, size--;
  if ((mode & 1) == 0) {
    if (size < OffloadHeader::kSize) return 0;
    const OffloadHeader header = OffloadHeader::Parse(std::span<const uint8_t>(data, OffloadHeader::kSize));
    CutAll(header, std::span<const uint8_t>(data + OffloadHeader::kSize, size - OffloadHeader::kSize), nullptr);
    return 0;
  }
  // Packets with a two-byte length in front of each.
  std::vector<uint8_t> buffer(65535);
  velora::TcpCoalescer join(buffer);
  std::vector<std::vector<uint8_t>> added;
  while (size >= 2) {
    const size_t n = std::min<size_t>(static_cast<size_t>((data[0] << 8) | data[1]), size - 2);
    std::vector<uint8_t> packet(data + 2, data + 2 + n);
    data += 2 + n, size -= 2 + n;
    if (join.Add(packet)) {
      added.push_back(packet);
      continue;
    }
    if (!added.empty()) CheckJoined(added, join);
    added.clear();
    if (join.Add(packet)) added.push_back(packet);
  }
  if (!added.empty()) CheckJoined(added, join);
  return 0;
}
