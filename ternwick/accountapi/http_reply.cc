/*
 * Splits the head of an HTTP/1.x reply into a status and a header map, then decides from that map
 * how the body ends. parseReplyHead stores names in lower case, and bodyFraming relies on this for
 * its lookups. Malformed input gives nullopt at either step.
 */
#include "ternwick/accountapi/http_reply.h"

#include <cctype>

namespace velora::ternwick::accountapi {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::optional<uint64_t> decimal(std::string_view s) {
  // Eighteen digits stay below 10^18, so v cannot overflow 64 bits.
  if (s.empty() || s.size() > 18) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

std::optional<ReplyHead> parseReplyHead(std::string_view head) {
  ReplyHead out;
  size_t eol = head.find("\r\n");
  const std::string_view status = head.substr(0, eol);
  if (status.size() < 12 || status.substr(0, 7) != "HTTP/1." || status[8] != ' ') return std::nullopt;
  for (size_t i = 9; i < 12; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(status[i]))) return std::nullopt;
  }
  // The reason phrase may be missing altogether, but a fourth digit, as in "2000", is refused.
  if (status.size() > 12 && status[12] != ' ') return std::nullopt;
  out.status = (status[9] - '0') * 100 + (status[10] - '0') * 10 + (status[11] - '0');
  while (eol != std::string_view::npos) {
    const size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view line = head.substr(start, eol == std::string_view::npos ? std::string_view::npos : eol - start);
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    const std::string name = lower(line.substr(0, colon));
    const std::string value(trim(line.substr(colon + 1)));
    // emplace leaves an existing entry alone, so repeated headers are joined in order of arrival:
    // "a" then "b" becomes "a, b".
    auto [it, fresh] = out.headers.emplace(name, value);
    if (!fresh) {
      if (name == "content-length" && it->second != value) return std::nullopt;
      it->second += ", " + value;
    }
  }
  return out;
}

std::optional<BodyFraming> bodyFraming(const ReplyHead& head) {
  BodyFraming f;
  // Transfer-Encoding is looked at first and so overrides Content-Length, as HTTP/1.1 requires. A
  // list such as "gzip, chunked" is refused, since the comparison is with "chunked" alone.
  if (auto te = head.headers.find("transfer-encoding"); te != head.headers.end()) {
    if (lower(te->second) != "chunked") return std::nullopt;
    f.kind = BodyFraming::kChunked;
    return f;
  }
  if (auto cl = head.headers.find("content-length"); cl != head.headers.end()) {
    auto n = decimal(cl->second);
    if (!n) return std::nullopt;
    f.kind = BodyFraming::kLength;
    f.length = *n;
  }
  return f;
}

}  // namespace velora::ternwick::accountapi
