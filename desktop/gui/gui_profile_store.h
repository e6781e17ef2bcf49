// Where the desktop program keeps its profiles.
//
// GUIProfileStore is the interface the controller uses; every profile that goes in or
// comes out is a separate copy. FileGUIProfileStore keeps gui-profiles.json
// ({"version": 1, "profiles": [...]} in store order, no secrets), replaced as a whole
// through WriteFileAtomic so that the old or the new list is always on disk.
// MemoryGUIProfileStore keeps a map in memory. Missing profiles fail with an error that
// wraps errGUIProfileNotFound.
//
// Thread-safe: the file store holds one lock for each whole operation (load, change,
// rewrite); there is no lock between processes or between two stores on one file.
#pragma once

#include <map>
#include <mutex>
#include "internal/runtime/shared_mutex.h"
#include <string>
#include <vector>

#include "desktop/gui/gui_profile.h"

namespace velora {

class GUIProfileStore {
 public:
  virtual ~GUIProfileStore() = default;
  virtual Result<std::vector<GUIProfile>> List() = 0;
  virtual Result<GUIProfile> Get(const std::string& id) = 0;
  virtual Error Save(const GUIProfile& profile) = 0;
  virtual Error Delete(const std::string& id) = 0;
};

// "GUI profile not found: <id>".
Error guiProfileNotFound(const std::string& id);

class FileGUIProfileStore : public GUIProfileStore {
 public:
  explicit FileGUIProfileStore(std::string path) : path_(std::move(path)) {}

  // "default" first, the others by name in byte order (stable); a missing file is empty.
  Result<std::vector<GUIProfile>> List() override;
  // The id is trimmed; empty means "default".
  Result<GUIProfile> Get(const std::string& id) override;
  // Replaces the first entry with the same id in place, else appends.
  Error Save(const GUIProfile& profile) override;
  // Removes every entry with the id; none removed fails without writing.
  Error Delete(const std::string& id) override;

  const std::string& path() const { return path_; }

 private:
  // The stored profiles; a file that cannot be read or used is named, and left as it is.
  Result<std::vector<GUIProfile>> Load();
  Result<std::vector<GUIProfile>> readFile();
  Error Write(const std::vector<GUIProfile>& profiles);

  const std::string path_;
  std::mutex mu_;
};

class MemoryGUIProfileStore : public GUIProfileStore {
 public:
  // Sorted by id.
  Result<std::vector<GUIProfile>> List() override;
  // Only a blank id becomes "default"; any other id is used as given.
  Result<GUIProfile> Get(const std::string& id) override;
  Error Save(const GUIProfile& profile) override;
  Error Delete(const std::string& id) override;

 private:
  SharedMutex mu_;
  std::map<std::string, GUIProfile> profiles_;
};

}  // namespace velora
