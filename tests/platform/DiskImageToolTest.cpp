// The mount root a run attaches at: the usual one when it is this user's alone, else a fresh one
// of the run's own beside it; nothing of what was there is changed.
#include "platform/DiskImageTool.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/FileSystem.h"
#include "tests/support/ChildProcesses.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryEnvironment.h"
#include "tests/support/UserSpaceMounts.h"

namespace {

namespace fs = std::filesystem;

// The uid that the expected reasons name as "nobody (uid 65534)". Cases that chown to it need
// root.
constexpr uid_t kNobody = 65534;

// The name prefix of this effective user's private mount roots. For example, euid 1000 gives
// "ZSU-1000-". ownRoots and the naming tests filter by it.
std::string privatePrefix() { return "ZSU-" + std::to_string(geteuid()) + "-"; }

// A folder standing for /tmp: anyone may make names in it, and only their owner remove them.
class MountRootChoiceTest : public ::testing::Test {
protected:
    // The shared folder gets mode 01777 (world-writable and sticky, like /tmp). The mount root
    // variable points chooseMountRoot at root_ inside it, so each test plants and inspects a
    // private tree.
    void SetUp() override {
        shared_ = environment_.base() + "/shared";
        fs::create_directories(shared_);
        ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
        root_ = shared_ + "/ZSU";
        variable_.set(platform::kMountRootVariable, root_);
    }
    // The names in the shared folder that are mount roots of this user's own.
    std::vector<std::string> ownRoots() const {
        // Holds only this user's private roots, not the usual name. The tests expect 0, 1 or 2 of
        // them.
        std::vector<std::string> found;
        for (const std::string& name : test_support::namesIn(shared_))
            if (platform::isTemporaryName(name, privatePrefix())) found.push_back(name);
        return found;
    }

