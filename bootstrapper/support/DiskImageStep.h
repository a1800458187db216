// DiskImageStep: the runs of the disk-image tool that make one step (an image's attach with its
// listings) share one deadline, and after a run stopped there none follows.
#pragma once

#include <chrono>
#include <string>

#include "platform/DiskImageTool.h"

struct DiskImageStep {
    // The tool's time limit bounds the step as a whole, counted from its start.
    std::chrono::steady_clock::time_point deadline =
        std::chrono::steady_clock::now() + platform::diskImageToolTimeLimit();
    // A run was stopped at the deadline, or none had time left to start: nothing more runs.
    bool timedOut = false;
    // Why the step's last failed run failed, and its status: the tool's exit code, or 128 + the
    // signal that ended it (137 for a run stopped at the deadline); -1 when it never ran.
    std::string reason;
    int status = -1;
};
