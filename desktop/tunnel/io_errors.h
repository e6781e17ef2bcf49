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
inline Error NetworkError(std::string text, Error cause = Error()) {
  std::vector<Error> causes{kErrNetwork};
  if (cause) causes.push_back(cause);
  return Error::WithCauses(std::move(text), std::move(causes));
}

// An error that only says the connection was closed (by us or by a reset peer).
bool IsExpectedConnCloseError(const Error& err);

}  // namespace velora
