#include "ternwick/netstack/tun_device_test_util.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/runtime/format.h"

namespace velora::netstack::testing {

Result<std::unique_ptr<TunDevice>> TunDevice::Create(const testsupport::NetNs& ns, const std::string& addr4,
                                                     const std::string& addr6, int mtu) {
  int fd = -1;
  std::string open_error;
  Error err = ns.RunInside([&] {
    fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      open_error = std::strerror(errno);
      return;
    }
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "tun0", IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
      open_error = std::strerror(errno);
      close(fd);
      fd = -1;
    }
  });
  if (err) return err;
  if (fd < 0) return Errorf("open tun: %s", open_error);
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::unique_ptr<TunDevice> dev(new TunDevice(fd));
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "link", "set", "tun0", "mtu", std::to_string(mtu), "up"},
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

std::vector<uint8_t> TunDevice::Read(const Ctx& ctx) {
  thread_local std::vector<uint8_t> scratch(65536);  // not zeroed per packet
  while (!ctx->Done()) {
    ssize_t n = read(fd_, scratch.data(), scratch.size());
    if (n > 0) return std::vector<uint8_t>(scratch.begin(), scratch.begin() + n);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return {};
    pollfd p{fd_, POLLIN, 0};
    poll(&p, 1, 20);  // short poll so that the context is re-checked
  }
  return {};
}

bool TunDevice::Write(const std::vector<uint8_t>& packet) {
  for (;;) {
    ssize_t n = write(fd_, packet.data(), packet.size());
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
