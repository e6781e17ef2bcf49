/*
 * Creates uniquely named folders under the system's temporary folder and deletes them with their
 * owner, keeping each name both as a path and as UTF-8 text. All conversions go through the two
 * UTF-8 helpers, so prefixes outside ASCII work on both platforms.
 */
#include "testsupport/temp_dir.h"

#include "internal/runtime/utf8_path.h"
#include "testsupport/file_mode.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace velora::testsupport {

namespace fs = std::filesystem;

std::string PathUtf8(const fs::path& path) { return PathToUtf8(path); }

fs::path Utf8Path(std::string_view text) { return PathFromUtf8(text); }

std::string ReadTestFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  // A file that did not open adds nothing to the stream, so the result is "".
  bytes << in.rdbuf();
  return bytes.str();
}

TempDir::TempDir(std::string_view prefix) {
  std::random_device random;
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Two 8-digit hex numbers and the final NUL: 8 + 8 + 1 = 17.
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%08x%08x", random(), random());
    fs::path candidate = base / Utf8Path(std::string(prefix) + "-" + suffix);
    std::error_code ec;
    // False with ec clear means the folder already exists, so the next name is tried; false with
    // ec set throws below.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      text_ = PathUtf8(candidate);
      // Like mkdtemp: nobody else may look in (state writers check their folders).
      if (!SetTestFileMode(text_, 0700)) {
        // The destructor does not run when a constructor throws, so the folder is removed here.
        fs::remove(candidate, ec);
        throw std::runtime_error("make " + text_ + " private");
      }
      return;
    }
    if (ec) throw std::system_error(ec, "create temporary folder " + PathUtf8(candidate));
  }
  throw std::runtime_error("no free temporary folder name");
}

TempDir::~TempDir() {
  // The error_code overload reports failures without throwing, as a destructor must.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const { return text_ + "/" + std::string(name); }

}  // namespace velora::testsupport
