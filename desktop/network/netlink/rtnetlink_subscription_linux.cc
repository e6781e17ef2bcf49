/*
 * Sleeps in poll on a non-blocking rtnetlink socket and an eventfd together, then drains the
 * socket into one reused buffer whose bytes are never looked at. Only the number of reads goes
 * back to the caller. Wake adds to the eventfd counter, which holds the signal until a Wait reads
 * it, so a Wake sent before Wait starts is not lost.
 */
#include "desktop/network/netlink/rtnetlink_subscription.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/runtime/format.h"

namespace velora {

Result<std::unique_ptr<RtnetlinkSubscription>> RtnetlinkSubscription::Open(uint32_t groups) {
  // Each early return below destroys this object, and the destructor closes only what was opened,
  // told by nl_ being non-null and wake_fd_ being non-negative.
  std::unique_ptr<RtnetlinkSubscription> s(new RtnetlinkSubscription);
  s->buf_.resize(MNL_SOCKET_BUFFER_SIZE);
  s->nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (s->nl_ == nullptr) return Errorf("open rtnetlink subscription: %s", std::strerror(errno));
  if (mnl_socket_bind(s->nl_, groups, MNL_SOCKET_AUTOPID) < 0) {
    return Errorf("bind rtnetlink subscription: %s", std::strerror(errno));
  }
  s->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_fd_ < 0) return Errorf("eventfd: %s", std::strerror(errno));
  return s;
}

RtnetlinkSubscription::~RtnetlinkSubscription() {
  if (nl_) mnl_socket_close(nl_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void RtnetlinkSubscription::Wake() {
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof(one));
}

Result<size_t> RtnetlinkSubscription::Wait() {
  const int fd = mnl_socket_get_fd(nl_);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Errorf("poll rtnetlink subscription: %s", std::strerror(errno));
    }
    // The wake is looked at before the socket, so it wins over queued datagrams, which stay queued
    // for the next Wait. The read resets the counter to zero, so several Wakes collapse into one
    // return of 0.
    if (fds[1].revents != 0) {
      uint64_t count = 0;
      (void)!::read(wake_fd_, &count, sizeof(count));
      return size_t{0};
    }
    size_t read = 0;
    while (read < kMaxDatagramsPerWait) {
      const ssize_t n = ::recv(fd, buf_.data(), buf_.size(), 0);
      if (n >= 0 || errno == ENOBUFS) {
        ++read;
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return Errorf("receive rtnetlink notification: %s", std::strerror(errno));
    }
    // Nothing read means polling again, because 0 is the answer kept for a Wake.
    if (read > 0) return read;
  }
}

}  // namespace velora
