// The classification of a session writer's failure for local diagnostics: the first four
// errors of the failure's tree of causes, breadth first, each with its class, its parent
// and whether it stands for a timeout.
//
// How this code base forms the errors the classes recognise: a network operation error
// is one made by NetworkError (the kErrNetwork marker among its own causes, which is not
// a node of the tree); a bare system error is one of the sentinels that SocketErrorCause
// gives for a system code; a system-call error has such a sentinel among its own causes
// without the network marker; the network marker alone is "another network error".
#pragma once

#include <cstdint>

#include "internal/runtime/error.h"
#include "ternwick/packetgateway/local_diagnostics.h"

namespace velora::ternwick::exit {

enum WriterErrorClass : uint32_t {
  kWriterErrorOther = 1,
  kWriterErrorNetOp = 2,
  kWriterErrorSyscall = 3,
  kWriterErrorErrno = 4,
  kWriterErrorCanceled = 5,
  kWriterErrorDeadline = 6,
  kWriterErrorClosed = 7,
  kWriterErrorEOF = 8,
  kWriterErrorUnexpectedEOF = 9,
  kWriterErrorShortWrite = 10,
  kWriterErrorNetwork = 11,
};

inline constexpr uint32_t kWriterErrorNodes = 4;

// The node of one error (its class, errno and timeout; the tree fields are left 0).
packetgateway::WriterErrorNode writerErrorNode(const Error& err);
// Fills ErrorNodes, Error0 … Error3 and ErrorChainTruncated from `err`.
void classifyWriterError(const Error& err, packetgateway::WriterFailureDiagnostics& out);

// The error is, or wraps, a deadline of a token or of an I/O call.
bool isDeadline(const Error& err);
// The error is, or wraps, a closed connection, file or pipe.
bool isClosed(const Error& err);
// The error is, or wraps, a short write (the transport's or the SSTP stream's).
bool isShortWrite(const Error& err);

}  // namespace velora::ternwick::exit
