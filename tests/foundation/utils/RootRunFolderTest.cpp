// Where a root run downloads: mounts at its folder and above it, and which folders beside it a
// later run removes as leftovers, and how far that removal goes.
#include "foundation/utils/FolderLookup.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/MountTable.h"
#include "tests/support/ChildProcesses.h"
#include "tests/support/FileContents.h"
#include "tests/support/TemporaryEnvironment.h"
#include "tests/support/UserSpaceMounts.h"

namespace {

namespace fs = std::filesystem;
using ZEZUUtils::folders::RootRunFolder;

constexpr uid_t kNobody = 65534;
constexpr const char* kFolder = "/Library/Application Support/MSP_ZOR";

// One case's local root, and whatever it mounted there detached before its folders go.
struct Place {
    test_support::TemporaryEnvironment environment;
    test_support::UserSpaceMountCleanup mounts{environment.base()};
    std::string root() const { return environment.localRoot(); }
    std::string support() const { return root() + "/Library/Application Support"; }
    std::string folder() const { return support() + "/MSP_ZOR"; }
    // A folder of root's outside the local root, holding a file, to bind-mount somewhere.
    std::string bindSource(const std::string& name) const {
        const std::string source = environment.base() + "/" + name;
        fs::create_directories(source);
        std::ofstream(source + "/kept") << "on the mounted file system";
        return source;
    }
};

bool bindMount(const std::string& source, const std::string& point) {
    return ::mount(source.c_str(), point.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// The mounts at point as the table lists them: type and user, in order.
std::vector<std::string> mountsAt(const std::string& point) {
    std::vector<std::string> found;
    for (const platform::MountEntry& entry : platform::currentMounts())
        if (entry.mountPoint == point)
            found.push_back(entry.fileSystemType + (entry.userId ? " " + std::to_string(*entry.userId) : ""));
    return found;
}

// As a run of a user whose MSP_ZOR is held by another: a fresh folder of root's beside it.
std::string makeRunFolder(const Place& place) {
    fs::create_directories(place.folder());
    EXPECT_EQ(::chown(place.folder().c_str(), kNobody, kNobody), 0);
    RootRunFolder found;
    std::string why;
    EXPECT_TRUE(ZEZUUtils::folders::rootRunFolder(kFolder, found, why)) << why;
    EXPECT_TRUE(found.isPrivate);
    fs::remove_all(place.folder());
    return found.path;
}

// What a run killed while it downloaded leaves: its folder with partial downloads in it.
std::string killedRunsFolder(const Place& place) {
    const std::string folder = makeRunFolder(place);
    fs::create_directories(folder + "/inner");
    std::ofstream(folder + "/packager.sqfs.zamdownload") << "partial";
    std::ofstream(folder + "/packager.sqfs.zamd") << "meta";
    std::ofstream(folder + "/inner/notes.bin") << "notes";
    return folder;
}

std::string nameOf(const std::string& path) { return fs::path(path).filename().string(); }

struct MountAtFolderCase {
    const char* name;
    std::function<bool(const Place&)> mount;  // at place.folder(), made already
    const char* reason;                       // after the folder's path
};

// Nothing of root's is made in a mount at the folder, whoever made it: the run goes beside it,
// and the mount stays as it was.
TEST(RootRunFolderTest, AMountAtTheFolderIsPassedOverAndLeftAsItWas) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const MountAtFolderCase cases[] = {
        // Root cannot even look into it: EACCES.
        {"another user's user-space mount",
         [](const Place& place) { return test_support::mountAsAnotherUsersUserSpaceMount(place.folder(), kNobody); },
         " is the mount point of another user, nobody (uid 65534)"},
        // A folder of root's, 0700, but what lies there is another file system's.
        {"root's own bind mount",
         [](const Place& place) {
             const std::string source = place.bindSource("bound");
             ::chmod(source.c_str(), 0700);
             return bindMount(source, place.folder());
         },
         " is a mount point"},
    };
    for (const MountAtFolderCase& c : cases) {
        SCOPED_TRACE(c.name);
        Place place;
        fs::create_directories(place.folder());
        ASSERT_TRUE(c.mount(place));
        const std::vector<std::string> mounted = mountsAt(place.folder());
        ASSERT_EQ(mounted.size(), 1u);

        RootRunFolder found;
        std::string why;
        ASSERT_TRUE(ZEZUUtils::folders::rootRunFolder(kFolder, found, why)) << why;
        EXPECT_TRUE(found.isPrivate);
        EXPECT_EQ(found.passedOver, place.folder() + c.reason);
        EXPECT_EQ(fs::path(found.path).parent_path().string(), place.support());
        EXPECT_EQ(nameOf(found.path).rfind("MSP_ZOR-", 0), 0u) << found.path;
        struct stat st {};
        ASSERT_EQ(::lstat(found.path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);

        EXPECT_TRUE(ZEZUUtils::folders::removeRootRunFolder(found.path));
        EXPECT_FALSE(fs::exists(found.path));
        EXPECT_EQ(mountsAt(place.folder()), mounted);
    }
}

struct MountAboveCase {
    const char* name;
    std::function<std::string(const Place&)> point;  // made already
    bool anotherUsers;  // a user-space mount of nobody's, else root's bind mount of a folder of its own
};

// Another user's user-space mount above the folder refuses the run: whatever root made there
// would lie in it. A kernel mount there is root's, and the folder inside it is used.
TEST(RootRunFolderTest, AMountAboveTheFolderRefusesTheRunOnlyWhenItIsAnotherUsers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const MountAboveCase cases[] = {
        {"another user's at Application Support", [](const Place& p) { return p.support(); }, true},
        {"another user's at Library", [](const Place& p) { return p.root() + "/Library"; }, true},
        {"another user's at the local root", [](const Place& p) { return p.root(); }, true},
        {"root's at Application Support", [](const Place& p) { return p.support(); }, false},
        {"root's at the local root", [](const Place& p) { return p.root(); }, false},
    };
    for (const MountAboveCase& c : cases) {
        SCOPED_TRACE(c.name);
        Place place;
        const std::string point = c.point(place);
        fs::create_directories(point);
        ASSERT_TRUE(c.anotherUsers ? test_support::mountAsAnotherUsersUserSpaceMount(point, kNobody)
                                   : bindMount(place.bindSource("bound"), point));
        const std::vector<std::string> mounted = mountsAt(point);

        RootRunFolder found;
        std::string why;
        const bool usable = ZEZUUtils::folders::rootRunFolder(kFolder, found, why);
        EXPECT_EQ(usable, !c.anotherUsers) << why;
        if (c.anotherUsers) {
            EXPECT_EQ(why, point + " is the mount point of another user, nobody (uid 65534)");
        } else {
            EXPECT_EQ(found.path, place.folder());
            EXPECT_FALSE(found.isPrivate);
            EXPECT_TRUE(fs::is_directory(place.folder()));
        }
        EXPECT_EQ(mountsAt(point), mounted);
    }
}

// A folder beside the usual one, made for a case, and whether the next root run removes it.
struct Beside {
    std::string path;
    bool removed;
};

struct LeftoverCase {
    const char* name;
    std::function<Beside(const Place&)> make;
};

// Only a folder that carries the mark of the run that made it goes with what is in it; a folder
// of that name pattern without it (an administrator's, a copy, a renamed one) stays whole unless
// it is empty. Nothing behind a mount is ever touched.
TEST(RootRunFolderTest, ALaterRunRemovesOnlyTheLeftoversOfRunsByTheirMark) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const LeftoverCase cases[] = {
        {"a killed run's folder",
         [](const Place& place) {
             return Beside{killedRunsFolder(place), true};
         }},
        {"an administrator's folders holding files",
         [](const Place& place) {
             for (const char* name : {"/MSP_ZOR-backup", "/MSP_ZOR-legacy"}) {
                 fs::create_directories(place.support() + name + "/inner");
                 std::ofstream(place.support() + name + "/inner/kept") << "the administrator's";
             }
             return Beside{place.support() + "/MSP_ZOR-backup", false};
         }},
        {"a copy of a killed run's folder",
         [](const Place& place) {
             const std::string left = killedRunsFolder(place);
             EXPECT_EQ(test_support::runProgram({"cp", "-a", left, place.support() + "/MSP_ZOR-c0pied"}), 0);
             fs::remove_all(left);
             return Beside{place.support() + "/MSP_ZOR-c0pied", false};
         }},
        // The folder itself moved aside keeps its inode, so the copy at its name has another:
        // the name alone is no mark.
        {"a copy at the killed run's folder's own name",
         [](const Place& place) {
             const std::string left = killedRunsFolder(place);
             const std::string aside = place.environment.base() + "/moved-aside";
             fs::rename(left, aside);
             EXPECT_EQ(test_support::runProgram({"cp", "-a", aside, left}), 0);
             return Beside{left, false};
         }},
        {"a renamed killed run's folder",
         [](const Place& place) {
             fs::rename(killedRunsFolder(place), place.support() + "/MSP_ZOR-r3named");
             return Beside{place.support() + "/MSP_ZOR-r3named", false};
         }},
        // Root may remove any empty folder, but not one it never made.
        {"another user's empty folder",
         [](const Place& place) {
             const std::string theirs = place.support() + "/MSP_ZOR-th31rs";
             fs::create_directories(theirs);
             EXPECT_EQ(::chown(theirs.c_str(), kNobody, kNobody), 0);
             return Beside{theirs, false};
         }},
        // A run of an earlier build, which wrote no mark, killed before it downloaded anything.
        {"an empty folder without the mark",
         [](const Place& place) {
             const std::string empty = place.support() + "/MSP_ZOR-3mpty0";
             fs::create_directories(empty);
             return Beside{empty, true};
         }},
        {"a killed run's folder with a mount on it",
         [](const Place& place) {
             const std::string left = killedRunsFolder(place);
             EXPECT_TRUE(bindMount(place.bindSource("bound"), left));
             return Beside{left, false};
         }},
        {"another user's user-space mount at a name of the pattern",
         [](const Place& place) {
             const std::string point = place.support() + "/MSP_ZOR-m0unt0";
             fs::create_directories(point);
             EXPECT_TRUE(test_support::mountAsAnotherUsersUserSpaceMount(point, kNobody));
             return Beside{point, false};
         }},
    };
    for (const LeftoverCase& c : cases) {
        SCOPED_TRACE(c.name);
        Place place;
        fs::create_directories(place.support());
        const Beside beside = c.make(place);
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        std::map<std::string, std::string> before;
        for (const std::string& name : test_support::namesIn(place.support()))
            before[name] = test_support::describeTree(place.support() + "/" + name);
        const std::vector<std::string> mounted = mountsAt(beside.path);

        RootRunFolder found;
        std::string why;
        ASSERT_TRUE(ZEZUUtils::folders::rootRunFolder(kFolder, found, why)) << why;
        EXPECT_EQ(found.path, place.folder());
        EXPECT_EQ(found.removedLeftovers,
                  beside.removed ? std::vector<std::string>{beside.path} : std::vector<std::string>{});
        std::map<std::string, std::string> after;
        for (const std::string& name : test_support::namesIn(place.support()))
            if (name != "MSP_ZOR") after[name] = test_support::describeTree(place.support() + "/" + name);
        if (beside.removed) before.erase(nameOf(beside.path));
        EXPECT_EQ(after, before) << "only the leftover goes, and the rest stays whole";
        EXPECT_EQ(mountsAt(beside.path), mounted);
    }
}

// The run's own folder goes at its end with what is in it, but never what a mount in it shows.
TEST(RootRunFolderTest, TheRemovalOfTheRunsFolderStopsAtAMountInIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    Place place;
    const std::string own = killedRunsFolder(place);
    const std::string source = place.bindSource("bound");
    const std::string inner = own + "/inner/mounted";
    fs::create_directories(inner);
    ASSERT_TRUE(bindMount(source, inner));
    const std::string kept = test_support::describeTree(source);

    EXPECT_FALSE(ZEZUUtils::folders::removeRootRunFolder(own)) << "a mount stays in it";
    EXPECT_EQ(test_support::describeTree(source), kept) << "the removal went into the mount";
    EXPECT_EQ(test_support::namesIn(own), std::vector<std::string>({".run-folder-mark", "inner"}))
        << "all else goes, the mark last";
    EXPECT_EQ(test_support::namesIn(own + "/inner"), std::vector<std::string>({"mounted"}));

    // Once the mount is gone, the next run finishes what this one left.
    ASSERT_EQ(::umount2(inner.c_str(), MNT_DETACH), 0);
    RootRunFolder found;
    std::string why;
    ASSERT_TRUE(ZEZUUtils::folders::rootRunFolder(kFolder, found, why)) << why;
    EXPECT_EQ(found.removedLeftovers, std::vector<std::string>{own});
    EXPECT_FALSE(fs::exists(own));
    EXPECT_EQ(test_support::describeTree(source), kept);
}

}  // namespace
