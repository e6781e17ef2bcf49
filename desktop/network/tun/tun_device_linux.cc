// The Linux packet device: one /dev/net/tun queue in IFF_TUN | IFF_NO_PI mode, so every
// read and write system call is exactly one IP packet. An eventfd lets Close wake a
// blocked Read.
#include <fcntl.h>
#include <net/if.h>
// After net/if.h: linux/if.h would clash with it.
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "desktop/network/tun/packet_device.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

class LinuxTunDevice : public TunPacketDevice {
 public:
  LinuxTunDevice(int fd, int wake_fd, std::string name) : fd_(fd), wake_fd_(wake_fd), name_(std::move(name)) {}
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
    std::unique_lock<std::shared_mutex> io(io_mu_);
    ::close(fd_);
    ::close(wake_fd_);
    return Error();
  }

  Result<std::string> Name() override { return name_; }

  // Takes every packet already queued (without waiting) until the buffers are full, and
  // waits only when none is: a busy relay reads a whole burst per wake-up and never polls.
  Result<int> Read(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset) override {
    const size_t slots = std::min(buffers.size(), sizes.size());
    if (slots == 0) return 0;
    // Held across the poll: Close wakes the poll before it waits for this lock, so the
    // descriptors stay open (and are never reused) while a Read uses them.
    std::shared_lock<std::shared_mutex> io(io_mu_);
    for (;;) {
      if (closed_) return Error::New("tun device is closed");
      size_t count = 0;
      while (count < slots) {
        std::span<uint8_t> buf = buffers[count].subspan(static_cast<size_t>(offset));
        ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || count > 0) break;
          return Errorf("read tun device: %s", std::strerror(errno));
        }
        if (n == 0) break;
        sizes[count++] = static_cast<int>(n);
      }
      if (count > 0) return static_cast<int>(count);
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno != EINTR) return Errorf("poll tun device: %s", std::strerror(errno));
      if (closed_ || (r > 0 && (fds[1].revents & POLLIN))) return Error::New("tun device is closed");
    }
  }

  Result<int> Write(std::span<const std::span<const uint8_t>> buffers, int offset) override {
    std::shared_lock<std::shared_mutex> io(io_mu_);
    if (closed_) return Error::New("tun device is closed");
    int written = 0;
    for (const auto& b : buffers) {
      std::span<const uint8_t> pkt = b.subspan(static_cast<size_t>(offset));
      ssize_t n;
      do {
        n = ::write(fd_, pkt.data(), pkt.size());
      } while (n < 0 && (errno == EINTR || errno == EAGAIN));
      if (n < 0) {
        if (written > 0) break;  // the packets before it are out; the caller sees the count
        return Errorf("write tun device: %s", std::strerror(errno));
      }
      if (static_cast<size_t>(n) != pkt.size()) break;
      ++written;
    }
    return written;
  }

  uint64_t Luid() override { return if_nametoindex(name_.c_str()); }

 private:
  int fd_;
  int wake_fd_;
  std::string name_;
  std::atomic<bool> closed_{false};
  std::mutex close_mu_;
  std::shared_mutex io_mu_;
};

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
    int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Errorf("open /dev/net/tun: %s", std::strerror(errno));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
      int err = errno;
      ::close(fd);
      return Errorf("attach tun device %s: %s", name, std::strerror(err));
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      int err = errno;
      ::close(fd);
      return Errorf("eventfd: %s", std::strerror(err));
    }
    auto device = std::make_unique<LinuxTunDevice>(fd, wake, std::string(ifr.ifr_name));
    if (Error e = SetMtu(ifr.ifr_name, mtu); !e.ok()) {
      device->Close();
      return e;
    }
    return std::unique_ptr<TunPacketDevice>(std::move(device));
  };
}

}  // namespace velora
