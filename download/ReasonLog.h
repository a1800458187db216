// Which reasons for a failure one run of a download has already written to the log.
#pragma once

#include <set>
#include <string>

#include "download/Mutex.h"

// A failure that every job meets on every try would write hundreds of lines; the first one of a
// kind says why, and the rest of the run only counts against the retry limits. Shared by the
// threads of one download.
class ReasonLog {
public:
    ReasonLog() = default;
    ReasonLog(const ReasonLog&) = delete;
    ReasonLog& operator=(const ReasonLog&) = delete;

    // True the first time this kind of failure is claimed since the last clear(): the caller
    // writes its line then.
    bool claim(const std::string& kind) EXCLUDES(mutex_);
    // A new run of the download (start or resume) says again why it fails.
    void clear() EXCLUDES(mutex_);

private:
    Mutex mutex_;
    std::set<std::string> claimed_ GUARDED_BY(mutex_);
};
