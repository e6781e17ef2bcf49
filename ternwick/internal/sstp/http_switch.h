// The HTTP switch that opens an SSTP call on the server side: reads the client's
// SSTP_DUPLEX_POST request, checks it strictly, answers 200 and hands back the buffered
// reader from which the SSTP packet stream continues.
//
// Runs once per session on the session's thread, before any other thread touches the
// stream.
#pragma once

#include <memory>

#include "internal/runtime/context.h"
#include "internal/runtime/result.h"
#include "ternwick/internal/sstp/buffered_reader.h"
#include "ternwick/internal/sstp/stream.h"

namespace velora::ternwick::sstp {

inline constexpr char kDuplexRequestLine[] =
    "SSTP_DUPLEX_POST /sra_{BA195980-CD49-458b-9E23-C84EE0ADCD75}/ HTTP/1.1";

struct SwitchResult {
  // Reads the rest of the session; may already hold bytes after the HTTP header. Reads
  // from the stream passed to SwitchWithIPv6, which must outlive it.
  std::unique_ptr<BufferedReader> reader;
  // IPv6 was offered by the caller and asked for by the client.
  bool ipv6 = false;
};

// Accepts the SSTP call on `stream`. Fails with kErrHttpDuplexInvalid for a request that
// breaks the rules, with the stream's error for read and write failures, and with the
// context's error when it ends first (which also closes the stream). Reads and writes
// are bounded by 60 s or the context's earlier deadline.
Result<SwitchResult> SwitchWithIPv6(const Ctx& ctx, Stream& stream, bool offer_ipv6);

}  // namespace velora::ternwick::sstp
