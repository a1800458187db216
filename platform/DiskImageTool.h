// Where the disk-image tool (attach, info -plist, detach) lives, and where images are attached.
#pragma once

#include <chrono>
#include <string>

namespace platform {

// The environment variable that names the tool, for tests and demos.
inline constexpr const char* kDiskImageToolVariable = "BOOTSTRAP_DISK_IMAGE_TOOL";

// Installed location used when neither the variable nor a tool beside the executable exists.
inline constexpr const char* kInstalledDiskImageTool = "/usr/local/libexec/bootstrapper/diskimage";

// $BOOTSTRAP_DISK_IMAGE_TOOL when set and non-empty; else "diskimage" in the running
// executable's folder (Contents/MacOS of its bundle) when a file is there; else
// kInstalledDiskImageTool.
std::string diskImageToolPath();

// How long the program waits for one run of the tool before it kills it and fails the step: the
// tool bounds its own waits (a mount that does not answer, the records lock), so only a tool
// that hangs outright meets it. Generous for a loaded machine.
inline constexpr std::chrono::seconds kDiskImageToolTimeLimit{60};

// kDiskImageToolTimeLimit, unless a test set another (platform/TestSeams.h).
std::chrono::milliseconds diskImageToolTimeLimit();

// The environment variable that moves the mount root, so parallel tests never share one.
inline constexpr const char* kMountRootVariable = "BOOTSTRAP_MOUNT_ROOT";
inline constexpr const char* kDefaultMountRoot = "/tmp/ZSU";

// Where a disk image is attached: $BOOTSTRAP_MOUNT_ROOT when set and non-empty, else
// kDefaultMountRoot.
std::string mountRoot();

// Where this run attaches, chosen before each attach.
struct MountRootChoice {
    std::string path;        // empty when no folder could be had (why says why)
    bool made = false;       // made by the choice: the caller removes it again once it is empty
    std::string passedOver;  // why mountRoot() itself is not used; empty when it is
    std::string why;
};

// mountRoot() when it is this user's folder, not a link, not writable by group or others; when
// it can be made so (made 0700 and judged through the descriptor that followed no link); or when
// a mount of this user's is on it (the tool deals with what is mounted there). Otherwise, when
// another user holds the name or it is unsafe, a folder of this run's own beside it that no one
// else can prepare: mkdtemp's "<mount root>-<uid>-XXXXXX" (0700). Nothing there of another
// user's is touched, and nothing mounted is ever looked into. What a killed run left in such
// folders is the tool's attach to sweep.
MountRootChoice chooseMountRoot();

// Whether path is one of this user's own mount roots beside root ("<root>-<uid>-XXXXXX"); both
// are compared as mountPointPath gives them.
bool isPrivateMountRoot(const std::string& root, const std::string& path);

// The path with its folder resolved (realpath) and its last name as given, without trailing
// slashes: what the mount table and the tool's listing name a mount point by. Never looks into
// what the path itself names, which may be a mount whose server does not answer.
std::string mountPointPath(const std::string& path);

}  // namespace platform
