/*
 * Reads and rewrites resolver text line by line. Both directions use the same splitter and the
 * same test for a nameserver line, so the lines a rewrite drops are the ones the reader takes
 * servers from.
 */
#include "desktop/network/adapterdns/resolver_file_text.h"

#include <optional>
#include <sstream>

#include "internal/netaddr/ip_address.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// A last line without a newline still counts, and a final newline adds no empty line: "a\nb" and
// "a\nb\n" both give two lines.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The server of a "nameserver" line, or nullopt for any other line.
std::optional<std::string> NameserverOf(const std::string& line) {
  // Words end at blanks or tabs, so "  nameserver\t::1  # note" gives "::1". A bare "nameserver"
  // gives an empty text, not nullopt, which makes the reader fail instead of skipping the line.
  std::istringstream words(line);
  std::string keyword, server;
  if (!(words >> keyword) || keyword != "nameserver") return std::nullopt;
  words >> server;
  return server;
}

}  // namespace

Result<std::vector<std::string>> ResolverFileServers(std::string_view text) {
  std::vector<std::string> servers;
  for (const std::string& line : SplitLines(text)) {
    std::optional<std::string> server = NameserverOf(line);
    if (!server) continue;
    if (!netaddr::ParseIPAddr(*server)) return Errorf("names a server that is no IP address: %q", *server);
    servers.push_back(*server);
  }
  return servers;
}

std::string RewriteResolverFileServers(std::string_view text, const std::vector<std::string>& servers) {
  std::string block;
  for (const std::string& s : servers) block += "nameserver " + s + "\n";
  std::string out;
  bool placed = false;
  for (const std::string& line : SplitLines(text)) {
    if (!NameserverOf(line)) {
      // Kept lines are written back with a newline, so text without a final one gains it.
      out += line + "\n";
    } else if (!placed) {
      out += block;
      placed = true;
    }
  }
  return placed ? out : out + block;
}

}  // namespace velora
