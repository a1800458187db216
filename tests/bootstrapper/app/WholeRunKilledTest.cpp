// A whole headless run killed while its image is attached, then the runs after it, with either
// mount kind and with the disk-image records kept or lost, and at a mount root of its own. The
// run is forked, so this program holds no test but these: at each fork no thread of an earlier
// case may be running.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "foundation/locks/SystemVSemaphoreSet.h"
#include "foundation/logging/BinaryLock.h"
#include "platform/DiskImageTool.h"
#include "platform/FileDescriptor.h"
#include "platform/FileSystem.h"
#include "platform/MountTable.h"
#include "tests/bootstrapper/app/WholeRun.h"
#include "tests/bootstrapper/app/WholeRunChecks.h"
#include "tests/support/ChildProcesses.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/UserSpaceMounts.h"

namespace fs = std::filesystem;
using test_support::WholeRun;
using test_support::installedVersion;

namespace {

constexpr uint32_t kPauseAfterInstall = 2000000;

bool mounted(const std::string& point) {
    for (const platform::MountEntry& entry : platform::currentMounts()) {
        if (entry.mountPoint == point) {
            return true;
        }
    }
    return false;
}

// The copies of the disk-image asset in the folder the runs download to.
std::vector<std::string> imageCopies(WholeRun& run) {
    std::vector<std::string> copies;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(run.downloadFolder(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("packager", 0) == 0 && name.find(".sqfs") != std::string::npos) {
            copies.push_back(entry.path().string());
        }
    }
    return copies;
}

// A killed writer's count stays on the lock set of each log file it had open, so no later run is
// ever the last to leave it: the sets keyed on the home's log files go when the test ends.
struct KilledWriterLogSets {
    std::string logs;
    ~KilledWriterLogSets() {
        std::error_code error;
        for (const auto& entry : fs::recursive_directory_iterator(logs, error)) {
            if (entry.is_regular_file(error)) {
                foundation::SystemVSemaphoreSet::removeKey(entry.path().string(), zezu::BinaryLock::kLogFileProjectId);
            }
        }
    }
};

// Starts the run in a child and kills it once the installer has run, the image still attached;
// false when it never got there.
bool killAfterInstall(WholeRun& run) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return false;
    }
    platform::FileDescriptor readEnd(fds[0]);
    platform::FileDescriptor writeEnd(fds[1]);
    // The installer has run and the image is still attached: the run stops there to be killed.
    const int signalFd = writeEnd.get();
    run.onSleep([signalFd](uint32_t microseconds) {
        if (microseconds != kPauseAfterInstall) {
            return;
        }
        [[maybe_unused]] const ssize_t written = ::write(signalFd, "k", 1);
        for (;;) {
            ::pause();
        }
    });
    const pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        run.start();
        for (;;) {
            ::pause();
        }
    }
    writeEnd.reset();
    pollfd ready{readEnd.get(), POLLIN, 0};
    const bool stopped = ::poll(&ready, 1, static_cast<int>(WholeRun::kWait.count() * 1000)) == 1;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return stopped;
}

// Runs first until its installer has run and its image is still attached at its mount root, in
// a forked child, and kills it there.
void killWhileAttached(WholeRun& first, const test_support::LeftoverCase& leftover) {
    first.makeProduct({{"--version", "1.0.0.1"}, ""});
    ASSERT_TRUE(killAfterInstall(first)) << "the run never reached the pause after its install";
    ASSERT_TRUE(mounted(first.mountRoot()));
    EXPECT_EQ(test_support::mountTypeAt(first.mountRoot()), test_support::mountTypeOf(leftover));
    EXPECT_EQ(installedVersion(first), "1.0.0.1");
    ASSERT_EQ(imageCopies(first).size(), 1u);
}

// Starts next, a run after first with its home, local root and disk images, offering version.
void startAfter(WholeRun& next, const WholeRun& first, const std::string& version) {
    next.shareDiskImagesWith(first);
    next.makeProduct({{"--version", version}, ""});
    next.start();
}

