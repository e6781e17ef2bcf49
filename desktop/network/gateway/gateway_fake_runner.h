// Test helper: a gatewayRunner that answers from a table instead of running programs,
// and records every command. A command is matched by its program's file name and the
// longest table key that its joined arguments begin with; no match answers empty
// output and success.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/foundation/os/gateway_runner.h"

namespace velora::gatewaytest {

class FakeRunner : public gatewayRunner {
 public:
  // `key` is "<program> <argument prefix>", e.g. "sysctl -n net.ipv4.ip_forward".
  void Answer(const std::string& key, CommandOutput out) {
    std::lock_guard lock(mu_);
    answers_[key] = std::move(out);
  }
  CommandOutput Run(const Ctx&, const gatewayCommand& command) override {
    std::string line = std::filesystem::path(command.Program).filename().string();
    for (const std::string& a : command.Args) line += " " + a;
    std::lock_guard lock(mu_);
    commands_.push_back(line);
    const CommandOutput* best = nullptr;
    size_t best_size = 0;
    for (const auto& [key, out] : answers_) {
      if (line.rfind(key, 0) == 0 && key.size() >= best_size) {
        best = &out;
        best_size = key.size();
      }
    }
    return best ? *best : CommandOutput{};
  }
  std::vector<std::string> commands() {
    std::lock_guard lock(mu_);
    return commands_;
  }

 private:
  std::mutex mu_;
  std::map<std::string, CommandOutput> answers_;
  std::vector<std::string> commands_;
};

}  // namespace velora::gatewaytest
