// One rtnetlink socket that always finishes its conversations.
//
// Every call reads the kernel's reply to its very end (the acknowledgement of a
// request, NLMSG_DONE of a dump), also when the reply carries an error or the
// caller's handler failed, so the next call on the same socket never meets the
// rest of an earlier reply. When a conversation breaks off in the middle
// (receive failure, malformed or foreign reply) the socket is replaced by a
// fresh one. A dump the kernel marks interrupted (its table changed while it
// was being read) is read to its end and then repeated.
//
// Linux only. Not thread-safe: one caller at a time (a pool leases whole
// sockets).
#pragma once

#include <libmnl/libmnl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/runtime/error.h"
#include "internal/runtime/result.h"

namespace velora {

// The errno carried by an rtnetlink failure (the kernel's error reply or the
// socket's).
struct RtnetlinkErrno {
  int code = 0;
};

// The errno of `err`, or 0 when it carries none.
int RtnetlinkErrorCode(const Error &err);

// Returned when a dump kept being interrupted on every attempt.
inline const Error kErrDumpInterrupted = Error::New("rtnetlink dump interrupted repeatedly");

class RtnetlinkSocket {
 public:
  // Fills the family header and attributes after the netlink header.
  using Fill = std::function<void(nlmsghdr *)>;
  // Sees one reply message; an error stops further calls for this conversation
  // and is returned once the reply has been read to its end.
  using Each = std::function<Error(const nlmsghdr *)>;

  static constexpr int kMaxDumpAttempts = 8;

  static Result<std::unique_ptr<RtnetlinkSocket>> Open();
  ~RtnetlinkSocket();
  RtnetlinkSocket(const RtnetlinkSocket &) = delete;
  RtnetlinkSocket &operator=(const RtnetlinkSocket &) = delete;

  // Sends `type` with NLM_F_REQUEST | NLM_F_ACK | `flags` and reads to the
  // acknowledgement.
  Error Request(uint16_t type, uint16_t flags, const Fill &fill, const Each &each = nullptr);

  // Dumps `type`, reading to NLMSG_DONE. When the kernel marks the dump
  // interrupted, `restart` is called (drop what `each` collected) and the dump
  // runs again, up to kMaxDumpAttempts times; then kErrDumpInterrupted.
  Error Dump(uint16_t type, const Fill &fill, const std::function<void()> &restart, const Each &each);

  // How many dumps were repeated because the kernel marked them interrupted.
  uint64_t interrupted_dumps() const { return interrupted_dumps_; }

 private:
  RtnetlinkSocket() = default;
  Error Bind();
  // One request and its whole reply. `interrupted` reports NLM_F_DUMP_INTR.
  Error Converse(uint16_t type, uint16_t flags, const Fill &fill, const Each &each, bool *interrupted);
  // Closes the socket and opens a fresh one; the error says why the old one was
  // dropped.
  Error Discard(Error why);

  mnl_socket *nl_ = nullptr;
  uint32_t portid_ = 0;
  uint32_t seq_ = 0;
  uint64_t interrupted_dumps_ = 0;
  std::vector<char> buf_;
};

// Every interface's name by index, from one link dump.
Result<std::unordered_map<int, std::string>> DumpLinkNames(RtnetlinkSocket &socket);

}  // namespace velora
