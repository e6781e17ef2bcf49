/*
 * Keeps each secret in a file of its own, named by a digest of its target. Get, Set and Delete
 * start alike: the key becomes a target, and EntryPath vets the folder and derives the file path.
 * Get and Delete then go through ReadEntry, so an entry that fails its checks is neither returned
 * nor removed, while Set replaces the file without reading the old content. Absence is reported as
 * credentialNotFound; failures of the folder or the entry are wrapped with the name of the
 * operation.
 */
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <optional>

#include "desktop/foundation/os/linux_credential_store.h"
#include "desktop/foundation/os/state_store.h"
#include "internal/runtime/atomic_file.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// The entry name of a target: 64 hex digits whatever the key's length or script.
std::string EntryName(const std::string& target) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(target.data(), target.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // High half first: the byte 0xA7 becomes "a7", so the 32 digest bytes give 64 digits.
  for (unsigned int i = 0; i < length; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

// Entry content: the target's length in decimal, a line break, the target, the secret.
std::string EncodeEntry(const std::string& target, const std::string& secret) {
  // The length prefix means neither part needs escaping: target "ab" with secret "x\ny" is stored
  // as "2\nabx\ny". Lengths are in bytes.
  return std::to_string(target.size()) + "\n" + target + secret;
}

// The secret of an entry that holds exactly `target`; nothing for any other content.
std::optional<std::string> DecodeEntry(const std::string& content, const std::string& target) {
  size_t newline = content.find('\n');
  // A 64-bit size has at most 20 decimal digits, so a later line break cannot end a valid length.
  if (newline == std::string::npos || newline == 0 || newline > 20) return std::nullopt;
  size_t length = 0;
  auto [end, ec] = std::from_chars(content.data(), content.data() + newline, length);
  // The number must fill everything before the line break, so "2x\n" is refused.
  if (ec != std::errc() || end != content.data() + newline || length != target.size()) return std::nullopt;
  // The subtraction cannot wrap, as the line break lies inside the content. For target "ab" and
  // content "2\nabS", three bytes follow the break, two match the target, and the secret starts at
  // offset 4: "S". An empty secret is valid.
  if (content.size() - newline - 1 < length || content.compare(newline + 1, length, target) != 0) return std::nullopt;
  return content.substr(newline + 1 + length);
}

// The mask 077 covers all group and other bits; the owner must be the effective user, not the real
// one.
bool Private(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

// Why the folder `dir` may not hold secrets, and what it needs instead; none when it may.
Error FolderProblem(const std::string& dir, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return Errorf("credential folder %s is not a directory; remove it", dir);
  if (st.st_uid != ::geteuid()) {
    return Errorf("credential folder %s belongs to user %d; it must belong to user %d with mode 0700", dir,
                  static_cast<int>(st.st_uid), static_cast<int>(::geteuid()));
  }
  if ((st.st_mode & 077) != 0) {
    return Errorf("credential folder %s has mode %04o; it must have mode 0700 (chmod 700 %s)", dir,
                  static_cast<int>(st.st_mode & 07777), dir);
  }
  return Error();
}

}  // namespace

std::string linuxCredentialDir() { return (std::filesystem::path(networkStateDir()) / "credentials").string(); }

Result<std::string> LinuxCredentialStore::EntryPath(const std::string& target, bool create, bool reading) {
  if (create) {
    std::filesystem::path built;
    // Makes each prefix in turn, as mkdir creates one level at a time. EEXIST is normal for the
    // upper levels; whether the last one is truly a folder is settled by the lstat below.
    for (const auto& part : std::filesystem::path(dir_)) {
      built /= part;
      if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
        return Errorf("create credential folder %s: %s", built.string(), std::strerror(errno));
      }
    }
  }
  struct stat st {};
  // lstat does not follow a link at dir_, so FolderProblem sees the link itself and refuses it as
  // no directory.
  if (::lstat(dir_.c_str(), &st) != 0) {
    // A missing folder is no error here: the later open then fails with ENOENT, which callers
    // report as credentialNotFound.
    if (errno == ENOENT) return (std::filesystem::path(dir_) / EntryName(target)).string();
    return Errorf("credential folder %s: %s", dir_, std::strerror(errno));
  }
  // An entry checks its own privacy when read; removing one needs only a real folder.
  if (Error problem = FolderProblem(dir_, st); problem && (reading || !S_ISDIR(st.st_mode))) return problem;
  return (std::filesystem::path(dir_) / EntryName(target)).string();
}

Result<std::string> LinuxCredentialStore::ReadEntry(const std::string& path, const std::string& target,
                                                    bool* missing) {
  *missing = false;
  // O_NOFOLLOW makes a link fail to open, and O_NONBLOCK keeps a FIFO in the entry's place from
  // blocking the call.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return Errorf("open %s: %s", path, std::strerror(errno));
  }
  struct stat st {};
  // Checks the open descriptor rather than the path, so the file that is checked is the file that
  // is read. A link count other than 1 means that another name reaches it too.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || !Private(st)) {
    ::close(fd);
    return Errorf("credential entry is not private: %s", path);
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      int err = errno;
      ::close(fd);
      return Errorf("read %s: %s", path, std::strerror(err));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  std::optional<std::string> decoded = DecodeEntry(content, target);
  // `*missing` stays false here, so callers report damage and not absence.
  if (!decoded) return Errorf("credential entry does not hold its key: %s", path);
  return *decoded;
}

