// The process-wide route journal lock, held by a whole apply or recovery.
#pragma once

#include <mutex>

namespace velora {

std::mutex& RouteJournalLock();

}  // namespace velora
