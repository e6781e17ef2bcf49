// A network path that dials from the test's own network (loopback services of the test).
#pragma once

#include <memory>
#include <string>

#include "ternwick/exit/runtime.h"
#include "ternwick/packetgateway/native_socket_test_util.h"

namespace velora::ternwick::exit {

class LoopbackPath : public NetworkPath {
 public:
  Result<std::shared_ptr<packetgateway::NativeConn>> DialContext(const Ctx& ctx, const std::string& network,
                                                                 const std::string& address) override {
    return dial_(ctx, network, address);
  }
  Error Validate(const Ctx&) override { return Error(); }
  Error Close() override { return Error(); }

 private:
  packetgateway::DialFunc dial_ = packetgateway::SocketDialer();
};

}  // namespace velora::ternwick::exit
