// Runs read-only gateway commands side by side: on a busy host each short command spends
// most of its time waiting for a processor, so a check that runs a dozen of them one
// after another can outlast its few-hundred-millisecond share of a heartbeat tick while
// the gateway is in fact intact.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "desktop/foundation/os/gateway_runner.h"
#include "internal/runtime/context.h"

namespace velora {

// At most this many commands of one batch run at the same time.
inline constexpr size_t kGatewayCommandBatchWidth = 16;

// The outputs in the order of `commands`. Every command runs under `ctx`, whatever the
// others answer; the runner must allow calls from several threads.
std::vector<CommandOutput> runGatewayCommandsTogether(gatewayRunner& runner, const Ctx& ctx,
                                                      const std::vector<gatewayCommand>& commands);

// Reads asked for first, run together once, and looked up afterwards in any order; a
// command asked for twice runs once.
class gatewayReadBatch {
 public:
  void Ask(const gatewayCommand& command);
  void Run(gatewayRunner& runner, const Ctx& ctx);
  // The answer of a command asked for before Run.
  const CommandOutput& Answer(const gatewayCommand& command) const;

 private:
  using Key = std::pair<std::string, std::vector<std::string>>;
  std::vector<gatewayCommand> commands_;
  std::map<Key, size_t> position_;
  std::vector<CommandOutput> outputs_;
};

}  // namespace velora
