#include "desktop/network/adapterdns/resolver_file_dns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "desktop/network/adapterdns/adapter_dns_family.h"
#include "desktop/network/adapterdns/resolver_file_text.h"
#include "desktop/network/adapter/adapter_identity.h"
#include "internal/runtime/format.h"

namespace velora {
namespace {

// Resolver files are a few lines; anything larger is not one.
constexpr size_t kMaxResolverFile = 64 << 10;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Error SysError(const std::string& what, const std::string& path) {
  return Errorf("%s %s: %s", what, path, std::strerror(errno));
}

// The file's bytes; nullopt when it does not exist. A link or non-regular file fails.
Result<std::optional<std::string>> ReadResolverFile(const std::string& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return Errorf("resolver file %s is a symbolic link", path);
    return SysError("open resolver file", path);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return SysError("stat resolver file", path);
  if (!S_ISREG(st.st_mode)) return Errorf("resolver file %s is not a regular file", path);
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read resolver file", path);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxResolverFile) return Errorf("resolver file %s is too large", path);
  }
  return std::optional<std::string>(std::move(data));
}

Result<std::vector<std::string>> ServersOf(const std::string& data, const std::string& path) {
  auto servers = ResolverFileServers(data);
  if (!servers.ok()) return Errorf("resolver file %s %s", path, servers.error().message());
  return servers;
}

// Rewrites the file's content in place (same inode), refusing a link. The new text goes
// in with one write, padded with blank lines to the old length, and only then is the file
// cut to size: a process killed at any point leaves either the old servers or the new
// ones, never an empty file that a recovery could not recognise as its own.
Error WriteInPlace(const std::string& path, const std::string& data) {
  Fd f;
  f.fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (f.fd < 0) {
    if (errno == ELOOP) return Errorf("resolver file %s is a symbolic link", path);
    return SysError("open resolver file", path);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return SysError("stat resolver file", path);
  if (!S_ISREG(st.st_mode)) return Errorf("resolver file %s is not a regular file", path);
  std::string padded = data;
  if (static_cast<size_t>(st.st_size) > padded.size()) padded.resize(static_cast<size_t>(st.st_size), '\n');
  for (size_t done = 0; done < padded.size();) {
    const ssize_t n = ::pwrite(f.fd, padded.data() + done, padded.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write resolver file", path);
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(f.fd, static_cast<off_t>(data.size())) != 0) return SysError("truncate resolver file", path);
  if (::fsync(f.fd) != 0) return SysError("sync resolver file", path);
  return {};
}

// The text without the blank lines at its end: the padding a cut-short rewrite leaves,
// and the final newline a rewrite adds.
std::string_view Settled(std::string_view text) {
  const size_t end = text.find_last_not_of(" \t\r\n");
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

std::vector<std::string> FamiliesInTurn(const std::vector<std::string>& servers) {
  std::vector<std::string> out = windowsFamilyServers(servers, false);
  for (std::string& v6 : windowsFamilyServers(servers, true)) out.push_back(std::move(v6));
  return out;
}

// A write of the journal's previous servers (the recovery regroups them by family).
bool IsRestore(const std::vector<std::string>& servers, const windowsDNSState& journal) {
  return servers != journal.expected && FamiliesInTurn(servers) == FamiliesInTurn(journal.previous);
}

// A restore of a journaled file whose content is still this program's (the install's
// text, or the original itself after a restore cut short) gives the original bytes back
// unchanged; anything else is rewritten line by line.
bool RestoresOriginal(const std::vector<std::string>& servers, const windowsDNSState& journal,
                      const std::string& now) {
  if (journal.original.empty() || !IsRestore(servers, journal)) return false;
  const std::string_view current = Settled(now);
  return current == Settled(RewriteResolverFileServers(journal.original, journal.expected)) ||
         current == Settled(journal.original);
}

}  // namespace

ResolverFileDns::ResolverFileDns(std::string path) : path_(std::move(path)) {}

Result<windowsAdapterDNS> ResolverFileDns::Read(int64_t index, bool both_families) {
  auto data = ReadResolverFile(path_);
  if (!data.ok()) return data.error();
  windowsAdapterDNS out;
  if (!data->has_value()) return out;
  auto servers = ServersOf(**data, path_);
  if (!servers.ok()) return servers.error();
  out.Exists = true;
  out.InterfaceGUID = AdapterIdentityGUID(static_cast<int>(index), path_);
  out.Servers = both_families ? std::move(*servers) : windowsFamilyServers(*servers, false);
  return out;
}

Result<std::string> ResolverFileDns::Original() {
  auto data = ReadResolverFile(path_);
  if (!data.ok()) return data.error();
  return data->value_or(std::string());
}

Error ResolverFileDns::Write(const std::vector<std::string>& servers,
                             const std::optional<std::vector<std::string>>& expected_current,
                             const windowsDNSState& journal) {
  const bool both = journal.version == 2;
  if (Error err = validateWindowsDNSFamily(servers, both)) return err;
  auto data = ReadResolverFile(path_);
  if (!data.ok()) return data.error();
  if (!data->has_value()) return Errorf("resolver file %s is absent", path_);
  if (AdapterIdentityGUID(static_cast<int>(journal.interface_index), path_) != journal.interface_guid) {
    return Error::New("Windows route adapter identity changed");
  }
  auto current = ServersOf(**data, path_);
  if (!current.ok()) return current.error();
  if (expected_current && (both ? *current : windowsFamilyServers(*current, false)) != *expected_current) {
    return Error::New("Windows adapter DNS changed before owned write");
  }
  if (RestoresOriginal(servers, journal, **data)) {
    return **data == journal.original ? Error() : WriteInPlace(path_, journal.original);
  }
  // A restore keeps the servers in the order the file had them, families interleaved.
  std::vector<std::string> wanted = IsRestore(servers, journal) ? journal.previous : servers;
  if (!both) {  // the IPv4 family only: other servers keep their lines
    for (const std::string& other : windowsFamilyServers(*current, true)) wanted.push_back(other);
  }
  return WriteInPlace(path_, RewriteResolverFileServers(**data, wanted));
}

}  // namespace velora
