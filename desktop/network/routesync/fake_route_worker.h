// Test helper: a stand-in for the PowerShell route worker, built as its own program
// (fake_route_worker.cc) beside the tests. It speaks the worker's line protocol and
// runs "scripts" of its own small language, so the runner's process handling is
// exercised on any platform:
//   echo <text>      answers <text>
//   fail <text>      the command fails with <text>
//   sleep <ms>       answers "" after <ms> milliseconds
//   repeat <text>    answers with the previous request's id
//   stderr           writes one byte to standard error, then answers ""
// Its one argument picks the start: "ready" (the exact ready line), "bad-ready" (one
// byte off), "linger" (ready, then stays alive after its input ends) or "chatter"
// (ready, then an unsolicited line once its input ends).
#pragma once

#include <string>

namespace velora::routesynctest {

// The full path of the fake worker program (beside the running test program).
std::string FakeRouteWorkerPath();

}  // namespace velora::routesynctest
