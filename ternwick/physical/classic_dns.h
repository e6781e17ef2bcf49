// Classic DNS over the physical path: the write filter under the per-server stub
// resolvers of a bound path.
//
// Every query a resolver writes must be a plain single-question A or AAAA query; one
// EDNS0 record of the plainest kind is stripped, anything else is refused before it
// reaches the wire. Replies pass unchanged. Pure functions: any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/runtime/result.h"

namespace velora::ternwick::physical {

inline const Error kErrUnsupportedDNSQuery = Error::New("unsupported physical DNS query");
inline const Error kErrInvalidDNSQuestion = Error::New("invalid physical DNS question");
inline const Error kErrInvalidDNSName = Error::New("invalid physical DNS name");
inline const Error kErrDNSRequiresAddressQuestion = Error::New("physical DNS requires an A or AAAA question");
inline const Error kErrUnsupportedDNSExtension = Error::New("unsupported physical DNS extension");
inline const Error kErrInvalidDNSFraming = Error::New("invalid physical DNS framing");
inline const Error kErrDNSPeerDiffers = Error::New("physical DNS peer differs");

// The query as it may leave (identical, or without its plain EDNS0 record and with
// ARCOUNT 0), or the refusal.
Result<std::vector<uint8_t>> classicDNSQuery(std::span<const uint8_t> message);

// The bytes one write of a resolver puts on the wire: over a stream the caller's bytes
// carry the two-byte length prefix, which must match and is rewritten for the filtered
// message; a datagram is the message itself.
Result<std::vector<uint8_t>> classicDNSWireBytes(std::span<const uint8_t> written, bool stream);

}  // namespace velora::ternwick::physical
