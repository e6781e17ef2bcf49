/*
 * Builds the text of the HTTP request that opens an SSTP call and checks what the server answers.
 * A caller formats the address and an identifier, puts both into the request and, once it is sent,
 * reads the reply head line by line from a buffered reader. The parsed head then goes to the
 * identity rule, which looks at a single header. Nothing here sends bytes or decides whether the
 * status means success, and no state is kept between calls.
 */
#include "desktop/tunnel/sstp_http.h"

#include <algorithm>
#include <chrono>
#include <cctype>

#include "internal/netio/io_errors.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// These limits bound the memory a reply can take: one line, the whole head with its line endings,
// and the number of headers.
constexpr size_t kMaxReplyLine = 16384;
constexpr size_t kMaxReplyHead = 65536;
constexpr size_t kMaxReplyHeaders = 256;

// The unsigned char parameters matter: std::tolower is undefined for negative values other than
// EOF, and a plain char may be negative.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The characters HTTP allows in a header name. A space is not among them, so "Name : value" is
// refused.
bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

Error Malformed(std::string_view what, std::string_view line) {
  return Errorf("malformed HTTP %s %q", what, line);
}

uint64_t UnixNanos() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::string SstpServerAddress(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos) return Sprintf("[%s]:%d", host, port);
  return Sprintf("%s:%d", host, port);
}

std::string GenerateCorrelationId() {
  // Each group reads the clock anew; the value only correlates the call in logs.
  const auto seconds = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The groups take overlapping bits of the nanosecond count: 16 to 31 here, then 8 to 23, then 4
  // to 19. The last group takes the low 48 bits, which fill its twelve hex digits.
  const uint64_t g2 = (UnixNanos() >> 16) & 0xffff;
  const uint64_t g3 = (UnixNanos() >> 8) & 0xffff;
  const uint64_t g4 = (UnixNanos() >> 4) & 0xffff;
  const uint64_t g5 = UnixNanos() & 0xffffffffffffULL;
  return Sprintf("%08x-%04x-%04x-%04x-%012x", seconds, g2, g3, g4, g5);
}

std::string BuildSstpCallRequest(std::string_view server_address, std::string_view correlation_id, bool offer_ipv6) {
  std::string request;
  request += "SSTP_DUPLEX_POST /sra_{BA195980-CD49-458b-9E23-C84EE0ADCD75}/ HTTP/1.1\r\n";
  request += Sprintf("Host: %s\r\n", server_address);
  request += "Content-Length: 0\r\n";
  request += "Connection: keep-alive\r\n";
  request += Sprintf("SSTPCORRELATIONID: {%s}\r\n", correlation_id);
  request += "X-VPN-Client-Info: Corvel/1.0.0\r\n";
  if (offer_ipv6) request += "X-Velorix-IPv6: 1\r\n";
  // The empty line ends the head; without it the server would keep waiting for more headers.
  request += "\r\n";
  return request;
}

std::string HttpReplyHead::Header(std::string_view name) const {
  // An absent header and one with an empty value look alike to the caller; HasHeader tells them
  // apart.
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return "";
}

bool HttpReplyHead::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return EqualFold(h.first, name); });
}

Result<HttpReplyHead> ReadHttpReplyHead(BufferedReader& reader) {
  size_t total = 0;
  auto next_line = [&]() -> Result<std::string> {
    Result<std::string> line = reader.ReadLine(kMaxReplyLine);
    if (!line.ok()) {
      // EOF with nothing counted yet is passed on as it is; after at least one line it means that
      // the head was cut short.
      if (line.error() == kErrEOF && total > 0) return kErrUnexpectedEOF;
      return line.error();
    }
    total += line->size();
    if (total > kMaxReplyHead) return Error::New("HTTP reply head too long");
    std::string text = std::move(*line);
    // Relies on ReadLine leaving the '\n' on the line. The '\r' is optional, so lines ending in a
    // bare '\n' are accepted too.
    text.pop_back();  // '\n'
    if (!text.empty() && text.back() == '\r') text.pop_back();
    return text;
  };

  Result<std::string> status_line = next_line();
  if (!status_line.ok()) return status_line.error();
  // "HTTP/1.x NNN reason"
  const std::string& s = *status_line;
  // Twelve characters are the shortest usable line, as in "HTTP/1.1 200". The size test comes
  // first so that the indexing here and the substr(9) below stay in range.
  if (s.size() < 12 || s.compare(0, 7, "HTTP/1.") != 0 || !std::isdigit(static_cast<unsigned char>(s[7])) ||
      s[8] != ' ') {
    return Malformed("response", s);
  }
  HttpReplyHead reply;
  reply.status_text = s.substr(9);
  std::string_view code = std::string_view(reply.status_text).substr(0, 3);
  // "HTTP/1.1 200 OK" gives the status text "200 OK" and the code "200"; "2000" fails because its
  // fourth character is not a space.
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](unsigned char c) { return std::isdigit(c); }) ||
      (reply.status_text.size() > 3 && reply.status_text[3] != ' ')) {
    return Malformed("status code", s);
  }
  reply.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // Three digits can still spell 000 to 099, which are no HTTP status codes.
  if (reply.status < 100) return Malformed("status code", s);

  for (;;) {
    Result<std::string> line = next_line();
    if (!line.ok()) return line.error();
    if (line->empty()) return reply;
    // Tested after the empty line, so a head with exactly 256 headers passes and a 257th header
    // fails.
    if (reply.headers.size() >= kMaxReplyHeaders) return Error::New("too many HTTP reply headers");
    std::string_view text = *line;
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return Malformed("header line", text);
    std::string_view name = text.substr(0, colon);
    // This also refuses folded continuation lines: their leading space would become part of the
    // name.
    if (!std::all_of(name.begin(), name.end(), [](unsigned char c) { return IsTokenChar(c); })) {
      return Malformed("header line", text);
    }
    // Only the first colon splits the line, so later ones stay in the value. Repeated names become
    // separate entries.
    reply.headers.emplace_back(std::string(name), std::string(TrimSpace(text.substr(colon + 1))));
  }
}

Error CheckServerIdentity(const HttpReplyHead& reply) {
  const std::string info = reply.Header("X-VPN-Server-Info");
  // An absent header and an empty one both end here. The search below respects case and accepts
  // the text anywhere in the value.
  if (info.empty()) return kErrMissingServerInfo;
  if (info.find("TarnServer") == std::string::npos) return kErrUnauthorizedServer;
  return Error();
}

}  // namespace velora