    test_support::TemporaryEnvironment environment_;
    test_support::ScopedEnvironment variable_;
    std::string shared_;
    std::string root_;
};

// One thing placed at the usual name before a choice is made. passedOver is the reason text
// expected after the path when the usual root is refused.
struct PlantedRoot {
    const char* name;
    std::function<void(const std::string& root)> plant;
    bool needsRoot;
    const char* passedOver;  // "" when the usual root is used
};

void PrintTo(const PlantedRoot& c, std::ostream* out) { *out << c.name; }

class PlantedRootTest : public MountRootChoiceTest, public ::testing::WithParamInterface<PlantedRoot> {};

TEST_P(PlantedRootTest, TheUsualRootOnlyWhenItIsThisUsersAlone) {
    const PlantedRoot& c = GetParam();
    if (c.needsRoot && geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folder";
    c.plant(root_);
    // The tree is snapshotted before the choice, to prove later that a passed-over path is
    // untouched. "nothing\n" means nothing is at the path.
    const std::string before = test_support::describeTree(root_);
    const bool existed = before != "nothing\n";
    const platform::MountRootChoice choice = platform::chooseMountRoot();
    ASSERT_FALSE(choice.path.empty()) << choice.why;
    // Whatever is chosen, the chooser either made the folder or reused one that was there. Either
    // way it must be this user's folder with no group or other write bit.
    EXPECT_TRUE(choice.made || existed);
    struct stat st {};
    ASSERT_EQ(lstat(choice.path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u);
    // When the usual root is accepted, it is created only if absent, and no private root is made
    // beside it.
    if (std::string(c.passedOver).empty()) {
        EXPECT_EQ(choice.path, root_);
        EXPECT_EQ(choice.passedOver, "");
        EXPECT_EQ(choice.made, !existed);
        // Mode 0700 is checked only for a folder the chooser made; a planted folder keeps the mode
        // it was created with.
        if (choice.made) {
            EXPECT_EQ(st.st_mode & 07777, 0700u);
        }
        EXPECT_EQ(ownRoots(), std::vector<std::string>{});
        return;
    }
    // When the usual root is refused, what is there stays as it was. A fresh 0700 folder is made
    // in the same shared folder, and isPrivateMountRoot must recognise it.
    EXPECT_EQ(test_support::describeTree(root_), before) << "what held the usual name was changed";
    EXPECT_TRUE(choice.made);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(ownRoots().size(), 1u);
    EXPECT_EQ(fs::path(choice.path).parent_path().string(), shared_);
    EXPECT_TRUE(platform::isPrivateMountRoot(root_, choice.path)) << choice.path;
    // For example, root_ + " is a symbolic link" must appear in the reason.
    EXPECT_NE(choice.passedOver.find(root_ + " " + c.passedOver), std::string::npos) << choice.passedOver;

    // Another run takes another folder of its own: none is ever prepared in advance.
    const platform::MountRootChoice again = platform::chooseMountRoot();
    // A second call makes a second private root rather than reusing the first, so the count rises
    // to two.
    EXPECT_TRUE(again.made);
    EXPECT_NE(again.path, choice.path);
    EXPECT_EQ(ownRoots().size(), 2u);
}

const PlantedRoot kPlantedRoots[] = {
    {"nothing_there", [](const std::string&) {}, false, ""},
    {"this_users_private_folder", [](const std::string& root) { fs::create_directory(root); }, false, ""},
    {"this_users_folder_others_may_write",
     [](const std::string& root) {
         // A folder of this user's that is open to all is still refused.
         fs::create_directory(root);
         ASSERT_EQ(chmod(root.c_str(), 0777), 0);
     },
     false, "may be written by other users"},
    {"this_users_folder_its_group_may_write",
     [](const std::string& root) {
         // Group write alone counts as "may be written by other users".
         fs::create_directory(root);
         ASSERT_EQ(chmod(root.c_str(), 0770), 0);
     },
     false, "may be written by other users"},
    {"a_link_to_this_users_folder",
     [](const std::string& root) {
         // The link's target is this user's own folder, yet the link itself is refused.
         fs::create_directory(root + "-target");
         fs::create_directory_symlink(root + "-target", root);
     },
     false, "is a symbolic link"},
    {"a_file", [](const std::string& root) { std::ofstream(root) << "not a folder"; }, false, "is not a folder"},
    {"another_users_folder",
     [](const std::string& root) {
         fs::create_directory(root);
         std::ofstream(root + "/theirs") << "theirs";
         // The content and the folder are both handed to nobody, so the reason names that owner.
         ASSERT_EQ(chown((root + "/theirs").c_str(), kNobody, kNobody), 0);
         ASSERT_EQ(chown(root.c_str(), kNobody, kNobody), 0);
     },
     true, "belongs to another user, nobody (uid 65534)"},
};

INSTANTIATE_TEST_SUITE_P(Planted, PlantedRootTest, ::testing::ValuesIn(kPlantedRoots),
                         [](const ::testing::TestParamInfo<PlantedRoot>& info) { return info.param.name; });

// Whose mount holds the usual root is said when it is passed over: a user-space mount's user, and
// root for a mount that carries no user (root's loop mount, seen by another user).
TEST_F(MountRootChoiceTest, AMountOfAnotherUserThereIsNamedWithItsOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount";
    constexpr uid_t kUnusedUser = 60123;
    // Each case has a mount step run as root, runAs (the uid the child switches to, with 0 meaning
    // it stays root), and the owner text expected in the reason.
    const struct {
        const char* what;
        std::function<bool(const std::string& root)> mount;
        uid_t runAs;
        const char* owner;
    } cases[] = {
        {"a user-space mount of nobody's, seen by root",
         [](const std::string& root) { return test_support::mountAsAnotherUsersUserSpaceMount(root, kNobody); }, 0,
         "nobody (uid 65534)"},
        {"root's mount, seen by another user",
         [](const std::string& root) { return mount("test-tmpfs", root.c_str(), "tmpfs", MS_RDONLY, "size=16k") == 0; },
         kUnusedUser, "root (uid 0)"},
    };
    // The base is opened to 0755 so that a child running as kUnusedUser can reach root_.
    ASSERT_EQ(chmod(environment_.base().c_str(), 0755), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::create_directory(root_);
        ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
        ASSERT_TRUE(c.mount(root_));
        const std::string expected = root_ + " is the mount point of another user, " + c.owner;
        const int status = test_support::runInChild([&] {
            // Supplementary groups and the gid are dropped before the uid, because once the uid is
            // no longer root, the process may not change its groups. A result of 2 marks a failed
            // switch rather than a wrong choice.
            if (c.runAs != 0 && (setgroups(0, nullptr) != 0 || setresgid(c.runAs, c.runAs, c.runAs) != 0 ||
                                 setresuid(c.runAs, c.runAs, c.runAs) != 0))
                return 2;
            const platform::MountRootChoice choice = platform::chooseMountRoot();
            // The child passes only if the reason names this mount's owner and the chosen path is
            // a private root beside root_.
            if (choice.passedOver == expected && platform::isPrivateMountRoot(root_, choice.path)) return 0;
            std::fprintf(stderr, "passed over: %s; chosen: %s\n", choice.passedOver.c_str(), choice.path.c_str());
            return 1;
        });
        EXPECT_EQ(status, 0);
        // A detached unmount and the folder's removal let the next case plant at the same name.
        EXPECT_EQ(umount2(root_.c_str(), MNT_DETACH), 0);
        fs::remove(root_);
    }
}

// A seam deeper than the folders that exist: the missing ones are made as the tool made them.
TEST_F(MountRootChoiceTest, MissingParentsAreMade) {
    // Neither a nor b exists yet under the shared folder.
    const std::string deeper = shared_ + "/a/b/ZSU";
    test_support::ScopedEnvironment moved(platform::kMountRootVariable, deeper);
    const platform::MountRootChoice choice = platform::chooseMountRoot();
    EXPECT_EQ(choice.path, deeper);
    EXPECT_TRUE(choice.made);
    EXPECT_TRUE(fs::is_directory(deeper));
}

// A private root is recognised by its parent folder, resolved through links, "." and trailing
// slashes, and by its name: the prefix plus exactly six characters, as in a1B2c3.
TEST(MountRootNames, OwnRootsAreKnownBesideTheUsualOneByPatternAndUser) {
    test_support::TemporaryEnvironment environment;
    const std::string base = environment.base();
    fs::create_directory(base + "/real");
    fs::create_directory_symlink(base + "/real", base + "/linked");
    const std::string own = privatePrefix();
    EXPECT_TRUE(platform::isPrivateMountRoot(base + "/real/ZSU", base + "/real/" + own + "a1B2c3"));
    EXPECT_TRUE(platform::isPrivateMountRoot(base + "/linked/ZSU/", base + "/real/" + own + "a1B2c3"));
    EXPECT_TRUE(platform::isPrivateMountRoot(base + "/real/ZSU", base + "/linked/./" + own + "a1B2c3/"));
    // Each of these is rejected for one reason: five characters, seven characters, the wrong
    // folder, another uid, the usual name itself, or no uid.
    for (const std::string& other :
         {base + "/real/" + own + "a1B2c", base + "/real/" + own + "a1B2c3d", base + "/" + own + "a1B2c3",
          base + "/real/ZSU-" + std::to_string(geteuid() + 1) + "-a1B2c3", base + "/real/ZSU",
          base + "/real/ZSU-a1B2c3"})
        EXPECT_FALSE(platform::isPrivateMountRoot(base + "/real/ZSU", other)) << other;
}

// The folder part of a path is resolved through links and "." and trailing slashes are dropped,
// but the last component is kept as named even when it is itself a link.
TEST(MountRootNames, AMountPointPathResolvesItsFolderButNeverItself) {
    test_support::TemporaryEnvironment environment;
    const std::string base = environment.base();
    fs::create_directory(base + "/real");
    fs::create_directory_symlink(base + "/real", base + "/linked");
    fs::create_directory_symlink(base + "/real", base + "/real/point");
    // The expectations use the canonical base, so they hold even if the temporary base is reached
    // through a link.
    const std::string real = fs::canonical(base).string() + "/real";
    EXPECT_EQ(platform::mountPointPath(base + "/linked/point"), real + "/point");
    EXPECT_EQ(platform::mountPointPath(base + "/linked/./point//"), real + "/point");
    EXPECT_EQ(platform::mountPointPath(base + "/linked"), fs::canonical(base).string() + "/linked");
    EXPECT_EQ(platform::mountPointPath("/"), "/");
}

}  // namespace
