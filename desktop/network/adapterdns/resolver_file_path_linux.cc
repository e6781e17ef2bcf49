/*
 * Finds the namespace by comparing the device and inode of the process's own handle with those of
 * the entries in the named folder; the matching entry's file name becomes NAME in the path.
 */
#include "desktop/network/adapterdns/resolver_file_path.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "internal/runtime/format.h"

namespace velora {

Result<std::string> CurrentResolverFilePath(const ResolverFileRoots& roots) {
  struct stat self {};
  if (::stat(roots.self_namespace.c_str(), &self) != 0) return Errorf("read network namespace %s", roots.self_namespace);
  std::error_code ec;
  // A missing folder sets ec and leaves the loop empty, so the host path is returned.
  for (const auto& entry : std::filesystem::directory_iterator(roots.named_namespaces, ec)) {
    struct stat named {};
    if (::stat(entry.path().c_str(), &named) != 0 || named.st_dev != self.st_dev || named.st_ino != self.st_ino) {
      continue;
    }
    const std::string name = entry.path().filename().string();
    const std::string own = roots.etc + "/netns/" + name + "/resolv.conf";
    struct stat file {};
    // lstat examines the entry itself, so a symbolic link counts as the namespace's own file even
    // when its target is absent.
    if (::lstat(own.c_str(), &file) != 0) {
      return Errorf("network namespace %s has no resolver file of its own (%s)", name, own);
    }
    return own;
  }
  return roots.etc + "/resolv.conf";
}

}  // namespace velora
