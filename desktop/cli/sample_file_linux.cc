/*
 * Writes the data under a temporary name first, so the final name appears only after the write and
 * close have succeeded.
 */
#include "desktop/cli/sample_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace velora::cli {

Error WriteNewFile(const std::string& path, std::string_view data, const std::string& temp_prefix) {
  std::filesystem::path target(path);
  // A bare name such as "a.yaml" has an empty parent path, hence ".". The temporary file shares
  // the target's folder because a hard link can't cross file systems.
  std::filesystem::path folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  std::string temp = (folder / (temp_prefix + "XXXXXX")).string();
  int fd = ::mkstemp(temp.data());  // created with mode 0600
  if (fd < 0) return Errorf("open %s: %s", temp, std::strerror(errno));
  Error write_err;
  // write may take only part of the data, so each round continues at `done`.
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      write_err = Errorf("write %s: %s", temp, std::strerror(errno));
      break;
    }
    done += static_cast<size_t>(n);
  }
  Error close_err;
  if (::close(fd) != 0) close_err = Errorf("close %s: %s", temp, std::strerror(errno));
  Error result = Error::Join({write_err, close_err});
  if (!result && ::link(temp.c_str(), path.c_str()) != 0) {
    result = Errorf("link %s %s: %s", temp, path, std::strerror(errno));
  }
  ::unlink(temp.c_str());
  return result;
}

}  // namespace velora::cli
