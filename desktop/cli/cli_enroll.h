// The enroll command: registers this device with the control service and saves its
// private configuration, from flags or from an administrator's invitation file that the
// user reviews and confirms before the one-use token leaves the machine.
#pragma once

#include <istream>
#include <ostream>
#include <string>

#include "desktop/managed/device_invitation.h"
#include "desktop/managed/enrollment.h"
#include "internal/runtime/result.h"

namespace CLI {
class App;
}  // namespace CLI

namespace velora::cli {

// Which of the flags an invitation could contradict were given on the command line.
struct EnrollFlagsGiven {
  bool tokenFile = false;
  bool controlURL = false;
  bool account = false;
  bool host = false;
  bool port = false;
  bool name = false;
};

// The invitation at `path` (links followed; a regular file of at most 16384 bytes).
Result<GUIDeviceInvitation> readCLIInvitation(const std::string& path);

// Shows the invitation on `out`, asks for "yes" on `in` and, once confirmed, rewrites
// `options` from it and returns its token. Nothing is sent here.
Result<std::string> reviewCLIInvitation(const EnrollFlagsGiven& given, std::istream& in, std::ostream& out,
                                        const std::string& path, enrollmentOptions* options);

// The lines printed after a registration.
std::string enrollmentResultText(const EnrollmentOutcome& outcome, bool routeSync);

void addEnrollCommand(CLI::App& root);

}  // namespace velora::cli
