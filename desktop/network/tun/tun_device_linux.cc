// The Linux packet device: one /dev/net/tun queue in IFF_TUN | IFF_NO_PI mode with the
// offload header (IFF_VNET_HDR) and TCP segmentation offload when the kernel allows: one
// read then brings up to 64 KiB of one TCP flow, which is cut into MTU-sized packets here,
// and consecutive segments of one flow written together go in as one large packet
// (tcp_offload.h). Without the offloads every system call is exactly one IP packet. An
// eventfd lets Close wake a blocked Read.
#include <fcntl.h>
#include <net/if.h>
// After net/if.h: linux/if.h would clash with it.
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include "internal/runtime/shared_mutex.h"

#include "desktop/network/tun/packet_device.h"
#include "desktop/network/tun/tcp_offload.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

class LinuxTunDevice : public TunPacketDevice {
 public:
  LinuxTunDevice(int fd, int wake_fd, std::string name, bool offload)
      : fd_(fd), wake_fd_(wake_fd), name_(std::move(name)), offload_(offload) {
    if (offload_) {
      // One byte more than the largest packet: a read that fills it was cut short.
      read_buffer_.resize(OffloadHeader::kSize + kMaxPacket + 1);
      join_buffer_.resize(kMaxPacket);
    }
  }
  ~LinuxTunDevice() override { Close(); }

  Error Close() override {
    std::lock_guard<std::mutex> lock(close_mu_);
    if (closed_.exchange(true)) return Error();
    uint64_t one = 1;
    // Ends a pending Read's poll (this never fails: nobody drains the counter).
    if (::write(wake_fd_, &one, sizeof one) < 0) {
    }
    // Waits for a read (whose poll the wake-up has ended) or a write in progress; later
    // ones see the flag and stop.
    std::unique_lock<SharedMutex> io(io_mu_);
    ::close(fd_);
    ::close(wake_fd_);
    return Error();
  }

  Result<std::string> Name() override { return name_; }

  Result<int> Read(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset) override {
    return read(buffers, sizes, offset, true);
  }
  Result<int> TryRead(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset) override {
    return read(buffers, sizes, offset, false);
  }

  Result<int> Write(std::span<const std::span<const uint8_t>> buffers, int offset) override {
    std::shared_lock<SharedMutex> io(io_mu_);
    if (closed_) return Error::New("tun device is closed");
    if (offload_) return writeJoined(buffers, offset);
    int written = 0;
    for (const auto& b : buffers) {
      std::span<const uint8_t> pkt = b.subspan(static_cast<size_t>(offset));
      Error err = writeOne({}, pkt);
      if (!err.ok()) {
        if (written > 0) break;  // the packets before it are out; the caller sees the count
        return err;
      }
      ++written;
    }
    return written;
  }

  uint64_t Luid() override { return if_nametoindex(name_.c_str()); }

 private:
  static constexpr size_t kMaxPacket = 65535;

