// Applies and recovers N owned /32 routes on one interface through the journal and the
// native backend, printing the time of each. Run by bench/route_journal.sh inside a
// network namespace; never on a host's real table.
//
// Usage: route_journal_bench_tool <interface> <count> <journal file>
#include <net/if.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/network/adapter/adapter_identity.h"
#include "desktop/network/routes/native_route_backend.h"
#include "desktop/network/routes/route_journal.h"

// Exits with 2 for bad arguments and 1 when the backend, the apply or the recovery fails. Times
// are printed only after both steps succeed.
int main(int argc, char** argv) {
  using namespace velora;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <interface> <count> <journal file>\n", argv[0]);
    return 2;
  }
  const std::string dev = argv[1];
  const int count = std::atoi(argv[2]);
  const int index = static_cast<int>(if_nametoindex(dev.c_str()));
  // An unknown interface gives index 0 and text that is not a number gives count 0, so both are
  // refused here. The upper limit keeps the third octet valid: the last index, 59999, gives
  // 10.200.239.250.
  if (index <= 0 || count <= 0 || count > 60000) {
    std::fprintf(stderr, "bad interface or count\n");
    return 2;
  }
  auto backend = NewNativeRouteBackend();
  if (!backend.ok()) {
    std::fprintf(stderr, "%s\n", backend.error().message().c_str());
    return 1;
  }
  std::vector<windowsRouteIntent> intents;
  for (int i = 0; i < count; ++i) {
    const std::string dest = "10.200." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
    intents.push_back({"exclude",
                       {{dest, "255.255.255.255", "0.0.0.0", index, 10}, AdapterIdentityGUID(index, dev), "NetMgmt",
                        "ActiveStore"},
                       ""});
  }
  // The journal gets a plain pointer, so backend must stay alive until the recovery ends.
  windowsRouteJournal journal{argv[3], backend->get(), nullptr};
  auto ms = [](Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  Clock::time_point start = Clock::now();
  if (Error err = journal.ApplyContext(Context::Background(), intents)) {
    std::fprintf(stderr, "apply: %s\n", err.message().c_str());
    return 1;
  }
  const double applyMs = ms(start);
  start = Clock::now();
  // This time covers the deletion check as well, which lists the table at least once after the
  // deletes.
  if (Error err = journal.RecoverContext(Context::Background())) {
    std::fprintf(stderr, "recover: %s\n", err.message().c_str());
    return 1;
  }
  const double recoverMs = ms(start);
  std::printf("journal apply   %d routes: %8.1f ms\n", count, applyMs);
  std::printf("journal recover %d routes: %8.1f ms\n", count, recoverMs);
  return 0;
}