// The first run of a case with its mount kind, and what goes when the case ends: the killed
// run's log lock sets, whatever is left mounted at its mount root and the squashfuse processes.
struct FirstRun {
    explicit FirstRun(const test_support::LeftoverCase& leftover)
        : mountKind("BOOTSTRAP_DISK_IMAGE_MOUNT", leftover.userSpace ? "fuse" : ""),
          logSets{run.environment().home() + "/Library/Logs"},
          cleanup{run.mountRoot()},
          servers{run.environment().base()} {}
    test_support::ScopedEnvironment mountKind;
    WholeRun run;
    KilledWriterLogSets logSets;
    test_support::MountRootCleanup cleanup;
    test_support::UserSpaceMountCleanup servers;
};

class WholeRunKilledTest : public testing::TestWithParam<test_support::LeftoverCase> {};

TEST_P(WholeRunKilledTest, ARunKilledWhileAttachedStopsNoLaterRun) {
    SKIP_WITHOUT_MOUNTING();
    const test_support::LeftoverCase leftover = GetParam();
    SKIP_WITHOUT_USER_SPACE_MOUNTS(leftover);
    FirstRun killed(leftover);
    WholeRun& first = killed.run;
    killWhileAttached(first, leftover);
    if (HasFatalFailure()) {
        return;
    }
    if (leftover.recordsRemoved) {
        fs::remove_all(first.diskImageState());
    }

    for (const std::string version : {"1.0.0.2", "1.0.0.3"}) {
        SCOPED_TRACE(version);
        WholeRun next(first.sharedEnvironment());
        startAfter(next, first, version);
        if (!leftover.laterRunsInstall()) {
            ASSERT_TRUE(next.waitForFatal("(Error code: A12E3)")) << next.window().describeCalls();
            ASSERT_TRUE(next.window().clickQuit());
            EXPECT_TRUE(next.finish());
            EXPECT_EQ(installedVersion(next), "1.0.0.1");
            continue;
        }
        ASSERT_TRUE(next.finish());
        EXPECT_EQ(installedVersion(next), version);
        EXPECT_FALSE(mounted(first.mountRoot()));
        EXPECT_EQ(imageCopies(next), std::vector<std::string>{});
        // The killed run's squashfuse went with its mount, and the next run's with its own.
        EXPECT_TRUE(test_support::waitForNoSquashfuseUnder(first.environment().base()));
    }
}

// A run after the killed one, on the same machine and images, of a product of this version, to
// its close request; false when it never came.
bool runAfter(const WholeRun& first, WholeRun& next, const std::string& version) {
    startAfter(next, first, version);
    return next.finish();
}

// Whether the run ends within WholeRun::kWait: it asks to close, or shows a fatal screen.
bool endsOrFails(WholeRun& run) {
    const auto deadline = std::chrono::steady_clock::now() + WholeRun::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (run.window().closeRequested()) {
            return true;
        }
        if (run.window().waitFor(
                [](const ScreenModel& m, const auto&) { return m.screen() == ScreenModel::Screen::Fatal; },
                std::chrono::milliseconds(200))) {
            return true;
        }
    }
    return false;
}

