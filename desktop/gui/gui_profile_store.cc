/*
 * Implements two profile stores: one rereads a whole JSON file on every call and rewrites it on
 * changes, the other works on a map in memory. In the file store each public operation takes mu_,
 * reads the list through Load and readFile, and for a change hands the edited list to Write. Those
 * three helpers take no lock themselves and rely on the caller holding mu_, which isn't recursive.
 * A load error ends the operation before Write, so a file that can't be parsed isn't overwritten
 * by a list that lacks its profiles.
 */
#include "desktop/gui/gui_profile_store.h"
#include "internal/jsontext/json_dump.h"
#include "internal/jsontext/json_text.h"
#include "internal/runtime/shared_mutex.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "desktop/foundation/os/access_rule.h"
#include "desktop/foundation/os/private_files.h"
#include "desktop/gui/gui_data_dir.h"
#include "internal/runtime/atomic_file.h"
#include "internal/runtime/format.h"
#include "internal/runtime/strings.h"
#include "internal/runtime/utf8_path.h"

namespace velora {
namespace {

// A profile file beyond this is not one this program wrote.
constexpr size_t kProfileFileLimit = 16u << 20;

// " d " becomes "d", and "" or "  " becomes "default", so lookups use the trimmed form that Save
// stores.
std::string StoreID(const std::string& id) {
  std::string trimmed = TrimmedString(id);
  return trimmed.empty() ? "default" : trimmed;
}

}  // namespace

// Callers pass the id after mapping, so a lookup of " " is reported as "default". The %w keeps the
// sentinel reachable through Is.
Error guiProfileNotFound(const std::string& id) { return Errorf("%w: %s", errGUIProfileNotFound, id); }

// ---- file store ----

Result<std::vector<GUIProfile>> FileGUIProfileStore::Load() {
  Result<std::vector<GUIProfile>> profiles = readFile();
  if (!profiles.ok()) {
    return Errorf("the profile file %s cannot be read; nothing was changed: %w", path_, profiles.error());
  }
  return profiles;
}

Result<std::vector<GUIProfile>> FileGUIProfileStore::readFile() {
  // This first check applies to every profile file; the stricter one for LAN services has to wait
  // until the content is known.
  Result<PrivateFile> file = advancedOpenVerifiedFile(path_, kAdvancedReadExecuteMask);
  if (!file.ok()) {
    // A file that isn't there yet is an empty store, which lets the first Save go through. Other
    // open errors are passed on.
    if (file.error().Is(errPrivateFileMissing)) return std::vector<GUIProfile>{};
    return Errorf("read GUI profiles: %w", file.error());
  }
  // Asks for one byte past the limit, so that a file of exactly 16777216 bytes passes while a
  // longer one shows up as 16777217.
  Result<std::string> bytes = advancedReadFile(*file, kProfileFileLimit + 1);
  if (!bytes.ok()) return Errorf("read GUI profiles: %w", bytes.error());
  if (bytes->size() > kProfileFileLimit) {
    return Errorf("read GUI profiles: %w", Errorf("file exceeds %d bytes", kProfileFileLimit));
  }
  GUIJson doc;
  try {
    doc = jsontext::ParseOrdered(*bytes);
  } catch (const GUIJson::exception& e) {
    return Errorf("parse GUI profiles: %w", Error::New(e.what()));
  }
  if (!doc.is_object()) return Errorf("parse GUI profiles: %w", Error::New("not a JSON object"));
  // A missing or null version stays 0 and is refused below as unsupported, just like any number
  // other than 1.
  int64_t version = 0;
  if (auto it = doc.find("version"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Errorf("parse GUI profiles: %w", Error::New("version is not an integer"));
    version = it->get<int64_t>();
  }
  if (version != 1) return Errorf("unsupported GUI profiles version %d", version);
  std::vector<GUIProfile> profiles;
  if (auto it = doc.find("profiles"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Errorf("parse GUI profiles: %w", Error::New("profiles is not an array"));
    for (const GUIJson& entry : *it) {
      // One bad entry fails the whole load. Skipping it would make the next Save drop it from
      // disk.
      Result<GUIProfile> profile = fromDiskGUIProfile(entry);
      if (!profile.ok()) return Errorf("parse GUI profiles: %w", profile.error());
      profiles.push_back(std::move(*profile));
    }
  }
  if (std::any_of(profiles.begin(), profiles.end(), isLANServiceGUIProfile)) {
    // Checks the open handle that the bytes came from, not the path again, so the answer is about
    // the same file.
    if (Error err = advancedCheckFileAccess(*file, 0)) return Errorf("verify private GUI profiles file: %w", err);
    if (Error err = guiProfileStateDirectory(path_)) return Errorf("verify private GUI profiles directory: %w", err);
  }
  return profiles;
}

// Writes the list in the order given; sorting is left to List, so the file keeps its store order.
Error FileGUIProfileStore::Write(const std::vector<GUIProfile>& profiles) {
  GUIJson list = GUIJson::array();
  bool lan_service = false;
  for (const GUIProfile& profile : profiles) {
    list.push_back(toDiskGUIProfile(profile));
    lan_service = lan_service || isLANServiceGUIProfile(profile);
  }
  // One LAN service profile is enough to demand the private directory for the whole file, the same
  // condition that readFile applies on the way back.
  if (lan_service) {
    if (Error err = guiProfileStateDirectory(path_)) return Errorf("verify private GUI profiles directory: %w", err);
  } else if (Error err = createGUIFolder(PathToUtf8(PathFromUtf8(path_).parent_path()))) {
    return Errorf("create GUI profile directory: %w", err);
  }
  GUIJson doc = GUIJson::object();
  // Must stay the version readFile accepts, or the store could no longer load its own output.
  doc["version"] = 1;
  doc["profiles"] = std::move(list);
  // The text is complete before the file is touched, so an encoding failure leaves the old file in
  // place.
  std::string text;
  try {
    text = jsontext::Dump(doc, 2) + "\n";
  } catch (const GUIJson::exception& e) {
    return Errorf("encode GUI profiles: %w", Error::New(e.what()));
  }
  // One atomic rename replaces the file: there is never a moment when only a backup
  // holds the profiles.
  if (Error err = WriteFileAtomic(path_, text, 0600)) return Errorf("replace GUI profiles: %w", err);
  return Error();
}

Result<std::vector<GUIProfile>> FileGUIProfileStore::List() {
  std::lock_guard<std::mutex> lock(mu_);
  Result<std::vector<GUIProfile>> loaded = Load();
  if (!loaded.ok()) return loaded.error();
  std::vector<GUIProfile> profiles = std::move(*loaded);
  std::stable_sort(profiles.begin(), profiles.end(), [](const GUIProfile& a, const GUIProfile& b) {
    const bool a_default = a.ID == "default", b_default = b.ID == "default";
    // Names decide only when both or neither are "default"; otherwise a default profile called "Z"
    // would land behind "A".
    if (a_default != b_default) return a_default;
    return a.Name < b.Name;
  });
  return profiles;
}

Result<GUIProfile> FileGUIProfileStore::Get(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string wanted = StoreID(id);
  Result<std::vector<GUIProfile>> loaded = Load();
  if (!loaded.ok()) return loaded.error();
  for (const GUIProfile& profile : *loaded) {
    if (profile.ID == wanted) return cloneGUIProfile(profile);
  }
  return guiProfileNotFound(wanted);
}

Error FileGUIProfileStore::Save(const GUIProfile& profile) {
  std::lock_guard<std::mutex> lock(mu_);
  // Normalised before the search, since the id may change: "  spaced  " has to find an existing
  // "spaced" instead of adding a second entry.
  GUIProfile normalized = normalizeGUIProfile(profile);
  Result<std::vector<GUIProfile>> loaded = Load();
  if (!loaded.ok()) return loaded.error();
  std::vector<GUIProfile> profiles = std::move(*loaded);
  auto it = std::find_if(profiles.begin(), profiles.end(), [&](const GUIProfile& p) { return p.ID == normalized.ID; });
  if (it != profiles.end()) {
    *it = std::move(normalized);
  } else {
    profiles.push_back(std::move(normalized));
  }
  return Write(profiles);
}

Error FileGUIProfileStore::Delete(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string wanted = StoreID(id);
  Result<std::vector<GUIProfile>> loaded = Load();
  if (!loaded.ok()) return loaded.error();
  std::vector<GUIProfile> profiles = std::move(*loaded);
  // The size tells whether something was removed: two entries "d" go from 2 to 0, while an unknown
  // id leaves the count equal and skips the write.
  const size_t before = profiles.size();
  std::erase_if(profiles, [&](const GUIProfile& p) { return p.ID == wanted; });
  if (profiles.size() == before) return guiProfileNotFound(wanted);
  return Write(profiles);
}

// ---- memory store ----

namespace {

// Returns a non-blank id untrimmed. Save stores normalised ids, so " b " doesn't find the profile
// kept as "b".
std::string MemoryID(const std::string& id) { return TrimSpace(id).empty() ? "default" : id; }

}  // namespace

Result<std::vector<GUIProfile>> MemoryGUIProfileStore::List() {
  std::shared_lock<SharedMutex> lock(mu_);
  std::vector<GUIProfile> out;
  for (const auto& [id, profile] : profiles_) out.push_back(cloneGUIProfile(profile));  // map order is id order
  return out;
}

Result<GUIProfile> MemoryGUIProfileStore::Get(const std::string& id) {
  std::shared_lock<SharedMutex> lock(mu_);
  const std::string wanted = MemoryID(id);
  auto it = profiles_.find(wanted);
  if (it == profiles_.end()) return guiProfileNotFound(wanted);
  return cloneGUIProfile(it->second);
}

Error MemoryGUIProfileStore::Save(const GUIProfile& profile) {
  // Needs no shared state, so it runs before the exclusive lock is taken.
  GUIProfile normalized = normalizeGUIProfile(profile);
  std::unique_lock<SharedMutex> lock(mu_);
  std::string id = normalized.ID;
  profiles_[id] = std::move(normalized);
  return Error();
}

Error MemoryGUIProfileStore::Delete(const std::string& id) {
  std::unique_lock<SharedMutex> lock(mu_);
  const std::string wanted = MemoryID(id);
  // erase returns 0 or 1 here, because a map holds each id once.
  if (profiles_.erase(wanted) == 0) return guiProfileNotFound(wanted);
  return Error();
}

}  // namespace velora
