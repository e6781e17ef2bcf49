/*
 * Turns rtnetlink messages about links, addresses and routes into wake calls.
 * subscribeNetworkChanges() opens and binds the socket, then hands it to a notifier, whose reader
 * thread polls it until destruction. The messages are not parsed, because a wake makes the watch
 * read the whole network state again.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ternwick/exitcodes/public_codes.h"
#include "ternwick/physical/watch.h"

namespace velora::ternwick::physical {
namespace {

// A socket on the rtnetlink groups of links, addresses and routes, in the namespace of
// the thread that subscribes; its reader thread turns every message into a wake.
class rtnetlinkNotifier : public ChangeNotifier {
 public:
  rtnetlinkNotifier(int fd, std::function<void()> wake) : fd_(fd), wake_(std::move(wake)) {
    reader_ = std::thread([this] { loop(); });
  }
  ~rtnetlinkNotifier() override {
    // The thread is joined before the descriptor is closed, so it can't poll a closed or reused
    // number. It notices the flag within about 50 ms when idle.
    stop_ = true;
    reader_.join();
    ::close(fd_);
  }

 private:
  void loop() {
    char buf[16384];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      // Queued messages are drained first, so a burst causes one wake.
      bool any = false;
      while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) any = true;
      if (any) wake_();
    }
  }

  const int fd_;
  const std::function<void()> wake_;
  std::atomic<bool> stop_{false};
  std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<ChangeNotifier>> subscribeNetworkChanges(std::function<void()> wake) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return exitcodes::kPhysicalNetworkUnavailable;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return exitcodes::kPhysicalNetworkUnavailable;
  }
  return std::unique_ptr<ChangeNotifier>(new rtnetlinkNotifier(fd, std::move(wake)));
}

}  // namespace velora::ternwick::physical
