// The programs the tool runs (mount, squashfuse, fusermount): found, bounded, and what they say
// made part of the tool's one line of error.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace diskimage {

// How long a helper may run: mount and squashfuse return once mounted, fusermount once
// unmounted, in well under a second; one that hangs is killed. Generous for a loaded machine.
inline constexpr std::chrono::seconds kHelperTimeLimit{10};

// The program in the system's folders, never one found through PATH.
std::optional<std::string> findProgram(const char* name);

// A helper's messages on one line, so that they read as part of ours.
std::string oneLine(const std::string& text);

// Runs a helper with what it says kept from our streams; on failure why gets its reason, named
// once by the helper's name ("fusermount3: ..."), however the helper named itself.
bool runHelper(const std::string& program, const std::vector<std::string>& arguments, std::string& why);

}  // namespace diskimage
