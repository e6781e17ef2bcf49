/*
 * Runs request and dump conversations with the kernel over one rtnetlink socket. Request and Dump
 * both go through Converse, which sends one message and loops over the replies until an error,
 * acknowledgement or end-of-dump message arrives. Failures that leave the reply stream in doubt go
 * through Discard, which rebinds the socket and still returns the original error. DumpLinkNames is
 * built on Dump and shows how a caller clears partial results between attempts.
 */
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>

#include "desktop/network/netlink/rtnetlink_socket.h"
#include "desktop/network/netlink/netlink_attrs.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// Large enough for any single dump part the kernel sends (it sizes them to 32
// KiB at most).
constexpr size_t kReceiveBuffer = 1 << 16;

// The text is for people and the payload keeps the number, which RtnetlinkErrorCode reads back.
Error ErrnoError(int code) { return Error::WithPayload(std::strerror(code), RtnetlinkErrno{code}); }

}  // namespace

int RtnetlinkErrorCode(const Error &err) {
  const RtnetlinkErrno *e = err.As<RtnetlinkErrno>();
  return e ? e->code : 0;
}

Result<std::unique_ptr<RtnetlinkSocket>> RtnetlinkSocket::Open() {
  // The constructor is private, so make_unique could not call it.
  std::unique_ptr<RtnetlinkSocket> s(new RtnetlinkSocket);
  s->buf_.resize(kReceiveBuffer);
  if (Error err = s->Bind()) return Errorf("open rtnetlink socket: %w", err);
  return s;
}

RtnetlinkSocket::~RtnetlinkSocket() {
  if (nl_) mnl_socket_close(nl_);
}

Error RtnetlinkSocket::Bind() {
  nl_ = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl_ == nullptr) return ErrnoError(errno);
  if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
    // Closing the socket may change errno, so it is saved first.
    const int code = errno;
    mnl_socket_close(nl_);
    nl_ = nullptr;
    return ErrnoError(code);
  }
  portid_ = mnl_socket_get_portid(nl_);
  return {};
}

// Returns an error even when the reopening works, because the conversation in progress is lost. If
// reopening fails, nl_ stays null and the next Converse tries Bind again.
Error RtnetlinkSocket::Discard(Error why) {
  if (nl_) mnl_socket_close(nl_);
  nl_ = nullptr;
  if (Error err = Bind()) return Error::Join({why, Errorf("reopen rtnetlink socket: %w", err)});
  return why;
}

Error RtnetlinkSocket::Request(uint16_t type, uint16_t flags, const Fill &fill, const Each &each) {
  bool interrupted = false;
  // The acknowledgement flag makes the kernel answer a successful request too; without it the
  // receive loop could wait for an ending that never comes.
  return Converse(type, static_cast<uint16_t>(NLM_F_ACK | flags), fill, each, &interrupted);
}

Error RtnetlinkSocket::Dump(uint16_t type, const Fill &fill, const std::function<void()> &restart, const Each &each) {
  for (int attempt = 0; attempt < kMaxDumpAttempts; ++attempt) {
    // Each new attempt delivers the whole table again, so what the last one collected has to go
    // first.
    if (attempt > 0 && restart) restart();
    bool interrupted = false;
    Error err = Converse(type, NLM_F_DUMP, fill, each, &interrupted);
    // A handler's error may come from an inconsistent view; only a whole dump
    // decides.
    if (!interrupted) return err;
    ++interrupted_dumps_;
  }
  return kErrDumpInterrupted;
}

