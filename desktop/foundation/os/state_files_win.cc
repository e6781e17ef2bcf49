// Windows form of the recovery state folder checks: owner and access list through the
// security API, links and reparse points refused, the folder given a protected access
// list that files created inside inherit.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>

#include "desktop/foundation/os/state_files.h"
#include "desktop/foundation/os/state_security.h"
#include "internal/runtime/format.h"
#include "internal/runtime/utf16.h"
#include "internal/runtime/windows_security_win.h"

namespace velora {
namespace {

// What a path is without following it. The checks refuse kLink and kReparse with different
// messages, and callers turn kMissing into an error or skip it.
enum class PathKind { kMissing, kFile, kDirectory, kLink, kReparse };

// Goes through UTF-16 because a narrow path on Windows would be read in the active code page and
// not as UTF-8.
std::string BaseName(const std::string& path) {
  return WideToUtf8(std::filesystem::path(Utf8ToWide(path)).filename().wstring());
}

std::string ParentOf(const std::string& path) {
  std::wstring parent = std::filesystem::path(Utf8ToWide(path)).parent_path().wstring();
  // A bare file name has no parent, so the current folder is used.
  return parent.empty() ? "." : WideToUtf8(parent);
}

// A no-follow status query: the attributes of the path itself, and for a reparse point
// its tag (symbolic links and junctions count as links).
Result<PathKind> NoFollowKind(const std::string& path) {
  std::wstring wide = Utf8ToWide(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    DWORD err = GetLastError();
    // The second code means that a parent folder is missing, which also makes the path absent.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return PathKind::kMissing;
    return WindowsError(("status " + path).c_str(), err);
  }
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // The attributes show that a reparse point exists but not its kind; the find data carries the
    // tag in dwReserved0.
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(wide.c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
    if (find != INVALID_HANDLE_VALUE &&
        (data.dwReserved0 == IO_REPARSE_TAG_SYMLINK || data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT)) {
      return PathKind::kLink;
    }
    // Also reached when the find call fails, so an unknown tag is still treated as a reparse point
    // and refused.
    return PathKind::kReparse;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? PathKind::kDirectory : PathKind::kFile;
}

// Gives an absent path the same testable cause as the Linux form does.
Error MissingError(const std::string& path) { return Errorf("status %s: %w", path, kErrStateFileNotExist); }

// Copies the owner and the access list of a path into plain strings and numbers, so that
// checkStateSecurity can judge them without Windows types. It makes no judgement itself.
Result<StateSecurity> ReadSecurity(const std::string& path) {
  std::wstring wide = Utf8ToWide(path);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  // The owner and list pointers point into this one block, so it is freed at the end, after
  // everything has been copied out.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                                   &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return WindowsError(("read security of " + path).c_str(), rc);
  StateSecurity security;
  Result<std::string> owner_sid = SidToString(owner);
  if (owner_sid.ok()) security.owner_sid = *owner_sid;
  BOOL present = FALSE, defaulted = FALSE;
  PACL list = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted);
  security.has_dacl = present != FALSE;
  // A present but null list grants everyone full access, while a list with no entries grants
  // nobody any. The two must stay distinguishable.
  security.null_dacl = present && list == nullptr;
  // A null list has no AceCount to read, so the loop tests the pointer first.
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(list, i, &raw)) continue;
    auto* header = static_cast<ACE_HEADER*>(raw);
    StateAccessEntry entry;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      // Both entry kinds share the layout header, mask, SID.
      auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
      entry.kind = header->AceType == ACCESS_ALLOWED_ACE_TYPE ? StateAccessEntry::Kind::kAllowed
                                                              : StateAccessEntry::Kind::kDenied;
      entry.mask = ace->Mask;
      // SidStart is the first part of a SID stored inline in the entry, so its address serves as
      // the SID pointer.
      Result<std::string> sid = SidToString(reinterpret_cast<PSID>(&ace->SidStart));
      if (sid.ok()) entry.sid = *sid;
    } else {
      // Other kinds may have a different layout, so neither mask nor SID is read; the entry is
      // still recorded.
      entry.kind = StateAccessEntry::Kind::kOther;
    }
    security.entries.push_back(entry);
  }
  LocalFree(descriptor);
  return security;
}

