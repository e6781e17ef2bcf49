// Errors of the user-space stack, compared by identity with Error::Is.
#pragma once

#include "internal/runtime/error.h"

namespace velora::netstack {

// inline gives the whole program one object per error; a static constant would run New separately
// in each source file and break comparison by identity.
inline const Error kErrConnectionReset = Error::New("connection reset by peer");
// The forwarder also returns this when a request is already completed or has already had its
// endpoint created.
inline const Error kErrConnectionAborted = Error::New("connection aborted");
inline const Error kErrConnectionRefused = Error::New("connection refused");
inline const Error kErrTimeout = Error::New("i/o timeout");
inline const Error kErrClosedForSend = Error::New("endpoint is closed for send");
inline const Error kErrClosedForReceive = Error::New("endpoint is closed for receive");
inline const Error kErrInvalidOption = Error::New("invalid option value");
inline const Error kErrStackClosed = Error::New("stack is closed");
inline const Error kErrDuplicateEndpoint = Error::New("endpoint already registered for this address");
inline const Error kErrUnknownNIC = Error::New("unknown NIC");

}  // namespace velora::netstack
