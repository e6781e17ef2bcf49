#include "ternwick/netstack/tun_device_test_util.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/runtime/big_endian.h"
#include "internal/runtime/format.h"
#include "ternwick/netstack/checksum.h"

namespace velora::netstack::testing {

Result<std::unique_ptr<TunDevice>> TunDevice::Create(const testsupport::NetNs& ns, const std::string& addr4,
                                                     const std::string& addr6, int mtu, bool offload) {
  int fd = -1;
  std::string open_error;
  Error err = ns.RunInside([&] {
    fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      open_error = std::strerror(errno);
      return;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (offload ? IFF_VNET_HDR : 0);
    std::strncpy(ifr.ifr_name, "tun0", IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0 ||
        (offload && ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0)) {
      open_error = std::strerror(errno);
      close(fd);
      fd = -1;
    }
  });
  if (err) return err;
  if (fd < 0) return Errorf("open tun: %s", open_error);
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::unique_ptr<TunDevice> dev(new TunDevice(fd, offload));
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "set", "tun0", "mtu", std::to_string(mtu), "txqueuelen", "10000", "up"},
      {"ip", "addr", "add", addr4 + "/24", "dev", "tun0"},
      {"ip", "-6", "addr", "add", addr6 + "/64", "dev", "tun0", "nodad"},
      {"ip", "route", "add", "default", "dev", "tun0"},
      {"ip", "-6", "route", "add", "default", "dev", "tun0"},
  };
  for (const auto& step : steps) {
    if (Error e = ns.Exec(step)) return e;
  }
  return dev;
}

TunDevice::~TunDevice() { close(fd_); }

ssize_t TunDevice::ReadFrame(const Ctx& ctx, std::vector<uint8_t>& frame) {
  while (!ctx->Done()) {
    ssize_t n = read(fd_, frame.data(), frame.size());
    if (n > 0) return n;
    if (n < 0 && errno != EAGAIN && errno != EINTR) return -1;
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, 20);  // short poll so that the context is re-checked
  }
  return 0;
}

std::vector<uint8_t> TunDevice::Read(const Ctx& ctx) {
  std::vector<std::vector<uint8_t>> out;
  while (out.empty()) {
    if (!ReadPackets(ctx, out)) return {};
  }
  return std::move(out.front());
}

namespace {

// The virtio-net header in front of every frame with IFF_VNET_HDR (its linux header is
// not valid C++), in host byte order.
struct VnetHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len, gso_size, csum_start, csum_offset;
};
static_assert(sizeof(VnetHeader) == 10);
constexpr uint8_t kNeedsChecksum = 1;
constexpr uint8_t kGsoTCPv4 = 1, kGsoTCPv6 = 4, kGsoECN = 0x80;


// The TCP or UDP checksum of a packet whose checksum field holds only the pseudo-header
// sum (what the kernel leaves to a device that offloads checksums).
void CompleteChecksum(std::vector<uint8_t>& pkt, size_t start, size_t offset) {
  if (start + offset + 2 > pkt.size()) return;
  WriteBE16(&pkt[start + offset], ChecksumFinish(ChecksumAdd(0, {pkt.data() + start, pkt.size() - start})));
}

// Cuts a large TCP segment into segments of `mss` payload bytes with their own IP
// lengths, identifications, sequence numbers, flags and checksums.
// An empty buffer for `need` bytes: a spare one when there is one. New buffers get room
// for a whole packet of the usual MTUs, so every spare fits every later packet.
std::vector<uint8_t> NewBuffer(std::vector<std::vector<uint8_t>>* spares, size_t need) {
  std::vector<uint8_t> p;
  if (spares && !spares->empty()) {
    p = std::move(spares->back());
    spares->pop_back();
    p.clear();
  }
  if (p.capacity() < need) p.reserve(std::max<size_t>(need, 1536));
  return p;
}

