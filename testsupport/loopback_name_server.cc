/*
 * Turns each DNS query into its own reply: copies the packet, patches the header and, for an A
 * query in kAnswer, appends one record. Serve runs on thread_ and looks at stop_ after each wait
 * of at most 100 ms, so the destructor's join is short.
 */
#include "testsupport/loopback_name_server.h"

#include <cstdint>
#include <iterator>
#include <vector>

namespace velora::testsupport {

LoopbackNameServer::LoopbackNameServer(Mode mode) : mode_(mode), socket_(LoopbackSocket::Udp()) {
  thread_ = std::thread([this] { Serve(); });
}

LoopbackNameServer::~LoopbackNameServer() {
  stop_ = true;
  thread_.join();
}

void LoopbackNameServer::Serve() {
  uint8_t buf[512];
  while (!stop_) {
    if (!WaitReadable(socket_.fd(), std::chrono::milliseconds(100))) continue;
    DatagramPeer from;
    const long n = ReceiveDatagram(socket_.fd(), buf, sizeof(buf), &from);
    // Shorter than a DNS header, or -1 for a failed receive: neither counted nor answered.
    if (n < 12) continue;
    ++queries_;
    if (mode_ == Mode::kSilent) continue;
    std::vector<uint8_t> reply(buf, buf + n);  // id and question kept
    // The question ends with type and class, two bytes each, so n - 3 is the type's low byte as
    // long as nothing follows the question.
    const bool a_query = reply[n - 3] == 1;
    reply[2] = 0x81;
    reply[3] = mode_ == Mode::kNoSuchName ? 0x83 : 0x80;
    reply[7] = mode_ == Mode::kAnswer && a_query ? 1 : 0;
    if (reply[7]) {
      const uint8_t answer[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
      reply.insert(reply.end(), std::begin(answer), std::end(answer));
    }
    SendDatagram(socket_.fd(), reply.data(), reply.size(), from);
  }
}

}  // namespace velora::testsupport
