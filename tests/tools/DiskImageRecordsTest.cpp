// The disk-image tool's records, through the tool: a records folder or file another user could
// plant is refused with a clear error and never waited on, a listing writes nothing, and another
// local user's records go to a private folder of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/MountTable.h"
#include "platform/ProcessLauncher.h"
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
            env_.base(), image, [this](const auto& arguments) { return toolErrorsAsOtherUser(arguments); }, kNobody, 0);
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
    if (otherUserCannotMount().empty()) {
        EXPECT_EQ(attach.status, 0) << attach.output;
        EXPECT_EQ(helloAtAsOtherUser(points + "/mnt"), "hello from the image");
    }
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
    EXPECT_EQ(helloAtAsOtherUser(point), "new");
    EXPECT_EQ(toolErrorsAsOtherUser({"detach", point, "-quiet"}).status, 0);
    EXPECT_FALSE(mountedAt(point));
}

// Every mount point "info -plist" lists, of every image.
std::vector<std::string> listedMountPoints() {
    const ToolRun run = tool({"info", "-plist"});
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(run.output.c_str())) << run.output;
    std::vector<std::string> points;
    for (auto image = valueFor(document.child("plist").child("dict"), "images").child("dict"); image;
         image = image.next_sibling("dict"))
        for (auto entity = valueFor(image, "system-entities").child("dict"); entity;
             entity = entity.next_sibling("dict"))
            points.push_back(stringFor(entity, "mount-point"));
    return points;
}

// A record outlives its mount when an attach sweeps a stale mount beside its mount point and
// then fails: the private mount root's name is free again in its sticky folder, and another
// user who mounts there owns that mount. No verb takes it for the recorded image: it is not
// listed, not detached, and an attach that sweeps beside it leaves it.
TEST_F(DiskImageToolTest, AnotherUsersMountAtAPointRecordedBeforeIsNeverTheRecordedImage) {
    SKIP_WITHOUT_LOOP_MOUNTS();
    const test_support::UserSpaceMountCleanup cleanup{env_.base()};
    const std::string shared = env_.base() + "/shared";
    fs::create_directories(shared);
    give(shared, 0, 01777);
    const std::string usual = shared + "/ZSU";
    const std::string point = shared + "/ZSU-" + std::to_string(geteuid()) + "-left01";
    const std::string next = makeImage(env_.base(), "next.sqfs", "next");
    ASSERT_FALSE(next.empty());

    const struct {
        const char* what;
        std::vector<std::string> verb;
        int status;
    } verbs[] = {
        {"info", {"info", "-plist"}, 0},
        {"detach", {"detach", point, "-quiet"}, 1},
        {"an attach that sweeps beside it", {"attach", next, "-quiet", "-mountpoint", usual}, 0},
    };
    for (const auto& v : verbs) {
        SCOPED_TRACE(v.what);
        // A run's image left attached at its private mount root, its file gone since.
        const std::string stale = makeImage(env_.base(), "stale.sqfs", "stale");
        ASSERT_FALSE(stale.empty());
        ASSERT_TRUE(attached(stale, point));
        fs::remove(stale);
        // The next attach, at the usual name, sweeps it and then fails on what is mounted there.
        fs::create_directories(usual);
        ASSERT_TRUE(test_support::mountAsAnotherUsersUserSpaceMount(usual, kNobody));
        const ToolRun failed = toolErrors({"attach", next, "-quiet", "-mountpoint", usual});
        ASSERT_EQ(failed.status, 1) << failed.output;
        ASSERT_FALSE(fs::exists(point)) << "the stale mount root was not swept";
        ASSERT_EQ(umount2(usual.c_str(), MNT_DETACH), 0);
        // Another user takes the free name and mounts there.
        fs::create_directories(point);
        give(point, kNobody, 0755);
        ASSERT_TRUE(test_support::mountAsAnotherUsersUserSpaceMount(point, kNobody));

        const ToolRun run = toolErrors(v.verb);
        EXPECT_EQ(run.status, v.status) << run.output;
        EXPECT_TRUE(userSpaceMountAt(point)) << "another user's mount was detached";
        const std::vector<std::string> listed = listedMountPoints();
        EXPECT_EQ(std::count(listed.begin(), listed.end(), point), 0) << "another user's mount is listed";
        if (mountedAt(usual)) {
            EXPECT_EQ(tool({"detach", usual, "-quiet"}).status, 0);
        }
        test_support::detachEverythingUnder(shared);
        fs::remove_all(point);
        fs::remove_all(usual);
    }
}

