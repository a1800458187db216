// Which reasons for a failure one run of a download has already written to the log.
#include "download/ReasonLog.h"

bool ReasonLog::claim(const std::string& kind) {
    MutexLock hold(mutex_);
    return claimed_.insert(kind).second;
}

void ReasonLog::clear() {
    MutexLock hold(mutex_);
    claimed_.clear();
}