  // Takes every packet already queued (without waiting) until the buffers are full, and
  // waits only when none is (and `wait`): a busy relay reads a whole burst per wake-up and
  // never polls.
  Result<int> read(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset, bool wait) {
    const size_t slots = std::min(buffers.size(), sizes.size());
    if (slots == 0) return 0;
    // Held across the poll: Close wakes the poll before it waits for this lock, so the
    // descriptors stay open (and are never reused) while a Read uses them.
    std::shared_lock<SharedMutex> io(io_mu_);
    std::lock_guard<std::mutex> reading(read_mu_);
    for (;;) {
      if (closed_) return Error::New("tun device is closed");
      size_t count = 0;
      while (count < slots) {
        std::span<uint8_t> buf = buffers[count].subspan(static_cast<size_t>(offset));
        if (offload_) {
          if (next_segment_ < pending_.Count()) {
            const size_t n = pending_.Segment(next_segment_++, buf);
            if (n > 0) sizes[count++] = static_cast<int>(n);  // one that does not fit is dropped
            continue;
          }
          buf = read_buffer_;
        }
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || count > 0) break;
          return Errorf("read tun device: %s", std::strerror(errno));
        }
        if (n == 0) break;
        if (!offload_) {
          sizes[count++] = static_cast<int>(n);
          continue;
        }
        next_segment_ = 0;
        const auto got = static_cast<size_t>(n);
        // A packet cut short or one the header does not describe is dropped (Count() is
        // then 0).
        if (got < OffloadHeader::kSize || got == read_buffer_.size()) {
          pending_ = OffloadedPacket();  // its bytes were just overwritten
          continue;
        }
        (void)pending_.Load(OffloadHeader::Parse(read_buffer_),
                            std::span<const uint8_t>(read_buffer_).subspan(OffloadHeader::kSize, got - OffloadHeader::kSize));
      }
      if (count > 0 || !wait) return static_cast<int>(count);
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno != EINTR) return Errorf("poll tun device: %s", std::strerror(errno));
      if (closed_ || (r > 0 && (fds[1].revents & POLLIN))) return Error::New("tun device is closed");
    }
  }

  // One system call for one packet, behind its offload header when the device has them.
  Error writeOne(const OffloadHeader& header, std::span<const uint8_t> packet) {
    uint8_t head[OffloadHeader::kSize];
    header.Put(head);
    iovec iov[2] = {{head, sizeof head}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
    const int first = offload_ ? 0 : 1;
    const size_t want = packet.size() + (offload_ ? sizeof head : 0);
    ssize_t n;
    do {
      n = ::writev(fd_, iov + first, 2 - first);
    } while (n < 0 && (errno == EINTR || errno == EAGAIN));
    if (n < 0) return Errorf("write tun device: %s", std::strerror(errno));
    if (static_cast<size_t>(n) != want) return Error::New("short write");
    return Error();
  }

  // Joins runs of segments of one TCP flow into one write each; everything else goes alone.
  Result<int> writeJoined(std::span<const std::span<const uint8_t>> buffers, int offset) {
    std::lock_guard<std::mutex> writing(write_mu_);
    TcpCoalescer join(join_buffer_);
    int written = 0;  // packets out (joined ones count when their write succeeds)
    auto flush = [&]() -> Error {
      if (join.empty()) return Error();
      const int segments = static_cast<int>(join.segments());
      OffloadHeader header;
      std::span<const uint8_t> packet = join.Take(&header);
      if (Error err = writeOne(header, packet); !err.ok()) return err;
      written += segments;
      return Error();
    };
    for (const auto& b : buffers) {
      std::span<const uint8_t> pkt = b.subspan(static_cast<size_t>(offset));
      Error err;
      if (!join.Add(pkt)) {
        err = flush();
        if (err.ok() && !join.Add(pkt)) {
          err = writeOne({}, pkt);
          if (err.ok()) ++written;
        }
      }
      if (!err.ok()) {
        if (written > 0) return written;
        return err;
      }
    }
    if (Error err = flush(); !err.ok() && written == 0) return err;
    return written;
  }

  int fd_;
  int wake_fd_;
  std::string name_;
  const bool offload_;
  std::atomic<bool> closed_{false};
  std::mutex close_mu_;
  SharedMutex io_mu_;
  // Reading side (offloads): the last large packet read and the next segment to hand out.
  std::mutex read_mu_;
  std::vector<uint8_t> read_buffer_;
  OffloadedPacket pending_;
  size_t next_segment_ = 0;
  // Writing side (offloads): the packet being joined.
  std::mutex write_mu_;
  std::vector<uint8_t> join_buffer_;
};

// Opens a queue of the device `name` with `flags`.
Result<int> AttachTun(const std::string& name, short flags, std::string* actual) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errorf("open /dev/net/tun: %s", std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = flags;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int err = errno;
    ::close(fd);
    return Errorf("attach tun device %s: %s", name, std::strerror(err));
  }
  *actual = ifr.ifr_name;
  return fd;
}

Error SetMtu(const std::string& name, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Errorf("socket: %s", std::strerror(errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  int r = ::ioctl(s, SIOCSIFMTU, &ifr);
  int err = errno;
  ::close(s);
  if (r != 0) return Errorf("set MTU %d on %s: %s", mtu, name, std::strerror(err));
  return Error();
}

}  // namespace

TunPacketDeviceCreator PlatformPacketDeviceCreator() {
  return [](const std::string& name, int mtu) -> Result<std::unique_ptr<TunPacketDevice>> {
    // The offloads when the kernel has them; a plain queue otherwise.
    std::string actual;
    bool offload = true;
    Result<int> fd = AttachTun(name, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, &actual);
    if (fd.ok() && ::ioctl(*fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0) {
      ::close(*fd);
      fd = Error::New("no offloads");
    }
    if (!fd.ok()) {
      offload = false;
      fd = AttachTun(name, IFF_TUN | IFF_NO_PI, &actual);
      if (!fd.ok()) return fd.error();
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      int err = errno;
      ::close(*fd);
      return Errorf("eventfd: %s", std::strerror(err));
    }
    auto device = std::make_unique<LinuxTunDevice>(*fd, wake, actual, offload);
    if (Error e = SetMtu(actual, mtu); !e.ok()) {
      device->Close();
      return e;
    }
    return std::unique_ptr<TunPacketDevice>(std::move(device));
  };
}

}  // namespace velora