Result<std::string> LinuxCredentialStore::Get(const std::string& key) {
  Result<std::string> target = windowsCredentialTarget(key);
  if (!target.ok()) return target.error();
  Result<std::string> path = EntryPath(*target, false, true);
  if (!path.ok()) return Errorf("read credential: %w", path.error());
  bool missing = false;
  Result<std::string> secret = ReadEntry(*path, *target, &missing);
  if (secret.ok()) return secret;
  if (missing) return credentialNotFound(key);
  return Errorf("read credential: %w", secret.error());
}

Error LinuxCredentialStore::Set(const std::string& key, const std::string& secret) {
  Result<std::string> target = windowsCredentialTarget(key);
  if (!target.ok()) return target.error();
  Result<std::string> path = EntryPath(*target, true, true);
  if (!path.ok()) return Errorf("write credential: %w", path.error());
  struct stat st {};
  // Refuses a link, folder or other special file in the entry's place. No entry, or a regular file
  // with any content, passes, so Set can replace a damaged entry.
  if (::lstat(path->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Errorf("write credential: %w", Errorf("credential entry is not a regular file: %s", *path));
  }
  if (Error err = WriteFileAtomic(*path, EncodeEntry(*target, secret), 0600)) {
    return Errorf("write credential: %w", err);
  }
  return Error();
}

Error LinuxCredentialStore::Delete(const std::string& key) {
  Result<std::string> target = windowsCredentialTarget(key);
  if (!target.ok()) return target.error();
  // With `reading` false a loose mode or foreign owner of the folder is let through; something
  // that is not a folder still fails.
  Result<std::string> path = EntryPath(*target, false, false);
  if (!path.ok()) return Errorf("read credential for deletion: %w", path.error());
  bool missing = false;
  // The secret itself is not needed; the read proves that the file holds this target before it is
  // unlinked, and tells whether it exists at all.
  Result<std::string> existing = ReadEntry(*path, *target, &missing);
  if (!existing.ok()) {
    if (missing) return credentialNotFound(key);
    return Errorf("read credential for deletion: %w", existing.error());
  }
  if (::unlink(path->c_str()) != 0) {
    return Errorf("delete credential: %w", Errorf("remove %s: %s", *path, std::strerror(errno)));
  }
  return Error();
}

}  // namespace velora
