// Native connections: the sockets the gateway relays flows over, dialled on the physical
// path by the session's dial function.
//
// Every connection offers the stream basics; optional capabilities are separate small
// interfaces that a connection may also implement, tested in a fixed order by the
// socket option functions (socket_options.h). Raw access hands a function the socket
// handle (a file descriptor on Linux, a SOCKET on Windows).
//
// Read/Write/deadline calls of one direction come from one thread; Close may come from
// any thread and unblocks both directions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "internal/runtime/result.h"
#include "ternwick/packetgateway/flow.h"

namespace velora::packetgateway {

enum class ConnKind { kStream, kDatagram };

class NativeConn {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~NativeConn() = default;

  // 0 bytes without error never happens; end of stream is kErrEndOfStream.
  virtual Result<size_t> Read(std::span<uint8_t> out) = 0;
  virtual Result<size_t> Write(std::span<const uint8_t> data) = 0;
  // TimePoint{} clears a deadline. A read or write past its deadline fails.
  virtual void SetReadDeadline(TimePoint t) = 0;
  virtual void SetWriteDeadline(TimePoint t) = 0;
  virtual void Close() = 0;
  virtual ConnKind Kind() const = 0;
  virtual Target RemoteAddr() const = 0;
};

inline const Error kErrEndOfStream = Error::New("end of stream");
inline const Error kErrDeadline = Error::New("i/o deadline reached");
// A datagram too large for the path (EMSGSIZE, WSAEMSGSIZE).
inline const Error kErrMessageTooLong = Error::New("message too long");

// ---- Optional capabilities ----

class HalfCloser {
 public:
  virtual ~HalfCloser() = default;
  virtual Error CloseWrite() = 0;
};

struct DatagramRead {
  size_t n = 0;
  Target source;
  bool truncated = false;
};

class DatagramReader {
 public:
  virtual ~DatagramReader() = default;
  virtual Result<DatagramRead> ReadDatagram(std::span<uint8_t> out) = 0;
};

struct MessageRead {
  size_t n = 0;
  size_t control = 0;
  int flags = 0;
  Target source;
};

class MessageReader {
 public:
  virtual ~MessageReader() = default;
  virtual Result<MessageRead> ReadMsgUDP(std::span<uint8_t> out) = 0;
};

class PacketReader {
 public:
  virtual ~PacketReader() = default;
  virtual Result<DatagramRead> ReadFrom(std::span<uint8_t> out) = 0;  // truncated unused
};

struct Buffers {
  int64_t receive = 0, send = 0;
};

class BufferSizer {
 public:
  virtual ~BufferSizer() = default;
  virtual Result<Buffers> SocketBuffers() = 0;
};

class BufferSetter {
 public:
  virtual ~BufferSetter() = default;
  virtual Error SetReadBuffer(int bytes) = 0;
  virtual Error SetWriteBuffer(int bytes) = 0;
};

class DontFragmentSetter {
 public:
  virtual ~DontFragmentSetter() = default;
  virtual Error SetDontFragment(bool on) = 0;
};

class PathMTUReader {
 public:
  virtual ~PathMTUReader() = default;
  virtual Result<uint32_t> PathMTU() = 0;
};

class RawSocketAccess {
 public:
  virtual ~RawSocketAccess() = default;
  // Runs fn with the socket handle; an error of the access itself wins over fn's.
  virtual Error Control(const std::function<Error(intptr_t handle)>& fn) = 0;
};

}  // namespace velora::packetgateway
