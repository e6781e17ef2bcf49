/*
 * Collects the identity sources from sysfs and /etc/machine-id as raw file text, line ends
 * included. A file that cannot be opened adds no entry instead of failing the whole read, and
 * cleaning and judging the values is left to chooseIdentitySource.
 */
#include <dirent.h>

#include <fstream>
#include <sstream>

#include "ternwick/machine/hardware_identity.h"

namespace velora::ternwick::machine {
namespace {

std::vector<std::string> readOne(const std::string& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return {text.str()};
}

}  // namespace

IdentitySources readIdentitySources(const std::string& root) {
  IdentitySources s;
  const std::string dmi = root + "/sys/class/dmi/id/";
  s.productUUIDs = readOne(dmi + "product_uuid");
  s.boardSerials = readOne(dmi + "board_serial");
  s.systemSerials = readOne(dmi + "product_serial");
  if (DIR* dir = ::opendir((root + "/sys/block").c_str())) {
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // The first path that opens wins, so a block device adds at most one serial.
      for (const char* leaf : {"/device/serial", "/serial"}) {
        auto value = readOne(root + "/sys/block/" + name + leaf);
        if (!value.empty()) {
          s.diskSerials.push_back(value.front());
          break;
        }
      }
    }
    ::closedir(dir);
  }
  s.machineIDs = readOne(root + "/etc/machine-id");
  return s;
}

}  // namespace velora::ternwick::machine
