#!/usr/bin/env python3
"""A plain TLS stream for the tunnel benchmark: the yardstick the tunnel rides on.

  tls_stream.py server ADDRESS PORT CERT KEY   accepts one connection, reads until it
                                               ends, prints the bytes received
  tls_stream.py client ADDRESS PORT CA SECONDS writes 64 KiB blocks for SECONDS, prints
                                               "bytes seconds cipher"

Both ends use the system OpenSSL with its default settings, as the client and the test
peer do, so the cipher suite is the one the tunnel negotiates.
"""
import socket
import ssl
import sys
import time

BLOCK = 64 * 1024


def server(address, port, cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    with socket.create_server((address, int(port))) as listener:
        print("listening", flush=True)
        conn, _ = listener.accept()
        with context.wrap_socket(conn, server_side=True) as tls:
            buffer = bytearray(BLOCK)
            total = 0
            while True:
                try:
                    n = tls.recv_into(buffer)
                except (ssl.SSLEOFError, ConnectionResetError):
                    break
                if n == 0:
                    break
                total += n
    print(total, flush=True)


def client(address, port, ca, seconds):
    context = ssl.create_default_context(cafile=ca)
    block = bytes(BLOCK)
    with socket.create_connection((address, int(port))) as conn:
        with context.wrap_socket(conn, server_hostname=address) as tls:
            total = 0
            start = time.monotonic()
            end = start + float(seconds)
            while time.monotonic() < end:
                tls.sendall(block)
                total += BLOCK
            elapsed = time.monotonic() - start
            cipher = tls.cipher()[0]
    print(total, elapsed, cipher)


if __name__ == "__main__":
    {"server": server, "client": client}[sys.argv[1]](*sys.argv[2:])
