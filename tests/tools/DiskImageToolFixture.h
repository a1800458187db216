// The disk-image tool run as a child the way the bootstrapper runs it: its runs, its listing,
// small images to attach, and the fixtures that give each test its own records and folders.
#pragma once

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ReachableCopies.h"
#include "tests/support/TemporaryEnvironment.h"

namespace diskimage_tests {

extern const std::string kTool;

struct ToolRun {
    bool started = false;
    int status = -1;
    std::string output;
    bool timedOut = false;  // killed past its time limit
};

// How long a test lets one verb of the tool run: well above the tool's own deadlines, so that a
// verb that would wait for ever fails the test instead of hanging it.
inline constexpr std::chrono::seconds kVerbLimit{30};

// A run of the tool, killed (and the test failing) past kVerbLimit.
ToolRun tool(const std::vector<std::string>& arguments);

// The tool's standard error in place of its output.
ToolRun toolErrors(const std::vector<std::string>& arguments);

// toolErrors, killed past limit.
ToolRun toolErrorsWithin(const std::vector<std::string>& arguments, std::chrono::milliseconds limit = kVerbLimit);

// The user a test runs the tool as when it wants another local user: nobody for root (through
// setpriv, with the environment kept), else the test's own user, who is such a user already.
uid_t otherLocalUser();

// helloAt as otherLocalUser(): no one else, root included, may look into that user's mount.
std::string helloAtAsOtherUser(const std::string& mountPoint);

// Why otherLocalUser() cannot mount in user space here, or "" when it can: /dev/fuse open to it
// and squashfuse installed. Never changes the device.
std::string otherUserCannotMount();

// The string value under key in a plist dict, or "".
std::string stringFor(pugi::xml_node dict, const char* key);
pugi::xml_node valueFor(pugi::xml_node dict, const char* key);

// Mount points listed by "info -plist" for an image.
std::vector<std::string> mountPointsOf(const std::string& image);

// A small image holding hello.txt; "" when mksquashfs fails.
std::string makeImage(const std::string& base, const std::string& name = "image.sqfs",
                      const std::string& text = "hello from the image");

// The first line of hello.txt at the mount point, or "".
std::string helloAt(const std::string& mountPoint);

// Attaches image at point; false where this user cannot mount.
bool attached(const std::string& image, const std::string& point);

// Whether a user-space (squashfuse) mount is at point; whether anything is.
bool userSpaceMountAt(const std::string& point);
bool mountedAt(const std::string& point);

// Each test's own records, mount point and folders; what a failed test left mounted goes in TearDown.
class DiskImageToolTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // toolErrorsWithin as otherLocalUser(); for nobody, a copy of the tool that it reaches (the
    // checkout may lie in root's home), made on the first call.
    ToolRun toolErrorsAsOtherUser(const std::vector<std::string>& arguments,
                                  std::chrono::milliseconds limit = kVerbLimit);

    test_support::TemporaryEnvironment env_;
    std::string mountPoint_;
    std::vector<std::string> mountedPoints_;  // further mount points a test uses
    std::optional<test_support::ReachableCopies> reachableTool_;
};

// The tool attaching with squashfuse, as for every user but root; whatever a test leaves under
// its folder (mounts, squashfuse processes) goes in TearDown, before the folder does.
class DiskImageToolUserSpaceTest : public DiskImageToolTest {
protected:
    void SetUp() override;
    void TearDown() override;
    // Attaches image at point with squashfuse; false (the test skipping) where this user cannot.
    bool attachedInUserSpace(const std::string& image, const std::string& point);
    // Whether a probe image attaches and detaches at the mount point, for tests that need it.
    bool probeAttachesInUserSpace();
};

}  // namespace diskimage_tests

#define ATTACH_OR_SKIP(image, point)                                                  \
    do {                                                                              \
        if (!attached(image, point)) {                                                \
            if (geteuid() != 0) GTEST_SKIP() << "this user cannot mount images here"; \
            FAIL() << "the attach at " << (point) << " failed";                       \
        }                                                                             \
    } while (0)

// Skips a test of loop mounts where there are none: without mksquashfs, or not as root.
#define SKIP_WITHOUT_LOOP_MOUNTS()                                                       \
    do {                                                                                 \
        if (::access("/usr/bin/mksquashfs", X_OK) != 0) GTEST_SKIP() << "no mksquashfs"; \
        if (geteuid() != 0) GTEST_SKIP() << "only root mounts with a loop device";       \
    } while (0)

// Skips a test of user-space mounts where this user cannot attach (a probe image tells).
#define SKIP_UNLESS_ATTACHING_IN_USER_SPACE()                                         \
    do {                                                                              \
        if (!probeAttachesInUserSpace()) {                                            \
            if (geteuid() != 0) GTEST_SKIP() << "this user cannot mount images here"; \
            return;                                                                   \
        }                                                                             \
    } while (0)

#define ATTACH_IN_USER_SPACE_OR_SKIP(image, point)                                    \
    do {                                                                              \
        if (!attachedInUserSpace(image, point)) {                                     \
            if (geteuid() != 0) GTEST_SKIP() << "this user cannot mount images here"; \
            return;                                                                   \
        }                                                                             \
    } while (0)