void CutSegment(const uint8_t* pkt, size_t n, size_t mss, std::vector<std::vector<uint8_t>>& out,
                std::vector<std::vector<uint8_t>>* spares) {
  const bool v4 = (pkt[0] >> 4) == 4;
  const size_t ip_len = v4 ? size_t(pkt[0] & 15) * 4 : 40;
  if (n < ip_len + 20 || mss == 0) return;
  const size_t tcp_len = size_t(pkt[ip_len + 12] >> 4) * 4;
  const size_t hdr = ip_len + tcp_len;
  if (n < hdr) return;
  const size_t payload = n - hdr;
  const uint32_t seq = (uint32_t{pkt[ip_len + 4]} << 24) | (uint32_t{pkt[ip_len + 5]} << 16) |
                       (uint32_t{pkt[ip_len + 6]} << 8) | pkt[ip_len + 7];
  const uint8_t flags = pkt[ip_len + 13];
  for (size_t off = 0, i = 0; off < payload || (payload == 0 && i == 0); off += mss, ++i) {
    const size_t len = std::min(mss, payload - off);
    std::vector<uint8_t> p = NewBuffer(spares, hdr + len);  // filled by copies, not zeroed first
    p.insert(p.end(), pkt, pkt + hdr);
    p.insert(p.end(), pkt + hdr + off, pkt + hdr + off + len);
    uint8_t* t = p.data() + ip_len;
    const uint32_t s = seq + uint32_t(off);
    t[4] = uint8_t(s >> 24), t[5] = uint8_t(s >> 16), t[6] = uint8_t(s >> 8), t[7] = uint8_t(s);
    uint8_t f = flags;
    if (off + len < payload) f &= uint8_t(~0x09);  // FIN and PSH only on the last
    if (off > 0) f &= uint8_t(~0x80);             // CWR only on the first
    t[13] = f;
    if (v4) {
      WriteBE16(&p[2], uint16_t(p.size()));
      WriteBE16(&p[4], uint16_t(ReadBE16(&pkt[4]) + i));
      WriteBE16(&p[10], 0);
      WriteBE16(&p[10], ChecksumFinish(ChecksumAdd(0, {p.data(), ip_len})));
    } else {
      WriteBE16(&p[4], uint16_t(p.size() - 40));
    }
    WriteBE16(t + 16, 0);
    uint32_t sum = ChecksumAdd(0, {p.data() + (v4 ? 12 : 8), v4 ? size_t(8) : size_t(32)});
    const uint8_t tail[4] = {0, 6, uint8_t((p.size() - ip_len) >> 8), uint8_t(p.size() - ip_len)};
    sum = ChecksumAdd(sum, tail);
    WriteBE16(t + 16, ChecksumFinish(ChecksumAdd(sum, {t, p.size() - ip_len})));
    out.push_back(std::move(p));
  }
}

}  // namespace

bool TunDevice::ReadPackets(const Ctx& ctx, std::vector<std::vector<uint8_t>>& out,
                            std::vector<std::vector<uint8_t>>* spares) {
  thread_local std::vector<uint8_t> frame(sizeof(VnetHeader) + 65536);  // not zeroed per read
  const ssize_t n = ReadFrame(ctx, frame);
  if (n <= 0) return false;
  if (!offload_) {
    out.emplace_back(frame.begin(), frame.begin() + n);
    return true;
  }
  if (size_t(n) < sizeof(VnetHeader)) return true;
  VnetHeader h;
  std::memcpy(&h, frame.data(), sizeof h);
  const uint8_t* pkt = frame.data() + sizeof h;
  const size_t len = size_t(n) - sizeof h;
  const uint8_t gso = h.gso_type & uint8_t(~kGsoECN);
  if ((gso == kGsoTCPv4 || gso == kGsoTCPv6) && len > 0) {
    CutSegment(pkt, len, h.gso_size, out, spares);
    return true;
  }
  out.push_back(NewBuffer(spares, len));
  out.back().assign(pkt, pkt + len);
  if (h.flags & kNeedsChecksum) CompleteChecksum(out.back(), h.csum_start, h.csum_offset);
  return true;
}

bool TunDevice::Write(const std::vector<uint8_t>& packet) {
  VnetHeader h{};  // no offload asked of the kernel
  iovec iov[2] = {{&h, sizeof h}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
  const int parts = offload_ ? 2 : 1;
  for (;;) {
    ssize_t n = writev(fd_, offload_ ? iov : iov + 1, parts);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 20);
      continue;
    }
    return false;
  }
}

}  // namespace velora::netstack::testing