// Steps 1 to 5 of the protection check for a path whose kind is known.
Error CheckProtection(const std::string& path, PathKind kind) {
  // Links and reparse points are turned away before the security query, which could otherwise
  // describe the target instead of the path.
  if (kind == PathKind::kLink) return Errorf("recovery state must be private and not a symlink: %s", BaseName(path));
  if (kind == PathKind::kReparse) return Errorf("recovery state cannot be a reparse point: %s", path);
  Result<std::string> user = ProcessUserSid();
  if (!user.ok()) return user.error();
  Result<StateSecurity> security = ReadSecurity(path);
  if (!security.ok()) return security.error();
  // The trusted set depends on the user running this process, so it is built for each check.
  return checkStateSecurity(path, *security, stateTrustedSIDs(*user));
}

// Volume serial number and file index, which together tell whether two handles refer to the same
// file. readPrivateStateFile compares the one taken before its open with the one of the opened
// handle.
struct FileIdentity {
  DWORD volume = 0;
  DWORD index_high = 0;
  DWORD index_low = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return {};
  return {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// Asks for attribute access alone and shares everything, so it does not get in the way of other
// users of the file. The open flags make it look at a reparse point itself and also allow folders.
Result<FileIdentity> PathIdentity(const std::string& path) {
  HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WindowsError(("status " + path).c_str(), GetLastError());
  FileIdentity id = IdentityOf(h);
  CloseHandle(h);
  return id;
}

}  // namespace

Error checkPrivateState(const std::string& path) {
  Result<PathKind> kind = NoFollowKind(path);
  if (!kind.ok()) return kind.error();
  if (*kind == PathKind::kMissing) return MissingError(path);
  // The kind found above is passed on, so the path is not classified twice.
  return CheckProtection(path, *kind);
}

// Works in three stages: refuse a wrong or foreign-owned folder, check each known state file, then
// replace the folder's access list and check the result. Nothing is changed until the checks have
// passed.
Error prepareStateDirectory(const std::string& dir) {
  Result<PathKind> kind = NoFollowKind(dir);
  if (!kind.ok()) return kind.error();
  if (*kind == PathKind::kMissing) return MissingError(dir);
  if (*kind == PathKind::kLink) return Errorf("recovery state directory cannot be a symlink: %s", dir);
  if (*kind == PathKind::kReparse) return Errorf("recovery state cannot be a reparse point: %s", dir);
  Result<std::string> user = ProcessUserSid();
  if (!user.ok()) return user.error();
  Result<StateSecurity> security = ReadSecurity(dir);
  if (!security.ok()) return security.error();
  // Just the owner is tested at this point. The access list is about to be replaced, so a list
  // that is too open is corrected and not refused.
  if (!trustedStateSID(security->owner_sid, stateTrustedSIDs(*user))) {
    return Errorf("recovery state is not owned by this user, SYSTEM or Administrators: %s", dir);
  }
  for (const std::string& name : kCheckedStateFileNames) {
    std::string file = WideToUtf8((std::filesystem::path(Utf8ToWide(dir)) / Utf8ToWide(name)).wstring());
    Result<PathKind> file_kind = NoFollowKind(file);
    if (!file_kind.ok()) return file_kind.error();
    // State files are created on demand, so an absent one is no error.
    if (*file_kind == PathKind::kMissing) continue;
    // A folder, link or other reparse point under a state file's name stops the write.
    if (*file_kind != PathKind::kFile) return Errorf("invalid existing recovery state: %s", file);
    if (Error err = CheckProtection(file, *file_kind)) return err;
  }
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // The rules are written as SDDL text for the current user and turned into a binary descriptor by
  // the system.
  std::wstring sddl = Utf8ToWide(stateDirectorySDDL(*user));
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return WindowsError("build recovery state access list", GetLastError());
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  // Applying a null list would open the folder to everyone, so this ends with an error instead.
  if (!present || dacl == nullptr) {
    LocalFree(descriptor);
    return kErrStateNoAccessList;
  }
  // The call below takes a non-const name pointer, hence a local string and data().
  std::wstring wide = Utf8ToWide(dir);
  // The protected flag stops entries of the parent folder from being inherited. The owner and
  // group are passed as null and stay as they are.
  DWORD rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, dacl, nullptr);
  // `dacl` points into the descriptor, so it may be freed only after the call that applies it.
  LocalFree(descriptor);
  if (rc != ERROR_SUCCESS) return WindowsError(("protect recovery state directory " + dir).c_str(), rc);
  // Reads the folder again, so success means that the list now in force passes the same test as
  // any state path.
  return checkPrivateState(dir);
}

