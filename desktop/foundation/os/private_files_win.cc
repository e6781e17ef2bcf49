/*
 * Creates, opens, checks and locks state files and folders whose access lists keep other users
 * out. The checks read the owner and access list from an open handle rather than from the path,
 * turn them into an AccessDescriptor and pass it to the rule shared with other platforms. Links
 * and junctions are opened as themselves, so that they can be recognised and refused. Locking
 * joins the steps in a fixed order: prepare the folder, create or open the file, check it, then
 * lock one byte. The only state kept between calls is the handle inside PrivateFile.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <filesystem>

#include "desktop/foundation/os/access_rule.h"
#include "desktop/foundation/os/private_files.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf16.h"
#include "internal/runtime/windows_security_win.h"

namespace velora {
namespace {

// Opening with full sharing never shuts anyone out, so exclusion rests on LockFileEx alone. It
// also lets advancedMakePrivateFile open a path again while the first handle is still held.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Wraps two sentinel errors so that callers can branch with Is instead of on Windows codes. A
// missing parent folder (ERROR_PATH_NOT_FOUND) counts as a missing file.
Error FileError(const char* op, const std::string& path, DWORD err) {
  if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) return Errorf("%s %s: %w", op, path, errPrivateFileExists);
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Errorf("%s %s: %w", op, path, errPrivateFileMissing);
  return Errorf("%s %s: Windows error %d", op, path, static_cast<unsigned>(err));
}

HANDLE AsHandle(intptr_t h) { return reinterpret_cast<HANDLE>(h); }

// Compares the normalised text of both paths without regard to case, so "x\.\A.lock" equals
// "x\a.lock". Nothing is looked up on disk, so the file need not exist yet.
bool IsForwardingLock(const std::string& path) {
  auto clean = [](const std::string& p) {
    return std::filesystem::path(Utf8ToWide(p)).lexically_normal().wstring();
  };
  return _wcsicmp(clean(path).c_str(), clean(advancedForwardingLockPath()).c_str()) == 0;
}

// Supplies the SDDL text for a new file and also for its new folder. The forwarding lock has a
// fixed text that does not depend on the current user, so it needs no SID lookup.
Result<std::string> SecurityTextFor(const std::string& path) {
  if (IsForwardingLock(path)) return std::string(kForwardingLockSecurity);
  Result<std::string> user = ProcessUserSid();
  if (!user.ok()) return user.error();
  return advancedPrivateSecurity(*user);
}

// The owner and access list of an open handle, described for the portable rule.
Result<AccessDescriptor> DescribeHandle(HANDLE h) {
  // owner and dacl will point into the block returned in sd, so everything needed from them must
  // be copied out before LocalFree.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                             nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return WindowsError("read security information", rc);
  AccessDescriptor d;
  if (Result<std::string> sid = SidToString(owner); sid.ok()) d.owner_sid = *sid;
  // A null access list grants everyone full access, while an empty one grants nobody. Both would
  // leave entries empty, so this flag keeps them apart.
  d.unrestricted = dacl == nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw)) continue;
    auto* header = static_cast<ACE_HEADER*>(raw);
    AccessEntry entry;
    // An inherit-only entry does not apply to this object, only to children created in it, so the
    // rule has to be able to tell it from an effective one.
    entry.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Allowed and denied entries have the same layout, so one cast serves both. Other types can
      // keep their SID at a different offset, so only their kind is recorded.
      auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
      entry.kind = header->AceType == ACCESS_ALLOWED_ACE_TYPE ? AccessEntry::Kind::kAllowed : AccessEntry::Kind::kDenied;
      entry.mask = ace->Mask;
      if (Result<std::string> sid = SidToString(reinterpret_cast<PSID>(&ace->SidStart)); sid.ok()) entry.sid = *sid;
    } else {
      entry.kind = AccessEntry::Kind::kOther;
    }
    d.entries.push_back(entry);
  }
  LocalFree(sd);
  return d;
}

Error CheckHandleRule(HANDLE h, uint32_t extra_mask) {
  Result<std::string> user = ProcessUserSid();
  if (!user.ok()) return user.error();
  Result<AccessDescriptor> d = DescribeHandle(h);
  if (!d.ok()) return d.error();
  return advancedCheckHandleAccess(*d, *user, extra_mask);
}

// A bare name such as "state.json" has an empty parent, which becomes "." so that later calls get
// a usable folder path.
std::string FolderOf(const std::string& file_path) {
  std::wstring dir = std::filesystem::path(Utf8ToWide(file_path)).parent_path().wstring();
  return dir.empty() ? "." : WideToUtf8(dir);
}

// Creates missing parents as well and accepts a folder that already exists. The error_code
// overload reports failure without throwing.
Error MakeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(Utf8ToWide(dir)), ec);
  if (ec) return Errorf("mkdir %s: %s", dir, ec.message());
  return Error();
}

// CreateFileW opens a directory only with backup semantics. The reparse flag yields the junction
// itself, so the callers' attribute check sees it instead of its target.
HANDLE OpenFolder(const std::string& dir, DWORD access) {
  return CreateFileW(Utf8ToWide(dir).c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

// The value -1 means no handle, so a second Close does nothing.
void PrivateFile::Close() {
  if (handle_ != -1) CloseHandle(AsHandle(handle_));
  handle_ = -1;
}

// Reports whether the token is elevated, so an administrator running without elevation counts as
// unprivileged. A failed query gives false as well.
bool gatewayPlatformPrivileged() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) &&
                  elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

// The access list is part of the creation itself, so the file is never present with looser
// inherited rights. CREATE_NEW matters here: opening an existing file would ignore these security
// attributes.
Result<PrivateFile> advancedCreatePrivateFile(const std::string& path) {
  Result<std::string> sddl = SecurityTextFor(path);
  if (!sddl.ok()) return sddl.error();
  SddlDescriptor descriptor(*sddl);
  if (descriptor.error()) return descriptor.error();
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC | READ_CONTROL, kShareAll,
                         &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FileError("create", path, GetLastError());
  return PrivateFile(reinterpret_cast<intptr_t>(h), path);
}

Error advancedCheckFileAccess(const PrivateFile& file, uint32_t extra_mask) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(AsHandle(file.native()), &info)) {
    return FileError("stat", file.path(), GetLastError());
  }
  // A link count other than 1 means the same file can be reached under another name, possibly in a
  // folder with other rules.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nNumberOfLinks != 1) {
    return Error::New("advanced state must be a regular file without links or reparse points");
  }
  return CheckHandleRule(AsHandle(file.native()), extra_mask);
}

// Checks the handle after opening, not the path before it, so the file that passed is the one
// later read even if the path is replaced meanwhile.
Result<PrivateFile> advancedOpenVerifiedFile(const std::string& path, uint32_t extra_mask) {
  HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FileError("open", path, GetLastError());
  PrivateFile file(reinterpret_cast<intptr_t>(h), path);
  if (Error err = advancedCheckFileAccess(file, extra_mask)) return err;
  return file;
}

// Reads from the current position up to max_bytes. A longer file is cut there without an error, so
// a result of exactly max_bytes does not prove that the end was reached.
Result<std::string> advancedReadFile(const PrivateFile& file, size_t max_bytes) {
  std::string content(max_bytes, '\0');
  size_t got = 0;
  while (got < max_bytes) {
    // ReadFile counts in a DWORD, so each request is capped at 1 GiB; a 3 GiB limit takes at least
    // three rounds.
    DWORD want = static_cast<DWORD>(std::min<size_t>(max_bytes - got, 1u << 30));
    DWORD n = 0;
    if (!ReadFile(AsHandle(file.native()), content.data() + got, want, &n, nullptr)) {
      return FileError("read", file.path(), GetLastError());
    }
    // A successful read of zero bytes marks the end of the file.
    if (n == 0) break;
    got += n;
  }
  content.resize(got);
  return content;
}

Error advancedMakePrivateFile(const PrivateFile& file) {
  Result<std::string> user = ProcessUserSid();
  if (!user.ok()) return user.error();
  SddlDescriptor descriptor(advancedPrivateSecurity(*user));
  if (descriptor.error()) return descriptor.error();
  // Changing the access list needs WRITE_DAC, which a handle from advancedOpenVerifiedFile lacks,
  // so the path is opened again with that right.
  HANDLE again = CreateFileW(Utf8ToWide(file.path()).c_str(), WRITE_DAC | READ_CONTROL, kShareAll, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (again == INVALID_HANDLE_VALUE) return FileError("open", file.path(), GetLastError());
  BY_HANDLE_FILE_INFORMATION original{}, reopened{};
  // Volume serial number and file index together identify a file, so equal values show that the
  // path still leads to the file the caller holds.
  bool same = GetFileInformationByHandle(AsHandle(file.native()), &original) &&
              GetFileInformationByHandle(again, &reopened) &&
              original.dwVolumeSerialNumber == reopened.dwVolumeSerialNumber &&
              original.nFileIndexHigh == reopened.nFileIndexHigh && original.nFileIndexLow == reopened.nFileIndexLow &&
              reopened.nNumberOfLinks == 1 && (reopened.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  Error err;
  if (!same) {
    err = Error::New("advanced private file identity changed");
  } else {
    // Applied through the handle just compared, so swapping the path now has no effect. The
    // protected flag stops entries inherited from the folder from being merged back in.
    DWORD rc = SetSecurityInfo(again, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, descriptor.dacl(), nullptr);
    if (rc != ERROR_SUCCESS) err = WindowsError("set private access list", rc);
  }
  CloseHandle(again);
  return err;
}

Error routeSyncStateDirectory(const std::string& file_path) {
  std::string dir = FolderOf(file_path);
  // Must be asked before MakeDirs, after which the folder exists in either case. Only a folder
  // that was absent gets a new access list; an existing one is checked but left unchanged.
  DWORD before = GetFileAttributesW(Utf8ToWide(dir).c_str());
  bool existed = before != INVALID_FILE_ATTRIBUTES;
  if (Error err = MakeDirs(dir)) return err;
  HANDLE h = OpenFolder(dir, WRITE_DAC | WRITE_OWNER | READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return FileError("open", dir, GetLastError());
  Error err;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    err = FileError("stat", dir, GetLastError());
  } else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    err = Error::New("advanced state directory cannot be a reparse point");
  } else if (!existed) {
    bool forwarding = IsForwardingLock(file_path);
    Result<std::string> sddl = SecurityTextFor(file_path);
    if (!sddl.ok()) {
      err = sddl.error();
    } else {
      SddlDescriptor descriptor(*sddl);
      err = descriptor.error();
      if (!err) {
        SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
        // Replacing the owner is why the folder was opened with WRITE_OWNER. Other folders keep
        // the owner they were created with.
        if (forwarding) what |= OWNER_SECURITY_INFORMATION;
        DWORD rc = SetSecurityInfo(h, SE_FILE_OBJECT, what, forwarding ? descriptor.owner() : nullptr, nullptr,
                                   descriptor.dacl(), nullptr);
        if (rc != ERROR_SUCCESS) err = WindowsError("protect advanced state directory", rc);
      }
    }
  }
  // Runs for new folders too, so the list just written has to satisfy the same rule as an existing
  // one.
  if (!err) err = CheckHandleRule(h, 0);
  CloseHandle(h);
  return err;
}

// Never writes an access list: a new folder keeps what it inherits and still has to pass. The
// extra mask is the difference from the state folder check, which passes 0.
Error guiProfileStateDirectory(const std::string& file_path) {
  std::string dir = FolderOf(file_path);
  if (Error err = MakeDirs(dir)) return err;
  HANDLE h = OpenFolder(dir, READ_CONTROL | FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE) return FileError("open", dir, GetLastError());
  Error err;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    err = Error::New("GUI profile directory must be a regular directory without reparse points");
  } else {
    err = CheckHandleRule(h, kAdvancedReadExecuteMask);
  }
  CloseHandle(h);
  return err;
}

Result<PrivateFile> lockGatewayFile(const std::string& path, bool shared) {
  if (Error err = routeSyncStateDirectory(path)) return err;
  Result<PrivateFile> file = advancedCreatePrivateFile(path);
  if (!file.ok()) {
    // Only an existing file leads on to a plain open; any other failure ends the attempt. Trying
    // to create first gives a new lock file its private list from the start.
    if (!file.error().Is(errPrivateFileExists)) return file.error();
    HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return FileError("open", path, GetLastError());
    file = PrivateFile(reinterpret_cast<intptr_t>(h), path);
  }
  if (Error err = advancedCheckFileAccess(*file, 0)) return err;
  // The zeroed OVERLAPPED places the lock at offset 0, with a length of 1 byte. Windows allows
  // locking past the end of a file, so an empty lock file works.
  OVERLAPPED at{};
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK);
  if (!LockFileEx(AsHandle(file->native()), flags, 0, 1, 0, &at)) {
    return Errorf("advanced state is in use: %w", WindowsError("lock", GetLastError()));
  }
  return file;
}

// The range must match the locked one exactly: offset 0, length 1. The handle stays open for the
// caller to close.
void unlockGatewayFile(const PrivateFile& file) {
  OVERLAPPED at{};
  UnlockFileEx(AsHandle(file.native()), 0, 1, 0, &at);
}

}  // namespace velora