// A run killed while attached whose squashfuse is then stopped, not dead (frozen with its
// session, say): every look into that mount waits on the server. The next run still ends,
// installing or failing on a screen, and the run after it installs.
TEST(WholeRunKilledStoppedServerTest, ARunKilledWhileAttachedWithItsServerStoppedStopsNoLaterRun) {
    SKIP_WITHOUT_MOUNTING();
    const test_support::LeftoverCase leftover{true, false};
    SKIP_WITHOUT_USER_SPACE_MOUNTS(leftover);
    FirstRun killed(leftover);
    WholeRun& first = killed.run;
    killWhileAttached(first, leftover);
    if (HasFatalFailure()) {
        return;
    }
    test_support::StoppedServers stopped{test_support::stopSquashfuseAt(first.mountRoot())};
    ASSERT_FALSE(stopped.pids.empty());

    {
        WholeRun next(first.sharedEnvironment());
        startAfter(next, first, "1.0.0.2");
        if (!endsOrFails(next)) {
            // Freed, so that the test fails rather than hangs.
            stopped.resume();
            ADD_FAILURE() << "the run after never ended:\n" << next.window().describeCalls();
            next.abort();
            return;
        }
        if (next.window().closeRequested()) {
            EXPECT_TRUE(next.finish());
            EXPECT_EQ(installedVersion(next), "1.0.0.2");
        } else {
            ASSERT_TRUE(next.window().clickQuit());
            EXPECT_TRUE(next.finish());
        }
    }
    WholeRun after(first.sharedEnvironment());
    ASSERT_TRUE(runAfter(first, after, "1.0.0.3"));
    EXPECT_EQ(installedVersion(after), "1.0.0.3");
    EXPECT_FALSE(mounted(first.mountRoot()));
    EXPECT_EQ(imageCopies(after), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(MountKinds, WholeRunKilledTest, testing::ValuesIn(test_support::kLeftoverCases),
                         test_support::leftoverCaseName);

// After a run as root killed while its image is attached with a loop device, another user names
// a user-space mount of theirs after that device (a mount's source is whatever its user says):
// the next runs still take the killed run's copy for an earlier run's, detach its mount and
// install, and the other user's mount stays where it is.
TEST(WholeRunKilledLoopNamedTest, AnotherUsersMountNamedAfterTheLoopDeviceStopsNoLaterRun) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root mounts with a loop device";
    }
    SKIP_WITHOUT_MOUNTING();
    const test_support::LeftoverCase leftover{false, false};
    FirstRun killed(leftover);
    WholeRun& first = killed.run;
    killWhileAttached(first, leftover);
    if (HasFatalFailure()) {
        return;
    }
    std::string device;
    for (const platform::MountEntry& entry : platform::currentMounts()) {
        if (entry.mountPoint == first.mountRoot()) {
            device = entry.source;
        }
    }
    ASSERT_EQ(device.rfind("/dev/loop", 0), 0u) << device;
    constexpr uid_t kNobody = 65534;
    const std::string theirs = first.environment().base() + "/theirs";
    ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
    ASSERT_TRUE(test_support::mountAsAnotherUsersUserSpaceMount(theirs, kNobody, device));

    for (const std::string version : {"1.0.0.2", "1.0.0.3"}) {
        SCOPED_TRACE(version);
        WholeRun next(first.sharedEnvironment());
        startAfter(next, first, version);
        ASSERT_TRUE(next.finish());
        EXPECT_EQ(installedVersion(next), version);
        EXPECT_FALSE(mounted(first.mountRoot()));
        EXPECT_EQ(imageCopies(next), std::vector<std::string>{});
        EXPECT_EQ(test_support::mountTypeAt(theirs), "fuse.squashfuse") << "the other user's mount was detached";
    }
}

// The same where another user holds the usual mount root (a folder anyone may write stands for
// /tmp): the killed run attached at a mount root of its own beside it. The next run attaches at a
// new one of its own, takes the killed run's copy for an earlier run's, and no mount is left:
// the tool's attach detaches the killed run's through its records and removes its folder.
class WholeRunKilledAtOwnMountRootTest : public testing::TestWithParam<bool> {};

TEST_P(WholeRunKilledAtOwnMountRootTest, ARunKilledWhileAttachedAtItsOwnMountRootStopsNoLaterRun) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant another user's folder";
    }
    SKIP_WITHOUT_MOUNTING();
    const test_support::LeftoverCase leftover{GetParam(), false};
    SKIP_WITHOUT_USER_SPACE_MOUNTS(leftover);
    test_support::ScopedEnvironment mountKind("BOOTSTRAP_DISK_IMAGE_MOUNT", leftover.userSpace ? "fuse" : "");
    WholeRun first;
    const KilledWriterLogSets logSets{first.environment().home() + "/Library/Logs"};
    const test_support::UserSpaceMountCleanup servers{first.environment().base()};
    const std::string shared = test_support::makeStickyFolder(first);
    const std::string root = shared + "/ZSU";
    test_support::ScopedEnvironment mountRoot("BOOTSTRAP_MOUNT_ROOT", root);
    test_support::plantNobodysFolder(root, 0755);
    const std::string planted = test_support::describeTree(root);
    first.makeProduct({{"--version", "1.0.0.1"}, ""});
    ASSERT_TRUE(killAfterInstall(first)) << "the run never reached the pause after its install";
    const std::vector<std::string> own = test_support::ownMountRoots(shared);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(test_support::mountTypeAt(platform::mountPointPath(shared + "/" + own[0])),
              test_support::mountTypeOf(leftover));
    EXPECT_EQ(installedVersion(first), "1.0.0.1");
    ASSERT_EQ(imageCopies(first).size(), 1u);

    for (const std::string version : {"1.0.0.2", "1.0.0.3"}) {
        SCOPED_TRACE(version);
        WholeRun next(first.sharedEnvironment());
        next.shareDiskImagesWith(first);
        test_support::ScopedEnvironment nextRoot("BOOTSTRAP_MOUNT_ROOT", root);
        next.makeProduct({{"--version", version}, ""});
        next.start();
        ASSERT_TRUE(next.finish());
        EXPECT_EQ(installedVersion(next), version);
        EXPECT_EQ(test_support::mountsUnder(shared), std::vector<std::string>{});
        EXPECT_EQ(test_support::ownMountRoots(shared), std::vector<std::string>{});
        EXPECT_EQ(imageCopies(next), std::vector<std::string>{});
        EXPECT_TRUE(test_support::waitForNoSquashfuseUnder(first.environment().base()));
        EXPECT_EQ(test_support::describeTree(root), planted) << "the other user's folder was changed";
    }
}

