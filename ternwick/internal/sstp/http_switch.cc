/*
 * Bounds the stream with a deadline, parses the request line and headers through a new
 * BufferedReader, writes the 200 reply and then clears the deadline. The same reader is returned,
 * because bytes it read past the blank line exist nowhere else. Nothing is written until the whole
 * request has passed its checks. While reading and writing, the end of the context closes the
 * stream, and the context's error then replaces the I/O error.
 */
#include "ternwick/internal/sstp/http_switch.h"

#include <algorithm>
#include <map>
#include <string>
#include <string_view>

#include "ternwick/internal/sstp/errors.h"
#include "internal/runtime/strings.h"

namespace velora::ternwick::sstp {
namespace {

constexpr auto kSwitchTimeout = std::chrono::seconds(60);
constexpr size_t kMaxHeaderLines = 128;
// Counts the request line and the line endings as well as the headers.
constexpr size_t kMaxHeaderBytes = 32768;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A plain unsigned decimal of 1 to 20 digits that fits 64 bits.
bool ValidContentLength(std::string_view v) {
  // The empty case needs its own test, since all_of is true for an empty range.
  if (v.empty() || v.size() > 20) return false;
  if (!std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // Digit strings of equal length compare as text in numeric order, so 20 digits can be checked
  // against the 64-bit maximum without parsing.
  return v.size() < 20 || v <= "18446744073709551615";
}

// One line without its CR LF, or kErrHttpDuplexInvalid when it does not end in CR LF.
Result<std::string> ReadCrlfLine(BufferedReader& reader, size_t& total) {
  Result<std::string> line = reader.ReadLine();
  if (!line.ok()) return line.error();
  total += line->size();
  // ReadLine's result ends in a line feed, so only the byte before it is in question. A lone line
  // feed has size 1 and fails the first test.
  if (line->size() < 2 || (*line)[line->size() - 2] != '\r') return kErrHttpDuplexInvalid;
  line->resize(line->size() - 2);
  return line;
}

// Reads and checks the request; gives the headers by lower-cased name.
Result<std::map<std::string, std::string>> ReadRequest(BufferedReader& reader) {
  size_t total = 0;
  Result<std::string> request_line = ReadCrlfLine(reader, total);
  if (!request_line.ok()) return request_line.error();
  if (*request_line != kDuplexRequestLine) return kErrHttpDuplexInvalid;

  std::map<std::string, std::string> headers;
  for (size_t count = 0;; ++count) {
    Result<std::string> line = ReadCrlfLine(reader, total);
    if (!line.ok()) return line.error();
    if (total > kMaxHeaderBytes) return kErrHttpDuplexInvalid;
    // Tested before the line count, so the blank line after exactly 128 headers still ends the
    // request.
    if (line->empty()) break;
    if (count == kMaxHeaderLines) return kErrHttpDuplexInvalid;
    size_t colon = line->find(':');
    if (colon == std::string::npos) return kErrHttpDuplexInvalid;
    std::string name = Lower(TrimSpace(std::string_view(*line).substr(0, colon)));
    if (name.empty() || name.find_first_of(" \t") != std::string::npos) return kErrHttpDuplexInvalid;
    // Names are already lower-cased, so "Host" and "HOST" collide here and the second is refused.
    if (!headers.emplace(name, std::string(TrimSpace(std::string_view(*line).substr(colon + 1)))).second) {
      return kErrHttpDuplexInvalid;  // duplicate
    }
  }

  auto length = headers.find("content-length");
  auto host = headers.find("host");
  auto transfer = headers.find("transfer-encoding");
  if (length == headers.end() || !ValidContentLength(length->second)) return kErrHttpDuplexInvalid;
  if (host == headers.end() || host->second.empty()) return kErrHttpDuplexInvalid;
  if (transfer != headers.end() && !transfer->second.empty()) return kErrHttpDuplexInvalid;
  return headers;
}

}  // namespace

Result<SwitchResult> SwitchWithIPv6(const Ctx& ctx, Stream& stream, bool offer_ipv6) {
  // Checked before the stream is touched, so an ended context sets no deadline and reads nothing.
  if (Error e = ctx->Err()) return e;
  Stream::TimePoint deadline = std::chrono::steady_clock::now() + kSwitchTimeout;
  if (ctx->Deadline() && *ctx->Deadline() < deadline) deadline = *ctx->Deadline();
  if (Error e = stream.SetDeadline(deadline)) return e;

  SwitchResult result;
  // BufferedReader cannot be copied or moved; holding it by pointer lets SwitchResult be moved
  // out.
  result.reader = std::make_unique<BufferedReader>(stream);
  {
    ScopedOnDone close_on_cancel(ctx, [&stream] { stream.Close(); });
    Result<std::map<std::string, std::string>> headers = ReadRequest(*result.reader);
    // Cancelling closes the stream, so the read fails with a closed-stream error; the context's
    // error tells the caller the real cause.
    if (!headers.ok()) return ctx->Err() ? ctx->Err() : headers.error();

    auto ipv6 = headers->find("x-velorix-ipv6");
    result.ipv6 = offer_ipv6 && ipv6 != headers->end() && ipv6->second == "1";

    std::string reply = "HTTP/1.1 200 OK\r\nServer: Microsoft-HTTPAPI/2.0\r\n"
                        "X-VPN-Server-Info: TarnServer-ternwick-v1\r\n";
    if (result.ipv6) reply += "X-Velorix-IPv6: 1\r\n";
    // Echoes the client's digits unchanged. The lookup cannot fail because ReadRequest requires
    // this header.
    reply += "Content-Length: " + headers->at("content-length") + "\r\n\r\n";
    Error written = WriteAll(stream, std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
    if (written) return ctx->Err() ? ctx->Err() : written;
  }
  // The session that follows must not inherit the switch's deadline. Failed switches return
  // earlier and leave it set.
  if (Error e = stream.SetDeadline(std::nullopt)) return e;
  return result;
}

}  // namespace velora::ternwick::sstp
