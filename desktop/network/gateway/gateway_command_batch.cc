/*
 * Worker threads draw indexes from one atomic counter, and each output goes into the slot of its
 * command, so the order of results does not depend on which command finishes first. The read batch
 * sits on top: it collects distinct commands, runs them, then finds each output by program and
 * arguments.
 */
#include "desktop/network/gateway/gateway_command_batch.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

namespace velora {

std::vector<CommandOutput> runGatewayCommandsTogether(gatewayRunner& runner, const Ctx& ctx,
                                                      const std::vector<gatewayCommand>& commands) {
  std::vector<CommandOutput> outputs(commands.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < commands.size(); i = next++) outputs[i] = runner.Run(ctx, commands[i]);
  };
  std::vector<std::thread> helpers;
  const size_t width = std::min(commands.size(), kGatewayCommandBatchWidth);
  // Counts from 1 because the calling thread works too: 20 commands give 15 helpers plus the
  // caller.
  for (size_t i = 1; i < width; ++i) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to spare: the threads already started and this one take the rest
    }
  }
  work();
  for (std::thread& helper : helpers) helper.join();
  return outputs;
}

void gatewayReadBatch::Ask(const gatewayCommand& command) {
  if (position_.emplace(Key{command.Program, command.Args}, commands_.size()).second) commands_.push_back(command);
}

void gatewayReadBatch::Run(gatewayRunner& runner, const Ctx& ctx) {
  outputs_ = runGatewayCommandsTogether(runner, ctx, commands_);
}

const CommandOutput& gatewayReadBatch::Answer(const gatewayCommand& command) const {
  // Both lookups throw std::out_of_range for a command that was not asked for, or asked for but
  // not yet run.
  return outputs_.at(position_.at(Key{command.Program, command.Args}));
}

}  // namespace velora
