// The disk-image tool's records, through the tool: a records folder or file another user could
// plant is refused with a clear error and never waited on, a listing writes nothing, and another
// local user's records go to a private folder of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/UserSpaceMounts.h"
#include "tests/tools/DiskImageToolFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace diskimage_tests;

constexpr uid_t kNobody = 65534;

void give(const std::string& path, uid_t owner, mode_t mode) {
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// What stands in the records folder (BOOTSTRAP_DISK_IMAGE_STATE) when the tool comes; the lock
// file, when there is one, is held by whoever put it there.
struct Hostile {
    const char* what;
    std::function<void(const std::string& folder, uid_t user, uid_t other)> plant;
    const char* reason;
    bool needsAnotherUser;
};

const Hostile kHostile[] = {
    {"a lock of another user's",
     [](const std::string& f, uid_t, uid_t other) {
         std::ofstream(f + "/lock") << "";
         give(f + "/lock", other, 0644);
     },
     "lock is not a file of this user", true},
    {"a lock writable by its group",
     [](const std::string& f, uid_t user, uid_t) {
         std::ofstream(f + "/lock") << "";
         give(f + "/lock", user, 0660);
     },
     "lock is writable by its group or others", false},
    {"a lock that is a link",
     [](const std::string& f, uid_t user, uid_t) {
         std::ofstream(f + "/../elsewhere") << "";
         give(f + "/../elsewhere", user, 0600);
         fs::create_symlink(f + "/../elsewhere", f + "/lock");
     },
     "lock is not a file of this user", false},
    {"records of another user's",
     [](const std::string& f, uid_t, uid_t other) {
         std::ofstream(f + "/images") << "";
         give(f + "/images", other, 0644);
     },
     "images is not a file of this user", true},
    {"the records folder writable by others", [](const std::string& f, uid_t user, uid_t) { give(f, user, 0777); },
     "is writable by its group or others", false},
};

// Every verb ends at once saying why (a listing with only the kernel's word), nothing is
// mounted, and what was planted is left as it was.
void expectHostileRecordsRefused(const std::string& base, const std::string& image,
                                 const std::function<ToolRun(const std::vector<std::string>&)>& run, uid_t user,
                                 uid_t other) {
    for (const Hostile& h : kHostile) {
        if (h.needsAnotherUser && user == other) continue;
        SCOPED_TRACE(h.what);
        const std::string folder = base + "/records/state";
        fs::remove_all(base + "/records");
        fs::create_directories(folder);
        give(base + "/records", 0, 0755);
        give(folder, user, 0700);
        h.plant(folder, user, other);
        if (testing::Test::HasFatalFailure()) return;
        const platform::FileDescriptor held =
            platform::FileDescriptor::open((folder + "/lock").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (held.valid()) flock(held.get(), LOCK_EX);
        test_support::ScopedEnvironment records("BOOTSTRAP_DISK_IMAGE_STATE", folder);
        const std::string point = base + "/mnt";

        for (const std::vector<std::string>& listing :
             {std::vector<std::string>{"info"}, std::vector<std::string>{"info", "-plist"}}) {
            const ToolRun listed = run(listing);
            EXPECT_FALSE(listed.timedOut) << "a listing waited on what was planted";
            EXPECT_EQ(listed.status, 0) << listed.output;
        }
        const ToolRun attach = run({"attach", image, "-quiet", "-mountpoint", point});
        EXPECT_FALSE(attach.timedOut) << "the attach waited on what was planted";
        EXPECT_EQ(attach.status, 1);
        EXPECT_EQ(attach.output.rfind("diskimage: attach failed - ", 0), 0u) << attach.output;
        EXPECT_NE(attach.output.find(h.reason), std::string::npos) << attach.output;
        EXPECT_FALSE(mountedAt(point));
        EXPECT_FALSE(fs::exists(point));
        const ToolRun detach = run({"detach", point, "-quiet"});
        EXPECT_FALSE(detach.timedOut) << "the detach waited on what was planted";
        EXPECT_EQ(detach.status, 1);
        test_support::detachEverythingUnder(base);
    }
}

TEST_F(DiskImageToolTest, PlantedRecordsAreRefusedAndNeverWaitedOn) {
    if (!fs::exists("/usr/bin/mksquashfs")) GTEST_SKIP() << "mksquashfs is not installed";
    const std::string image = makeImage(env_.base());
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(chmod(env_.base().c_str(), 0755), 0);
    ASSERT_EQ(chmod(image.c_str(), 0644), 0);
    const uid_t user = geteuid();
    const uid_t other = user == 0 ? kNobody : user;
    expectHostileRecordsRefused(
        env_.base(), image, [](const auto& arguments) { return toolErrorsWithin(arguments); }, user, other);
    if (user == 0) {
        SCOPED_TRACE("as nobody, root's files planted");
        expectHostileRecordsRefused(
            env_.base(), image, [](const auto& arguments) { return toolErrorsAsOtherUser(arguments); }, kNobody, 0);
    }
}

// The records lock of this user, held by another run of the tool that never lets go (stopped,
// say), is waited for a bounded while: the attach then fails saying so, with nothing mounted,
// and a listing goes on with the kernel's word alone.
TEST_F(DiskImageToolTest, ARecordsLockHeldForEverIsWaitedForABoundedWhile) {
    if (!fs::exists("/usr/bin/mksquashfs")) GTEST_SKIP() << "mksquashfs is not installed";
    const std::string image = makeImage(env_.base());
    ASSERT_FALSE(image.empty());
    const std::string state = env_.base() + "/state";
    fs::create_directories(state);
    give(state, geteuid(), 0700);
    std::ofstream(state + "/lock") << "";
    give(state + "/lock", geteuid(), 0600);
    const platform::FileDescriptor held = platform::FileDescriptor::open((state + "/lock").c_str(), O_RDONLY);
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0);

    const ToolRun listed = toolErrorsWithin({"info", "-plist"});
    EXPECT_FALSE(listed.timedOut);
    EXPECT_EQ(listed.status, 0) << listed.output;
    const ToolRun attach = toolErrorsWithin({"attach", image, "-quiet", "-mountpoint", mountPoint_});
    EXPECT_FALSE(attach.timedOut);
    EXPECT_EQ(attach.status, 1);
    EXPECT_NE(attach.output.find("stay locked by another run of the tool"), std::string::npos) << attach.output;
    EXPECT_FALSE(mountedAt(mountPoint_));
    EXPECT_FALSE(fs::exists(mountPoint_));
}

// info makes no records folder and no lock; the attach's records folder is private.
TEST_F(DiskImageToolTest, AListingMakesNoRecordsFolder) {
    const std::string state = env_.base() + "/state";
    for (const std::vector<std::string>& listing :
         {std::vector<std::string>{"info"}, std::vector<std::string>{"info", "-plist"}}) {
        const ToolRun run = toolErrorsWithin(listing);
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_FALSE(fs::exists(state));
    }
    fs::create_directories(state);
    ASSERT_EQ(chmod(state.c_str(), 0700), 0);
    EXPECT_EQ(toolErrorsWithin({"info", "-plist"}).status, 0);
    EXPECT_TRUE(fs::is_empty(state));
}

// As another local user, with neither BOOTSTRAP_DISK_IMAGE_STATE nor a home of its own (nobody's
// is /nonexistent): XDG_RUNTIME_DIR naming another user's folder is never used, a listing still
// works, and an attach fails before it does anything, saying why; a private XDG_RUNTIME_DIR of
// that user takes the records.
TEST_F(DiskImageToolTest, AnotherUsersRecordsGoOnlyToAFolderOfItsOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "the test's own user has a home of its own, where the records would go";
    if (!fs::exists("/usr/bin/mksquashfs")) GTEST_SKIP() << "mksquashfs is not installed";
    const std::string image = makeImage(env_.base());
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(chmod(env_.base().c_str(), 0755), 0);
    ASSERT_EQ(chmod(image.c_str(), 0644), 0);
    const std::string roots = env_.base() + "/root's runtime";
    fs::create_directories(roots);
    ASSERT_EQ(chmod(roots.c_str(), 0700), 0);
    const std::string points = env_.base() + "/points";
    fs::create_directories(points);
    give(points, kNobody, 0755);
    test_support::ScopedEnvironment environment;
    environment.unset("BOOTSTRAP_DISK_IMAGE_STATE");
    environment.set("XDG_RUNTIME_DIR", roots);

    EXPECT_EQ(toolErrorsAsOtherUser({"info", "-plist"}).status, 0);
    ToolRun refused = toolErrorsAsOtherUser({"attach", image, "-quiet", "-mountpoint", points + "/mnt"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("no private folder for the records"), std::string::npos) << refused.output;
    EXPECT_FALSE(fs::exists(points + "/mnt"));
    EXPECT_TRUE(fs::is_empty(roots));

    const std::string own = env_.base() + "/nobody's runtime";
    fs::create_directories(own);
    give(own, kNobody, 0700);
    environment.set("XDG_RUNTIME_DIR", own);
    EXPECT_EQ(toolErrorsAsOtherUser({"info"}).status, 0);
    EXPECT_TRUE(fs::is_empty(own)) << "a listing made the records folder";
    // Whether nobody can mount here or not, the attach gets as far as its records.
    ToolRun attach = toolErrorsAsOtherUser({"attach", image, "-quiet", "-mountpoint", points + "/mnt"});
    EXPECT_EQ(attach.output.find("records"), std::string::npos) << attach.output;
    struct stat st {};
    ASSERT_EQ(lstat((own + "/bootstrapper-diskimage").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    if (attach.status == 0) {
        EXPECT_EQ(toolErrorsAsOtherUser({"detach", points + "/mnt", "-quiet"}).status, 0);
    }
    test_support::detachEverythingUnder(env_.base());
}

// Where another local user can mount in user space: its attach records the mount in the folder
// it chose, and after its squashfuse is killed the next attach there finds the record and
// detaches the dead mount first.
TEST_F(DiskImageToolTest, AnotherUsersAttachIsRecordedAndItsDeadMountDetachedByTheNext) {
    if (!fs::exists("/usr/bin/mksquashfs")) GTEST_SKIP() << "mksquashfs is not installed";
    if (const std::string why = otherUserCannotMount(); !why.empty()) GTEST_SKIP() << why;
    const test_support::UserSpaceMountCleanup cleanup{env_.base()};
    const uid_t user = otherLocalUser();
    const std::string image = makeImage(env_.base(), "image.sqfs", "old");
    const std::string newer = makeImage(env_.base(), "newer.sqfs", "new");
    ASSERT_FALSE(image.empty());
    ASSERT_FALSE(newer.empty());
    ASSERT_EQ(chmod(env_.base().c_str(), 0755), 0);
    const std::string runtime = env_.base() + "/runtime";
    const std::string points = env_.base() + "/points";
    for (const std::string& folder : {runtime, points}) {
        fs::create_directories(folder);
        give(folder, user, 0700);
    }
    if (user != geteuid()) give(points, user, 0755);
    test_support::ScopedEnvironment environment;
    environment.unset("BOOTSTRAP_DISK_IMAGE_STATE");
    environment.unset("BOOTSTRAP_DISK_IMAGE_MOUNT");
    environment.set("XDG_RUNTIME_DIR", runtime);
    const std::string point = points + "/mnt";

    ToolRun first = toolErrorsAsOtherUser({"attach", image, "-quiet", "-mountpoint", point});
    ASSERT_EQ(first.status, 0) << first.output;
    EXPECT_TRUE(userSpaceMountAt(point));
    EXPECT_TRUE(fs::exists(runtime + "/bootstrapper-diskimage/images"));
    ASSERT_TRUE(test_support::killSquashfuseAt(point));
    ToolRun next = toolErrorsAsOtherUser({"attach", newer, "-quiet", "-mountpoint", point});
    EXPECT_EQ(next.status, 0) << next.output;
    EXPECT_EQ(helloAt(point), "new");
    EXPECT_EQ(toolErrorsAsOtherUser({"detach", point, "-quiet"}).status, 0);
    EXPECT_FALSE(mountedAt(point));
}

}  // namespace
