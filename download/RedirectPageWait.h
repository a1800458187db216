// How long the redirect pages of one download are still worth waiting for.
#pragma once

#include <chrono>

#include "download/Mutex.h"

// A redirect's page is read so that its connection serves the request for the Location, which is
// worth a short wait only: the engine's timing table gives it (redirectPageWaitMs) from the page's
// head. That wait is the download's, not each request's: a page may last what the slowest earlier
// page of the download left of it, so a server whose redirect pages stall or trickle costs the
// download one wait, not one per segment. Shared by the probes and jobs of one download.
class RedirectPageWait {
public:
    RedirectPageWait() = default;
    RedirectPageWait(const RedirectPageWait&) = delete;
    RedirectPageWait& operator=(const RedirectPageWait&) = delete;

    // How long a page whose head has just come may still take.
    std::chrono::steady_clock::duration allowance() EXCLUDES(mutex_);
    // A page ended after lasting this long from its head; one that was cut used up the whole wait.
    void pageEnded(std::chrono::steady_clock::duration lasted) EXCLUDES(mutex_);
    void pageCut() EXCLUDES(mutex_);
    // Another file may come from another server.
    void clear() EXCLUDES(mutex_);

    // The whole wait for one page, when no download shares it.
    static std::chrono::steady_clock::duration whole();

private:
    Mutex mutex_;
    std::chrono::steady_clock::duration slowest_ GUARDED_BY(mutex_){};
};
