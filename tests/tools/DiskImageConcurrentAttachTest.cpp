// Two attaches of the disk-image tool at one mount point at the same moment: one mount at most,
// never two stacked, and the listing names the image the mount point serves.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/MountTable.h"
#include "platform/ProcessLauncher.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/UserSpaceMounts.h"
#include "tests/tools/DiskImageToolFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace diskimage_tests;

constexpr int kRounds = 10;

size_t mountsAt(const std::string& point) {
    size_t count = 0;
    for (const auto& entry : platform::currentMounts()) count += entry.mountPoint == point ? 1 : 0;
    return count;
}

// Starts the attach of image at point, with the records in state.
pid_t startAttach(const std::string& image, const std::string& point, const std::string& state) {
    test_support::ScopedEnvironment records("BOOTSTRAP_DISK_IMAGE_STATE", state);
    platform::ProcessOptions quiet;
    quiet.discardOutput = true;
    pid_t pid = -1;
    EXPECT_TRUE(platform::startProcess(kTool, {"attach", image, "-quiet", "-mountpoint", point}, pid, quiet));
    return pid;
}

// Each round starts two attaches of different images at one mount point together. Sharing
// their records, one of them attaches, the other fails, and what is mounted there is what the
// listing says. With records of their own (two records folders of one user), neither knows of
// the other until both have mounted: never are two mounts left, and what is mounted is what an
// attach said it attached.
void expectOneMountOfTwoAttaches(const std::string& base) {
    const std::string first = makeImage(base, "first.sqfs", "first");
    const std::string second = makeImage(base, "second.sqfs", "second");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    const std::string point = base + "/shared point";
    const std::string state = base + "/state";
    for (const bool shared : {true, false}) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(shared ? "shared records, " : "records of their own, ") + "round " +
                         std::to_string(round));
            const pid_t firstAttach = startAttach(first, point, state);
            const pid_t secondAttach = startAttach(second, point, shared ? state : base + "/other state");
            const bool firstAttached = platform::waitForProcess(firstAttach) == 0;
            const bool secondAttached = platform::waitForProcess(secondAttach) == 0;
            const size_t mounts = mountsAt(point);
            EXPECT_LE(mounts, 1u) << "the attaches left their mounts stacked";
            if (shared) {
                EXPECT_EQ(firstAttached + secondAttached, 1);
                EXPECT_EQ(mounts, 1u);
                const std::string served = helloAt(point);
                ASSERT_TRUE(served == "first" || served == "second") << served;
                EXPECT_EQ(mountPointsOf(served == "first" ? first : second), std::vector<std::string>{point});
                EXPECT_TRUE(mountPointsOf(served == "first" ? second : first).empty());
            } else if (mounts == 1) {
                // An unrecorded user-space mount of this user goes before an attach (it is one
                // whose records were lost), so the later attach may have replaced the earlier:
                // what is mounted is what an attach said it attached.
                const std::string served = helloAt(point);
                EXPECT_TRUE((served == "first" && firstAttached) || (served == "second" && secondAttached)) << served;
            }
            test_support::detachEverythingUnder(base);
            ASSERT_EQ(mountsAt(point), 0u);
        }
    }
}

TEST_F(DiskImageToolTest, TwoAttachesAtOnceLeaveOneMount) {
    SKIP_WITHOUT_LOOP_MOUNTS();
    const test_support::UserSpaceMountCleanup cleanup{env_.base()};
    expectOneMountOfTwoAttaches(env_.base());
}

TEST_F(DiskImageToolUserSpaceTest, TwoAttachesAtOnceLeaveOneMount) {
    SKIP_UNLESS_ATTACHING_IN_USER_SPACE();
    expectOneMountOfTwoAttaches(env_.base());
}

}  // namespace
