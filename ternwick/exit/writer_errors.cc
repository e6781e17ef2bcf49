/*
 * Reduces an error and its causes to at most four numbered nodes for the writer's failure record.
 * One function classes a single error, mostly by comparing it with known sentinels. Another walks
 * the tree breadth first, calls the first for each error, and adds the links between nodes. The
 * three predicates differ from the classing in that they search everything an error wraps, so a
 * wrapper can satisfy isClosed and still be classed as something else.
 */
#include "ternwick/exit/writer_errors.h"

#include <cerrno>
#include <deque>
#include <vector>

#include "internal/netio/io_errors.h"
#include "internal/runtime/context.h"
#include "ternwick/internal/sstp/stream.h"
#include "ternwick/packetgateway/native_conn.h"

namespace velora::ternwick::exit {

using packetgateway::WriterErrorNode;
using packetgateway::WriterFailureDiagnostics;

namespace {

// The system codes whose sentinel a transport error may carry: POSIX numbers and the
// Windows socket numbers (SocketErrorCause knows only its own platform's).
constexpr int kSystemCodes[] = {ECONNRESET, ECONNREFUSED, ENETUNREACH, EHOSTUNREACH, EPIPE, EAGAIN, EINTR, ENOBUFS,
                                10054, 10061, 10051, 10065, 10035, 10004, 10055};

// Gives the first code in the table whose sentinel equals the error, or 0 when none does. The
// empty test skips codes this platform does not know.
int systemCodeOf(const Error& err) {
  for (int code : kSystemCodes) {
    if (Error cause = SocketErrorCause(code); cause && cause == err) return code;
  }
  return 0;
}

bool isSystemSentinel(const Error& err) {
  return err == kErrConnReset || err == kErrConnRefused || err == kErrNetUnreachable || err == kErrHostUnreachable ||
         err == kErrBrokenPipe || err == kErrTemporaryNetwork;
}

// Looks at direct causes only; Is() would also find a match deeper down and class an outer wrapper
// by an error that has a node of its own.
bool hasOwnCause(const Error& err, bool (*test)(const Error&)) {
  for (const Error& c : err.causes()) {
    if (test(c)) return true;
  }
  return false;
}

bool isNetworkMarker(const Error& err) { return err == kErrNetwork; }

// The causes that are nodes of the tree: a network operation error's marker is not.
std::vector<Error> childrenOf(const Error& err) {
  std::vector<Error> out;
  for (const Error& c : err.causes()) {
    if (!isNetworkMarker(c)) out.push_back(c);
  }
  return out;
}

}  // namespace

bool isDeadline(const Error& err) {
  return err.Is(kErrDeadlineExceeded) || err.Is(kErrIOTimeout) || err.Is(packetgateway::kErrDeadline);
}

bool isClosed(const Error& err) { return err.Is(kErrClosedConn) || err.Is(kErrConnClosing); }

bool isShortWrite(const Error& err) { return err.Is(kErrShortWrite) || err.Is(sstp::kErrShortWrite); }

// The order of the tests decides the class. An error with both the network marker and a system
// sentinel among its causes is a NetOp, because that test comes before the Syscall one.
WriterErrorNode writerErrorNode(const Error& err) {
  WriterErrorNode n;
  if (err == kErrCanceled) {
    n.Class = kWriterErrorCanceled;
  } else if (err == kErrDeadlineExceeded || err == kErrIOTimeout || err == packetgateway::kErrDeadline) {
    n.Class = kWriterErrorDeadline;
  } else if (err == kErrClosedConn || err == kErrConnClosing) {
    n.Class = kWriterErrorClosed;
  } else if (err == kErrEOF || err == packetgateway::kErrEndOfStream) {
    n.Class = kWriterErrorEOF;
  } else if (err == kErrUnexpectedEOF) {
    n.Class = kWriterErrorUnexpectedEOF;
  } else if (err == kErrShortWrite || err == sstp::kErrShortWrite) {
    n.Class = kWriterErrorShortWrite;
  } else if (isSystemSentinel(err)) {
    n.Class = kWriterErrorErrno;
    n.Errno = uint64_t(systemCodeOf(err));
  } else if (hasOwnCause(err, isNetworkMarker)) {
    n.Class = kWriterErrorNetOp;
  } else if (hasOwnCause(err, isSystemSentinel)) {
    n.Class = kWriterErrorSyscall;
  } else if (err == kErrNetwork) {
    n.Class = kWriterErrorNetwork;
  } else {
    n.Class = kWriterErrorOther;
  }
  const bool network = n.Class == kWriterErrorNetOp || n.Class == kWriterErrorNetwork || n.Class == kWriterErrorDeadline;
  // The search here includes wrapped errors: a NetOp around kErrIOTimeout is a timeout, while an
  // error of class Other around the same cause is not.
  n.Timeout = network && isDeadline(err);
  return n;
}

void classifyWriterError(const Error& err, WriterFailureDiagnostics& out) {
  struct pending {
    Error err;
    uint32_t parent;
  };
  out.ErrorNodes = 0;
  out.ErrorChainTruncated = false;
  WriterErrorNode* slots[kWriterErrorNodes] = {&out.Error0, &out.Error1, &out.Error2, &out.Error3};
  // Cleared before the null check, so no error gives zero nodes and four empty slots, not
  // leftovers of an earlier call.
  for (WriterErrorNode* s : slots) *s = {};
  if (!err) return;
  std::deque<pending> queue{{err, 0}};
  while (out.ErrorNodes < kWriterErrorNodes && !queue.empty()) {
    const pending entry = queue.front();
    queue.pop_front();
    WriterErrorNode node = writerErrorNode(entry.err);
    node.Parent = entry.parent;
    // Positions count from 1, which leaves parent 0 to mean the root.
    const uint32_t position = out.ErrorNodes + 1;
    const std::vector<Error> children = childrenOf(entry.err);
    if (children.size() > 1) {
      node.Multiple = true;
      // With five children, the first four are offered to the queue and the fifth is lost, hence
      // the flag.
      if (children.size() > kWriterErrorNodes) out.ErrorChainTruncated = true;
      for (size_t i = 0; i < children.size() && i < kWriterErrorNodes; ++i) {
        node.HasChildren = true;
        // The queue never holds more than four entries, as no more could get a slot. HasChildren
        // is set even for a child dropped here.
        if (queue.size() >= kWriterErrorNodes) {
          out.ErrorChainTruncated = true;
          continue;
        }
        queue.push_back({children[i], position});
      }
    } else if (children.size() == 1) {
      node.HasChildren = true;
      if (queue.size() >= kWriterErrorNodes) {
        out.ErrorChainTruncated = true;
      } else {
        queue.push_back({children[0], position});
      }
    }
    *slots[out.ErrorNodes] = node;
    out.ErrorNodes++;
  }
  // Whatever still waits found no slot. If the root has children A and B, with C under A and D
  // under B, the slots hold root, A, B and C with parents 0, 1, 1 and 2; D remains queued and sets
  // the flag.
  if (!queue.empty()) out.ErrorChainTruncated = true;
}

}  // namespace velora::ternwick::exit
