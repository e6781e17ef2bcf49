// Error sentinels shared by the tunnel's transport, reader and client.
//
// Compared by identity (Error::Is), never by text.
#pragma once

#include "internal/runtime/error.h"

namespace velora {

// The stream ended between packets or lines.
inline const Error kErrEOF = Error::New("EOF");
// The stream ended in the middle of something that had begun.
inline const Error kErrUnexpectedEOF = Error::New("unexpected EOF");
// Every failure of a socket or of TLS on it carries this cause.
inline const Error kErrNetwork = Error::New("network error");
// Reads and writes on a connection that was closed locally.
inline const Error kErrClosedConn = Error::New("use of closed network connection");
// A read or write deadline passed.
inline const Error kErrIOTimeout = Error::New("i/o timeout");
inline const Error kErrShortWrite = Error::New("short write");

// What a failed socket call reported, by its system error code (errno, or a WSA code on
// Windows), so that callers classify failures without reading texts in any language.
// A transport error carries one of these as a cause (SocketErrorCause).
inline const Error kErrConnReset = Error::New("connection reset by peer");
inline const Error kErrConnRefused = Error::New("connection refused");
inline const Error kErrNetUnreachable = Error::New("network is unreachable");
inline const Error kErrHostUnreachable = Error::New("no route to host");
inline const Error kErrBrokenPipe = Error::New("broken pipe");
// A failure the system calls passing (out of buffers, interrupted, try again).
inline const Error kErrTemporaryNetwork = Error::New("temporary network error");

// The sentinel above that `code` (errno on Linux, a WSA code on Windows) stands for;
// success for any other code.
Error SocketErrorCause(int code);

// The caller's connection was detached, replaced or cancelled, or a local shutdown is
// under way.
inline const Error kErrConnClosing = Error::New("connection is closing");
// There is no connection and none is closing.
inline const Error kErrConnNotEstablished = Error::New("connection is not established");

// The reader met bytes that break the SSTP framing. Carried as a cause, so the kind is
// recognised whatever language the text is in.
inline const Error kErrSstpProtocol = Error::New("SSTP protocol error");

// An error that counts as a network error: `text` with kErrNetwork (and `cause` when
// given) as causes.
inline Error NetworkErrorWith(std::string text, Error cause, Error code = Error()) {
  std::vector<Error> causes{kErrNetwork};
  if (cause) causes.push_back(std::move(cause));
  if (code) causes.push_back(std::move(code));
  return Error::WithCauses(std::move(text), std::move(causes));
}
inline Error NetworkError(std::string text, Error cause = Error()) {
  return NetworkErrorWith(std::move(text), std::move(cause));
}
// The same with the sentinel of a system error code as a further cause when it has one.
inline Error NetworkErrorWithCode(std::string text, int code, Error cause = Error()) {
  return NetworkErrorWith(std::move(text), std::move(cause), SocketErrorCause(code));
}

// An error that only says the connection was closed (by us or by a reset peer).
bool IsExpectedConnCloseError(const Error& err);

}  // namespace velora
