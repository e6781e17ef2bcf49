#include "ternwick/packetgateway/socket_options.h"

#include "ternwick/packetgateway/errors.h"

namespace velora::packetgateway {

Result<DatagramRead> readDatagram(NativeConn& conn, std::span<uint8_t> buffer) {
  if (auto* d = dynamic_cast<DatagramReader*>(&conn)) return d->ReadDatagram(buffer);
  if (auto* m = dynamic_cast<MessageReader*>(&conn)) {
    Result<MessageRead> r = m->ReadMsgUDP(buffer);
    if (!r.ok()) return r.error();
    return DatagramRead{r->n, r->source, (r->flags & kTruncatedMessageFlags) != 0};
  }
  if (auto* p = dynamic_cast<PacketReader*>(&conn)) {
    Result<DatagramRead> r = p->ReadFrom(buffer);
    if (!r.ok()) return r.error();
    return DatagramRead{r->n, r->source, false};
  }
  Result<size_t> n = conn.Read(buffer);
  if (!n.ok()) return n.error();
  return DatagramRead{*n, conn.RemoteAddr(), false};
}

Result<Buffers> socketBuffers(NativeConn& conn) {
  if (auto* b = dynamic_cast<BufferSizer*>(&conn)) return b->SocketBuffers();
  if (auto* raw = dynamic_cast<RawSocketAccess*>(&conn)) return nativeBuffers(*raw);
  return kErrPacketRejected;
}

Error setDontFragment(NativeConn& conn, bool on) {
  if (auto* d = dynamic_cast<DontFragmentSetter*>(&conn)) return d->SetDontFragment(on);
  if (auto* raw = dynamic_cast<RawSocketAccess*>(&conn)) return nativeDF(*raw, on, ipv6Socket(conn));
  return kErrPacketRejected;
}

Result<uint32_t> socketMTU(NativeConn& conn) {
  if (auto* m = dynamic_cast<PathMTUReader*>(&conn)) return m->PathMTU();
  if (auto* raw = dynamic_cast<RawSocketAccess*>(&conn)) return nativeMTU(*raw, ipv6Socket(conn));
  return kErrPacketRejected;
}

Error setReceiveBuffer(NativeConn& conn, int bytes) {
  if (auto* b = dynamic_cast<BufferSetter*>(&conn)) return b->SetReadBuffer(bytes);
  if (auto* raw = dynamic_cast<RawSocketAccess*>(&conn)) return nativeReceiveBuffer(*raw, bytes);
  return Error();
}

Error nativeReceiveBuffer(RawSocketAccess& raw, int bytes) {
  Error inner;
  Error outer = raw.Control([&](intptr_t h) {
    inner = rawSetInt(h, kRawOptions.socketLevel, kRawOptions.receiveBuffer, bytes);
    return inner;
  });
  return outer ? outer : inner;
}

Result<Buffers> nativeBuffers(RawSocketAccess& raw) {
  const rawOptionNames& o = kRawOptions;
  Buffers b;
  Error inner;
  Error outer = raw.Control([&](intptr_t h) {
    int receive = 0, send = 0;
    if ((inner = rawGetInt(h, o.socketLevel, o.receiveBuffer, receive))) return inner;
    if ((inner = rawGetInt(h, o.socketLevel, o.sendBuffer, send))) return inner;
    b = Buffers{receive, send};
    return Error();
  });
  if (outer) return outer;
  if (inner) return inner;
  return b;
}

Error nativeDF(RawSocketAccess& raw, bool on, bool ipv6) {
  const rawOptionNames& o = kRawOptions;
  Error inner;
  Error outer = raw.Control([&](intptr_t h) {
    inner = ipv6 ? rawSetInt(h, o.ipv6Level, o.ipv6DontFragment, on ? 1 : 0)
                 : rawSetInt(h, o.ipLevel, o.ipDontFragment, on ? o.ipDontFragmentOn : o.ipDontFragmentOff);
    return inner;
  });
  return outer ? outer : inner;
}

Result<uint32_t> nativeMTU(RawSocketAccess& raw, bool ipv6) {
  const rawOptionNames& o = kRawOptions;
  int mtu = 0;
  Error inner;
  Error outer = raw.Control([&](intptr_t h) {
    inner = ipv6 ? rawGetInt(h, o.ipv6Level, o.ipv6MTU, mtu) : rawGetInt(h, o.ipLevel, o.ipMTU, mtu);
    return inner;
  });
  if (outer) return outer;
  if (inner) return inner;
  return uint32_t(mtu);
}

bool ipv6Socket(const NativeConn& conn) {
  if (conn.Kind() != ConnKind::kDatagram) return false;
  const Address a = conn.RemoteAddr().addr;
  return a.is_v6() && !v4Mapped(a);
}

}  // namespace velora::packetgateway
