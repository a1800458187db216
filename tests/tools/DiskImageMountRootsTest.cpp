// Where an attach lands: at the mount point it was given and nowhere else; and this user's
// private mount roots beside it (<base>-<uid>-XXXXXX), swept of what earlier runs left there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/UserSpaceMounts.h"
#include "tests/tools/DiskImageToolFixture.h"

namespace {

namespace fs = std::filesystem;
using namespace diskimage_tests;

constexpr uid_t kNobody = 65534;

// A folder made with exactly this mode, whatever the umask.
void makeFolder(const std::string& path, mode_t mode) {
    fs::create_directories(path);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// An attach at a link, or under a folder another user could change, fails before it does
// anything at the point: a stale mount at the link's target stays, nothing is mounted, and the
// folders it made go. Under a sticky folder open to all it lands exactly where it was asked.
void expectAttachesLandOnlyWhereAsked(const std::string& base) {
    const std::string old = makeImage(base, "old.sqfs", "old");
    const std::string next = makeImage(base, "next.sqfs", "next");
    ASSERT_FALSE(old.empty());
    ASSERT_FALSE(next.empty());
    const std::string target = base + "/target";
    ToolRun first = toolErrors({"attach", old, "-quiet", "-mountpoint", target});
    ASSERT_EQ(first.status, 0) << first.output;
    fs::remove(old);  // what is mounted at the target is stale now
    fs::create_symlink(target, base + "/link");
    makeFolder(base + "/open", 0777);
    makeFolder(base + "/group", 0775);
    makeFolder(base + "/theirs", 0755);
    const bool canChown = geteuid() == 0 && chown((base + "/theirs").c_str(), kNobody, kNobody) == 0;
    makeFolder(base + "/sticky", 01777);

    const struct {
        const char* what;
        std::string point;
        const char* reason;  // nullptr: the attach succeeds there
    } cases[] = {
        {"a link to a folder with a stale mount", base + "/link", "is a symbolic link"},
        {"a link with a slash", base + "/link/", "is a symbolic link"},
        {"under a folder writable by others", base + "/open/made/mnt", "writable by others"},
        {"under a folder writable by its group", base + "/group/mnt", "writable by its group"},
        {"under another user's folder", base + "/theirs/mnt", "belongs to another user"},
        {"under a sticky folder open to all", base + "/sticky/mnt", nullptr},
    };
    for (const auto& c : cases) {
        if (c.point == base + "/theirs/mnt" && !canChown) continue;  // only root can give a folder away
        SCOPED_TRACE(c.what);
        ToolRun run = toolErrors({"attach", next, "-quiet", "-mountpoint", c.point});
        if (c.reason == nullptr) {
            EXPECT_EQ(run.status, 0) << run.output;
            EXPECT_TRUE(mountedAt(c.point));
            EXPECT_EQ(mountPointsOf(next), std::vector<std::string>{c.point});
            EXPECT_EQ(helloAt(c.point), "next");
            EXPECT_EQ(tool({"detach", c.point, "-quiet"}).status, 0);
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_NE(run.output.find(c.reason), std::string::npos) << run.output;
            EXPECT_TRUE(mountPointsOf(next).empty());
            EXPECT_FALSE(fs::exists(base + "/open/made")) << "a folder the failed attach made is left";
            EXPECT_FALSE(fs::exists(base + "/theirs/mnt")) << "a folder the failed attach made is left";
            EXPECT_FALSE(fs::exists(base + "/group/mnt")) << "a folder the failed attach made is left";
        }
        // What the link names is never the attach's to detach.
        EXPECT_TRUE(mountedAt(target));
        EXPECT_EQ(helloAt(target), "old");
    }
    EXPECT_TRUE(fs::is_symlink(base + "/link"));
}

TEST_F(DiskImageToolTest, AnAttachLandsNowhereButItsMountPoint) {
    SKIP_WITHOUT_LOOP_MOUNTS();
    const test_support::UserSpaceMountCleanup cleanup{env_.base()};
    expectAttachesLandOnlyWhereAsked(env_.base());
}

TEST_F(DiskImageToolUserSpaceTest, AnAttachLandsNowhereButItsMountPoint) {
    SKIP_UNLESS_ATTACHING_IN_USER_SPACE();
    expectAttachesLandOnlyWhereAsked(env_.base());
}

// What stands beside the mount root when the attach comes, and what the attach leaves of it.
struct Beside {
    std::string name;
    std::function<void(const std::string& path)> make;
    bool mountedAfter;  // something is still mounted there
    bool existsAfter;   // the folder (or link) is still there
};

// Attaches image at path, then deletes it: the mount at path is stale.
void attachStale(const std::string& base, const std::string& path, const std::string& name) {
    const std::string image = makeImage(base, name, "stale");
    ASSERT_FALSE(image.empty());
    ToolRun run = toolErrors({"attach", image, "-quiet", "-mountpoint", path});
    ASSERT_EQ(run.status, 0) << run.output;
    fs::remove(image);
}

// The attach at shared/ZSU, then the one at shared/ZSU-<uid>-ab12CD, as a run that had to take a
// private mount root does: stale mounts of this user at the private mount roots beside them go,
// and so do those folders once empty; nothing of another user's, no link, no other name and
// nothing alive is touched.
void expectPrivateMountRootsSwept(const std::string& base, bool userSpace) {
    const std::string shared = base + "/shared";
    makeFolder(shared, 01777);
    const std::string uid = std::to_string(geteuid());
    const std::string own = "ZSU-" + uid + "-";
    const std::string kept = makeImage(base, "kept.sqfs", "kept");
    ASSERT_FALSE(kept.empty());
    std::vector<Beside> beside = {
        {own + "stale1", [&](const std::string& path) { attachStale(base, path, "stale1.sqfs"); }, false, false},
        {own + "live01", [&](const std::string& path) { ASSERT_TRUE(attached(kept, path)); }, true, true},
        {own + "empty1", [&](const std::string& path) { makeFolder(path, 0700); }, false, false},
        {own + "full01",
         [&](const std::string& path) {
             makeFolder(path, 0700);
             std::ofstream(path + "/left") << "a file";
         },
         false, true},
        {"ZSU-" + std::to_string(geteuid() + 1) + "-stale2",
         [&](const std::string& path) { attachStale(base, path, "stale2.sqfs"); }, true, true},
        {own + "abc", [&](const std::string& path) { makeFolder(path, 0700); }, false, true},
        {"ZSUX-" + uid + "-abcdef", [&](const std::string& path) { makeFolder(path, 0700); }, false, true},
        {own + "link01",
         [&](const std::string& path) {
             attachStale(base, base + "/elsewhere", "elsewhere.sqfs");
             fs::create_symlink(base + "/elsewhere", path);
         },
         false, true},
    };
    if (geteuid() == 0) {
        beside.push_back({own + "other1",
                          [&](const std::string& path) {
                              makeFolder(path, 0700);
                              ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
                          },
                          false, true});
        beside.push_back({own + "other2",
                          [&](const std::string& path) {
                              makeFolder(path, 0755);
                              ASSERT_TRUE(test_support::mountAsAnotherUsersUserSpaceMount(path, kNobody));
                          },
                          true, true});
    }
    if (userSpace) {
        const std::string dead = makeImage(base, "dead.sqfs", "dead");
        ASSERT_FALSE(dead.empty());
        beside.push_back({own + "dead01",
                          [&, dead](const std::string& path) {
                              ASSERT_TRUE(attached(dead, path));
                              ASSERT_TRUE(test_support::killSquashfuseAt(path));
                          },
                          false, false});
    }
    for (const Beside& b : beside) {
        SCOPED_TRACE(b.name);
        b.make(shared + "/" + b.name);
        if (testing::Test::HasFatalFailure()) return;
    }

    const std::string next = makeImage(base, "next.sqfs", "next");
    ASSERT_FALSE(next.empty());
    ToolRun run = toolErrors({"attach", next, "-quiet", "-mountpoint", shared + "/ZSU"});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(helloAt(shared + "/ZSU"), "next");
    for (const Beside& b : beside) {
        SCOPED_TRACE(b.name);
        const std::string path = shared + "/" + b.name;
        EXPECT_EQ(mountedAt(path), b.mountedAfter);
        // What is still mounted is there; another user's mount cannot even be looked at.
        if (!b.mountedAfter) {
            std::error_code error;
            EXPECT_EQ(fs::exists(fs::symlink_status(path, error)), b.existsAfter);
        }
    }
    EXPECT_EQ(helloAt(shared + "/" + own + "live01"), "kept");
    EXPECT_TRUE(mountedAt(base + "/elsewhere")) << "a link was followed";

    // Attached at a private mount root itself, its siblings go the same way; the usual name is
    // not of the pattern and stays, even with a stale mount.
    fs::remove(next);
    const std::string privateRoot = shared + "/" + own + "ab12CD";
    makeFolder(privateRoot, 0700);
    attachStale(base, shared + "/" + own + "stale3", "stale3.sqfs");
    ToolRun again = toolErrors({"attach", kept, "-quiet", "-mountpoint", privateRoot});
    // The kept image is attached already at live01.
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.output.find("already attached"), std::string::npos) << again.output;
    const std::string other = makeImage(base, "other.sqfs", "other");
    ASSERT_FALSE(other.empty());
    ToolRun privately = toolErrors({"attach", other, "-quiet", "-mountpoint", privateRoot});
    ASSERT_EQ(privately.status, 0) << privately.output;
    EXPECT_EQ(helloAt(privateRoot), "other");
    EXPECT_FALSE(mountedAt(shared + "/" + own + "stale3"));
    EXPECT_FALSE(fs::exists(shared + "/" + own + "stale3"));
    EXPECT_TRUE(mountedAt(shared + "/ZSU"));
    EXPECT_TRUE(mountedAt(shared + "/" + own + "live01"));
}

TEST_F(DiskImageToolTest, AnAttachSweepsThisUsersPrivateMountRootsBesideIt) {
    SKIP_WITHOUT_LOOP_MOUNTS();
    const test_support::UserSpaceMountCleanup cleanup{env_.base()};
    expectPrivateMountRootsSwept(env_.base(), false);
}

TEST_F(DiskImageToolUserSpaceTest, AnAttachSweepsThisUsersPrivateMountRootsBesideIt) {
    SKIP_UNLESS_ATTACHING_IN_USER_SPACE();
    expectPrivateMountRootsSwept(env_.base(), true);
}

}  // namespace