Error RtnetlinkSocket::Converse(uint16_t type, uint16_t flags, const Fill &fill, const Each &each, bool *interrupted) {
  if (nl_ == nullptr) {
    if (Error err = Bind()) return Errorf("reopen rtnetlink socket: %w", err);
  }
  std::vector<char> out(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr *req = mnl_nlmsg_put_header(out.data());
  req->nlmsg_type = type;
  req->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  req->nlmsg_seq = ++seq_;
  if (fill) fill(req);
  // Read back after fill has run, so replies are matched against the number actually sent.
  const uint32_t seq = req->nlmsg_seq;
  if (mnl_socket_sendto(nl_, req, req->nlmsg_len) < 0) return ErrnoError(errno);

  Error kernelErr, handlerErr;
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl_, buf_.data(), buf_.size());
    if (n < 0) return Discard(ErrnoError(errno));
    int left = static_cast<int>(n);
    bool done = false;
    for (auto *msg = reinterpret_cast<const nlmsghdr *>(buf_.data()); mnl_nlmsg_ok(msg, left);
         msg = mnl_nlmsg_next(msg, &left)) {
      // Sockets are never shared and every reply is read to its end, so
      // anything else here means the conversation is lost.
      if (msg->nlmsg_seq != seq || (msg->nlmsg_pid != 0 && msg->nlmsg_pid != portid_)) {
        return Discard(ErrnoError(EPROTO));
      }
      // The flag may sit on any part of the dump, so once seen it stays set for the whole
      // conversation.
      if (msg->nlmsg_flags & NLM_F_DUMP_INTR) *interrupted = true;
      if (msg->nlmsg_type == NLMSG_NOOP) continue;
      if (msg->nlmsg_type == NLMSG_OVERRUN) return Discard(ErrnoError(ENOBUFS));
      if (msg->nlmsg_type == NLMSG_ERROR || msg->nlmsg_type == NLMSG_DONE) {
        // Both carry an errno (negative) first; the acknowledgement carries 0.
        int code = 0;
        if (msg->nlmsg_type == NLMSG_ERROR) {
          if (mnl_nlmsg_get_payload_len(msg) < sizeof(nlmsgerr)) return Discard(ErrnoError(EBADMSG));
          // The kernel sends errors negated: -17 becomes 17, which is EEXIST on Linux, while an
          // acknowledgement gives 0 and sets no error.
          code = -static_cast<const nlmsgerr *>(mnl_nlmsg_get_payload(msg))->error;
        } else if (mnl_nlmsg_get_payload_len(msg) >= sizeof(int)) {
          std::memcpy(&code, mnl_nlmsg_get_payload(msg), sizeof code);
          code = -code;
        }
        if (code > 0) kernelErr = ErrnoError(code);
        done = true;
        break;
      }
      // Only the first handler error is kept. Later messages are still read but no longer handed
      // over.
      if (each && !handlerErr) handlerErr = each(msg);
    }
    // Bytes left over without an ending message mean a message was cut short. After an ending
    // message the inner loop breaks early, so a remainder is expected there.
    if (left != 0 && !done) return Discard(ErrnoError(EBADMSG));
    // The kernel's own error wins over one from the handler. When neither is set, the empty
    // handlerErr means success.
    if (done) return kernelErr ? kernelErr : handlerErr;
  }
}

Result<std::unordered_map<int, std::string>> DumpLinkNames(RtnetlinkSocket &socket) {
  std::unordered_map<int, std::string> names;
  Error err = socket.Dump(
      RTM_GETLINK,
      [](nlmsghdr *nlh) {
        auto *ifm = static_cast<ifinfomsg *>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
        ifm->ifi_family = AF_UNSPEC;
      },
      [&] { names.clear(); },
      [&](const nlmsghdr *msg) -> Error {
        if (msg->nlmsg_type != RTM_NEWLINK) return {};
        const auto *ifm = static_cast<const ifinfomsg *>(mnl_nlmsg_get_payload(msg));
        ForEachAttr(msg, sizeof(ifinfomsg), [&](const nlattr *attr) {
          // The name is checked to be NUL-terminated before it is read as a C string; a link
          // without a valid name gets no entry.
          if (mnl_attr_get_type(attr) == IFLA_IFNAME && mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) >= 0) {
            names[ifm->ifi_index] = mnl_attr_get_str(attr);
          }
        });
        return {};
      });
  if (err) return err;
  return names;
}

}  // namespace velora
