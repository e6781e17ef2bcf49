// The connections of the per-server stub resolvers: every one goes through the bound
// path to port 53 of the path's DNS server, whatever address the resolver asked for, and
// every write passes the classic query filter. Reads, closing and deadlines go straight
// to the path's connection.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "internal/runtime/context.h"
#include "ternwick/physical/owned_conn.h"

namespace velora::ternwick::physical {

class BoundPath;

class classicDNSConn {
 public:
  classicDNSConn(std::shared_ptr<ownedConn> conn, bool stream) : conn_(std::move(conn)), stream_(stream) {}
  ~classicDNSConn() { conn_->Close(); }

  // Filters and writes one query (stream: with its length prefix); reports the caller's
  // length. A refused query sends nothing.
  Result<size_t> Write(std::span<const uint8_t> bytes);
  Result<size_t> Read(std::span<uint8_t> out) { return conn_->Read(out); }
  // Writes to the connected server only; any other address is refused.
  Result<size_t> WriteTo(std::span<const uint8_t> bytes, const std::string& address);
  ownedConn& conn() { return *conn_; }
  bool stream() const { return stream_; }

 private:
  std::shared_ptr<ownedConn> conn_;
  const bool stream_;
};

// The resolver's dial for one server: `network` as the resolver asks ("udp", "tcp" or
// with a family digit); the requested address is ignored.
Result<std::unique_ptr<classicDNSConn>> dialClassicDNS(const Ctx& ctx, BoundPath& path, const std::string& server,
                                                       uint16_t port, const std::string& network);

}  // namespace velora::ternwick::physical
