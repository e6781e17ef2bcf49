// Test helpers that both platforms share: a fresh temporary folder removed with its
// contents, paths as UTF-8 text (Windows paths are wide strings underneath) and a file
// reader.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velora::testsupport {

// The path as UTF-8 with the platform's own separators.
std::string PathUtf8(const std::filesystem::path& path);
// A UTF-8 text as a path (a plain std::filesystem::path(string) would read the text in
// the Windows code page).
std::filesystem::path Utf8Path(std::string_view text);
// The whole file's bytes ("" when it cannot be read).
std::string ReadTestFile(const std::filesystem::path& path);

// A new folder under the system's temporary folder, private to this user, named
// "<prefix>-<random>". The folder and everything in it go with the object.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "velora-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The folder as UTF-8 text.
  const std::string& str() const { return text_; }
  // "<folder>/<name>" as UTF-8 text ('/' is a separator on both platforms).
  std::string operator/(std::string_view name) const;

 private:
  std::filesystem::path path_;
  std::string text_;
};

}  // namespace velora::testsupport
