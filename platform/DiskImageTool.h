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

}  // namespace platform
