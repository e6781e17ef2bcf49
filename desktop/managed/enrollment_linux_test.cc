// Token files behind links and FIFOs (POSIX file kinds).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/managed/enrollment.h"

namespace velora {
namespace {

TEST(EnrollmentToken, LinksAndFifosAreNoRegularFiles) {
  // The process id keeps test processes that run at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("token-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "token";
  std::ofstream(file) << "secret-token\n";
  std::filesystem::create_symlink(file, dir / "link");
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The link's target is a regular file, so its refusal shows that the link itself is judged. The
  // FIFO has no writer: a plain blocking open for reading would hang here.
  for (const auto& path : {dir / "link", fifo}) {
    Result<std::string> token = readEnrollmentToken(path.string(), nullptr);
    ASSERT_FALSE(token.ok()) << path;
    EXPECT_EQ(token.error().message(), "enrollment token file must be a regular file") << path;
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velora
