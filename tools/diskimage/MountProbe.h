// Whether user-space mounts answer, asked without ever waiting long on a server that hangs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace diskimage {

// How long a mount point is given to answer: a squashfuse that is stopped or frozen never
// does, and a look at its mount would wait for as long. Generous for a loaded machine.
inline constexpr std::chrono::seconds kMountAnswerWait{5};

enum class MountAnswer {
    Answers,
    NotConnected,  // its server is gone (ENOTCONN)
    NoAnswer,      // no answer within kMountAnswerWait: its server hangs
};

// Asks every mount point at once, each from a child process of its own that is killed when it
// has not answered by kMountAnswerWait; the answers in the order of the points. The question is a
// request to the mount's server: while it waits unread (a stopped server) the kill ends the
// child, but once a server has read it and never answers, the child waits in the kernel beyond
// any kill for as long as that server lives. So a mount is asked only where nothing else tells.
std::vector<MountAnswer> askMountPoints(const std::vector<std::string>& points);

}  // namespace diskimage