INSTANTIATE_TEST_SUITE_P(MountKinds, WholeRunKilledAtOwnMountRootTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "UserSpace" : "Loop"; });

std::vector<std::string> namesOf(const std::map<std::string, std::string>& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.first);
    return names;
}

// The folders beside root's download folder whose names a run's folder of its own could have.
std::vector<std::string> runFolderNames(const std::string& support) {
    std::vector<std::string> found;
    for (const std::string& name : test_support::namesIn(support))
        if (platform::isTemporaryName(name, "MSP_ZOR-")) found.push_back(name);
    return found;
}

// A root run whose usual download folder another user holds downloads into a folder of its own;
// killed while attached, it leaves that folder. The next root run removes it, and leaves whole
// what only looks like one: an administrator's folders of that name pattern holding files, and
// a copy of the killed run's folder made with cp -a.
TEST(WholeRunKilledRootTest, TheNextRootRunRemovesOnlyTheKilledRunsOwnFolder) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to plant another user's folder";
    }
    SKIP_WITHOUT_MOUNTING();
    FirstRun killed(test_support::LeftoverCase{false, false});
    WholeRun& first = killed.run;
    const std::string support = first.environment().localRoot() + "/Library/Application Support";
    fs::create_directories(support);
    test_support::plantNobodysFolder(support + "/MSP_ZOR", 0755);
    first.makeProduct({{"--version", "1.0.0.1"}, ""});
    ASSERT_TRUE(killAfterInstall(first)) << "the run never reached the pause after its install";
    const std::vector<std::string> left = runFolderNames(support);
    ASSERT_EQ(left.size(), 1u);
    ASSERT_TRUE(fs::exists(support + "/" + left[0] + "/packager.sqfs"));

    ASSERT_EQ(test_support::runProgram({"cp", "-a", support + "/" + left[0], support + "/MSP_ZOR-c0pied"}), 0);
    for (const char* name : {"/MSP_ZOR-backup", "/MSP_ZOR-legacy"}) {
        fs::create_directories(support + name + "/inner");
        std::ofstream(support + name + "/inner/packager.sqfs") << "the administrator's";
    }
    std::map<std::string, std::string> kept;
    for (const std::string& name : test_support::namesIn(support))
        if (name != left[0]) kept[name] = test_support::describeTree(support + "/" + name);

    WholeRun next(first.sharedEnvironment());
    ASSERT_TRUE(runAfter(first, next, "1.0.0.2"));
    EXPECT_EQ(installedVersion(next), "1.0.0.2");
    EXPECT_FALSE(mounted(first.mountRoot()));
    std::map<std::string, std::string> after;
    for (const std::string& name : test_support::namesIn(support))
        after[name] = test_support::describeTree(support + "/" + name);
    // Names first: the trees hold whole images.
    EXPECT_EQ(namesOf(after), namesOf(kept))
        << "only the killed run's folder goes, and the next run's own went at its end";
    EXPECT_TRUE(after == kept) << "what stays is whole";
    EXPECT_EQ(test_support::countLines(next.logLines(), support + "/" + left[0] + ", left by an earlier run"), 1u)
        << test_support::joinLines(next.logLines());
}

}  // namespace
