// A shorter wait for the disk-image tool for one test; the production limit comes back after it.
#pragma once

#include <chrono>

#include "platform/TestSeams.h"

namespace test_support {

class ShortDiskImageToolTimeLimit {
public:
    explicit ShortDiskImageToolTimeLimit(std::chrono::milliseconds limit) {
        platform::testing::setDiskImageToolTimeLimit(limit);
    }
    ~ShortDiskImageToolTimeLimit() { platform::testing::setDiskImageToolTimeLimit(std::chrono::milliseconds(0)); }
    ShortDiskImageToolTimeLimit(const ShortDiskImageToolTimeLimit&) = delete;
    ShortDiskImageToolTimeLimit& operator=(const ShortDiskImageToolTimeLimit&) = delete;
};

}  // namespace test_support
