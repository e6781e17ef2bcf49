// Test helper: a temporary user configuration folder ($XDG_CONFIG_HOME) that is
// removed with everything in it when the helper goes.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace velora {

class TempConfigHome {
 public:
  TempConfigHome() {
    char tmpl[] = "/tmp/velora-gui-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  ~TempConfigHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempConfigHome(const TempConfigHome&) = delete;
  TempConfigHome& operator=(const TempConfigHome&) = delete;

  const std::string& root() const { return root_; }
  // <root>/corvel
  std::string data() const { return root_ + "/corvel"; }

 private:
  std::string root_;
};

}  // namespace velora