Error prepareStateWrite(const std::string& path) {
  std::string dir = ParentOf(path);
  std::error_code ec;
  // The error_code form reports failure without throwing, and a folder that already exists is not
  // an error.
  std::filesystem::create_directories(std::filesystem::path(Utf8ToWide(dir)), ec);
  if (ec) return Errorf("mkdir %s: %s", dir, ec.message());
  Result<PathKind> dir_kind = NoFollowKind(dir);
  if (!dir_kind.ok()) return dir_kind.error();
  // Creation can succeed on a link to a folder, so the kind is checked separately without
  // following it.
  if (*dir_kind != PathKind::kDirectory) return Errorf("invalid recovery state directory: %s", dir);
  Result<PathKind> kind = NoFollowKind(path);
  if (!kind.ok()) return kind.error();
  // A missing target will be created by the write; an existing one must be a plain file and pass
  // the protection check.
  if (*kind != PathKind::kMissing) {
    if (*kind != PathKind::kFile) return Errorf("invalid recovery state file: %s", path);
    if (Error err = CheckProtection(path, *kind)) return err;
  }
  return prepareStateDirectory(dir);
}

// Checks the path, notes the identity of the file behind it, opens it and compares. The name is
// looked up several times, so without the comparison the bytes could come from a file that was
// never checked.
Result<std::string> readPrivateStateFile(const std::string& path, size_t limit) {
  Result<PathKind> kind = NoFollowKind(path);
  if (!kind.ok()) return kind.error();
  if (*kind == PathKind::kMissing) return MissingError(path);
  if (*kind != PathKind::kFile) return Errorf("invalid recovery state file: %s", path);
  if (Error err = CheckProtection(path, *kind)) return err;
  Result<FileIdentity> before = PathIdentity(path);
  if (!before.ok()) return before.error();
  // Opens a reparse point itself and not its target, so a link swapped in after the check is not
  // followed.
  HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return WindowsError(("open " + path).c_str(), GetLastError());
  // Compared before the first read, so no byte of a different file is returned.
  if (!(IdentityOf(h) == *before)) {
    CloseHandle(h);
    return Errorf("recovery state changed while opening: %s", path);
  }
  std::string data;
  char buffer[65536];
  while (data.size() <= limit) {
    // With limit 70000 a long file is read as 65536 and then at most 4465 bytes, 70001 in all. The
    // extra byte shows the caller that the limit was exceeded. The cast loses nothing, as the
    // value is at most 65536.
    DWORD want = static_cast<DWORD>(std::min(sizeof(buffer), limit + 1 - data.size()));
    DWORD got = 0;
    if (!ReadFile(h, buffer, want, &got, nullptr)) {
      // Fetched before CloseHandle, which may replace the last error.
      DWORD err = GetLastError();
      CloseHandle(h);
      return WindowsError(("read recovery state " + path).c_str(), err);
    }
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    data.append(buffer, got);
  }
  CloseHandle(h);
  return data;
}

Error removeNetworkState(const std::string& path) {
  if (!DeleteFileW(Utf8ToWide(path).c_str())) {
    DWORD err = GetLastError();
    // A missing file or parent folder already is the wanted result, so the removal can be repeated
    // without error.
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
      return WindowsError(("remove " + path).c_str(), err);
    }
  }
  return Error();
}

bool stateFilePresent(const std::string& path) {
  Result<PathKind> kind = NoFollowKind(path);
  // A failed query counts as present, so a path that cannot be examined is not mistaken for one
  // without state.
  return !kind.ok() || *kind != PathKind::kMissing;
}

}  // namespace velora
