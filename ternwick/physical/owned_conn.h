// A connection dialled through a bound path: a native socket that the path holds from
// its dial until its own Close or the path's Close.
//
// The socket is non-blocking (as NewSocket makes it). Reads and writes of one direction
// come from one thread; Close may come from any
// thread, runs once and wakes both directions. The socket handle is released when the
// last holder lets go, so raw access never meets a reused handle.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "ternwick/packetgateway/native_conn.h"
#include "ternwick/packetgateway/native_tcp_reader.h"

namespace velora::ternwick::physical {

class ownedConn;

// What an owned connection tells its path when it closes.
class connOwner {
 public:
  virtual ~connOwner() = default;
  virtual void forget(ownedConn* conn) = 0;
};

class ownedConn : public packetgateway::NativeConn,
                  public packetgateway::HalfCloser,
                  public packetgateway::BufferSizer,
                  public packetgateway::BufferSetter,
                  public packetgateway::RawSocketAccess,
                  public packetgateway::NativeTCPReaderInspector,
                  public packetgateway::NativeTCPReceiveBufferConfigurer {
 public:
  ownedConn(int fd, packetgateway::ConnKind kind, packetgateway::Target local, packetgateway::Target remote,
            std::weak_ptr<connOwner> owner);
  ~ownedConn() override;
  ownedConn(const ownedConn&) = delete;
  ownedConn& operator=(const ownedConn&) = delete;

  Result<size_t> Read(std::span<uint8_t> out) override;
  Result<size_t> Write(std::span<const uint8_t> data) override;
  void SetReadDeadline(TimePoint t) override { readDeadline_ = t; }
  void SetWriteDeadline(TimePoint t) override { writeDeadline_ = t; }
  void Close() override { (void)CloseOnce(); }
  // Closes once; every call returns the result of the one close.
  Error CloseOnce();
  // Hands the socket to the caller (who closes it) and leaves the path's ownership;
  // the closed-connection error once the connection is closed.
  Result<int> takeSocket();
  packetgateway::ConnKind Kind() const override { return kind_; }
  packetgateway::Target RemoteAddr() const override { return remote_; }
  packetgateway::Target LocalAddr() const { return local_; }

  // Half-close of a stream; a datagram gives invalid_options.
  Error CloseWrite() override;
  Result<packetgateway::Buffers> SocketBuffers() override;
  Error SetReadBuffer(int bytes) override;
  Error SetWriteBuffer(int bytes) override;
  // Runs fn with the socket while the connection is open; a closed one gives the
  // closed-connection error.
  Error Control(const std::function<Error(intptr_t handle)>& fn) override;
  // A datagram connection reports "unsupported" and refuses the configuration.
  packetgateway::NativeTCPReaderSnapshot NativeTCPReaderSnapshot() override;
  Result<packetgateway::ReceiveBufferReadback> ConfigureNativeTCPReceiveBuffer(int64_t bytes) override;

 protected:
  // Waits until the socket is ready for `events` (socket_ops.h), the deadline passes or
  // the connection closes.
  Error waitReady(short events, const std::atomic<TimePoint>& deadline);
  // Whether `deadline` is set and has passed.
  static bool deadlinePassed(const std::atomic<TimePoint>& deadline);
  int fd() const { return fd_; }
  std::atomic<bool> taken_{false};
  bool closed() const { return closed_.load(); }
  std::atomic<TimePoint> readDeadline_{TimePoint{}};

 private:
  const int fd_;
  const packetgateway::ConnKind kind_;
  const packetgateway::Target local_, remote_;
  std::weak_ptr<connOwner> owner_;
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
  Error closeErr_;
  std::atomic<TimePoint> writeDeadline_{TimePoint{}};
};

// The form handed out for UDP: datagram reads with their truncation flag, and writes to
// the connected peer only.
class ownedDatagram : public ownedConn,
                      public packetgateway::DatagramReader,
                      public packetgateway::PacketReader,
                      public packetgateway::DontFragmentSetter,
                      public packetgateway::PathMTUReader {
 public:
  using ownedConn::ownedConn;
  Result<packetgateway::DatagramRead> ReadDatagram(std::span<uint8_t> out) override;
  Result<packetgateway::DatagramRead> ReadFrom(std::span<uint8_t> out) override;
  // Sends to the connected peer when `to` names it; otherwise invalid_options.
  Result<size_t> WriteTo(std::span<const uint8_t> data, const std::string& to);
  Error SetDontFragment(bool on) override;
  Result<uint32_t> PathMTU() override;
};

}  // namespace velora::ternwick::physical
