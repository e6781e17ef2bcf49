// A reader-writer lock for both platforms. With mingw, std::shared_mutex sits on a
// winpthreads rwlock whose static initialiser is completed at first use without
// exclusion: threads that take a fresh lock at the same moment can all get it, and an
// update is lost. Windows therefore gets a slim reader-writer lock, which is ready as
// zeroed memory; elsewhere this is std::shared_mutex.
#pragma once

#include <shared_mutex>

namespace velora {

#ifdef _WIN32
class SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  void* lock_ = nullptr;  // an SRWLOCK: one pointer, SRWLOCK_INIT is all zeroes
};
#else
using SharedMutex = std::shared_mutex;
#endif

}  // namespace velora
