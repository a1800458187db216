// How long the redirect pages of one download are still worth waiting for.
#include "download/RedirectPageWait.h"

#include <algorithm>

#include "download/EngineTimings.h"

std::chrono::steady_clock::duration RedirectPageWait::whole() {
    return std::chrono::milliseconds(engineTimings().redirectPageWaitMs);
}

// The whole wait minus the slowest page so far, never below zero. With a whole of 2000 ms and a
// slowest page of 1500 ms, the next page gets 500 ms; after any cut it gets none.
std::chrono::steady_clock::duration RedirectPageWait::allowance() {
    MutexLock hold(mutex_);
    return std::max(whole() - slowest_, std::chrono::steady_clock::duration::zero());
}

void RedirectPageWait::pageEnded(std::chrono::steady_clock::duration lasted) {
    MutexLock hold(mutex_);
    slowest_ = std::max(slowest_, lasted);
}

void RedirectPageWait::pageCut() { pageEnded(whole()); }

void RedirectPageWait::clear() {
    MutexLock hold(mutex_);
    slowest_ = std::chrono::steady_clock::duration::zero();
}
