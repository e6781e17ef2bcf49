/*
 * Implements SharedMutex's Windows methods by passing its pointer-sized lock_ to the slim
 * reader-writer lock calls, which keeps windows.h out of the header.
 */
#include "internal/runtime/shared_mutex.h"

#include <windows.h>

namespace velora {
namespace {

// Srw() reinterprets the void* member as an SRWLOCK, so a difference in size has to stop the
// build.
static_assert(sizeof(SRWLOCK) == sizeof(void*), "an SRWLOCK is one pointer");

PSRWLOCK Srw(void** lock) { return reinterpret_cast<PSRWLOCK>(lock); }

}  // namespace

void SharedMutex::lock() { AcquireSRWLockExclusive(Srw(&lock_)); }
bool SharedMutex::try_lock() { return TryAcquireSRWLockExclusive(Srw(&lock_)) != 0; }
void SharedMutex::unlock() { ReleaseSRWLockExclusive(Srw(&lock_)); }
void SharedMutex::lock_shared() { AcquireSRWLockShared(Srw(&lock_)); }
bool SharedMutex::try_lock_shared() { return TryAcquireSRWLockShared(Srw(&lock_)) != 0; }
void SharedMutex::unlock_shared() { ReleaseSRWLockShared(Srw(&lock_)); }

}  // namespace velora