// The loop device of the mount at point; "" when none is there.
std::string loopDeviceAt(const std::string& point) {
    for (const platform::MountEntry& entry : platform::currentMounts())
        if (entry.mountPoint == point && entry.source.rfind("/dev/loop", 0) == 0) return entry.source;
    return "";
}

// How another user names a user-space mount of theirs after a loop device of root's.
struct LoopDeviceNaming {
    const char* what;
    // Mounts at point as the other user, named after device; false when it cannot.
    std::function<bool(const std::string& point, const std::string& image, const std::string& device)> mount;
    bool needsOpenFuse;  // a real squashfuse of that user's
};

const LoopDeviceNaming kLoopDeviceNamings[] = {
    {"its source",
     [](const std::string& point, const std::string&, const std::string& device) {
         return test_support::mountAsAnotherUsersUserSpaceMount(point, kNobody, device);
     },
     false},
    {"its subtype",
     [](const std::string& point, const std::string&, const std::string& device) {
         return test_support::mountAsAnotherUsersUserSpaceMount(point, kNobody, "squashfuse", "fuse." + device);
     },
     false},
    {"its squashfuse's fsname",
     [](const std::string& point, const std::string& image, const std::string& device) {
         std::string output;
         int status = -1;
         return platform::runProcessCapturingErrors(
                    "/usr/bin/setpriv",
                    {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/squashfuse", "-o",
                     "ro,fsname=" + device + ",subtype=squashfuse", image, point},
                    output, status) &&
                status == 0;
     },
     true},
};

// A loop device's name is no secret, and another user names a user-space mount of theirs after
// it as they like: root's image is attached on the loop device alone. info lists it only there,
// and a detach as root, by the user's mount point or by the device, never takes their mount.
TEST_F(DiskImageToolTest, AnotherUsersMountNamedAfterALoopDeviceIsNeverThatLoopMount) {
    SKIP_WITHOUT_LOOP_MOUNTS();
    const test_support::UserSpaceMountCleanup cleanup{env_.base()};
    const std::string image = makeImage(env_.base());
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(chmod(env_.base().c_str(), 0755), 0);
    ASSERT_EQ(chmod(image.c_str(), 0644), 0);
    const std::string theirs = env_.base() + "/theirs";
    const std::string point = theirs + "/mnt";
    for (const LoopDeviceNaming& naming : kLoopDeviceNamings) {
        SCOPED_TRACE(naming.what);
        if (naming.needsOpenFuse && !otherUserCannotMount().empty()) continue;
        ASSERT_TRUE(attached(image, mountPoint_));
        const std::string device = loopDeviceAt(mountPoint_);
        ASSERT_FALSE(device.empty()) << "not attached with a loop device";
        fs::create_directories(point);
        give(theirs, kNobody, 0755);
        give(point, kNobody, 0755);
        ASSERT_TRUE(naming.mount(point, image, device));
        ASSERT_TRUE(userSpaceMountAt(point));

        EXPECT_EQ(mountPointsOf(image), std::vector<std::string>{mountPoint_});
        const ToolRun listed = tool({"info"});
        EXPECT_EQ(listed.output.find(point), std::string::npos) << listed.output;
        const ToolRun byPoint = toolErrors({"detach", point, "-quiet"});
        EXPECT_EQ(byPoint.status, 1) << byPoint.output;
        EXPECT_TRUE(userSpaceMountAt(point)) << "the other user's mount was detached";
        const ToolRun byDevice = toolErrors({"detach", device, "-quiet"});
        EXPECT_EQ(byDevice.status, 0) << byDevice.output;
        EXPECT_FALSE(mountedAt(mountPoint_)) << "root's loop mount was not the one detached";
        EXPECT_TRUE(userSpaceMountAt(point)) << "the other user's mount was detached";
        test_support::detachEverythingUnder(env_.base());
        fs::remove_all(theirs);
    }
}

}  // namespace
