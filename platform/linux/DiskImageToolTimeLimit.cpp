// How long the program waits for the disk-image tool, and the seam that shortens it for tests.
#include <atomic>

#include "platform/DiskImageTool.h"
#include "platform/TestSeams.h"

namespace platform {
namespace {

// Milliseconds; 0 for the production limit.
std::atomic<long long> shortenedLimit{0};

}  // namespace

std::chrono::milliseconds diskImageToolTimeLimit() {
    const long long shortened = shortenedLimit.load();
    if (shortened > 0) return std::chrono::milliseconds(shortened);
    return kDiskImageToolTimeLimit;
}

void testing::setDiskImageToolTimeLimit(std::chrono::milliseconds limit) { shortenedLimit.store(limit.count()); }

}  // namespace platform
