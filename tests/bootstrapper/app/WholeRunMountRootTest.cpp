// Whole runs as root whose mount root lies in a folder anyone may write, as /tmp/ZSU does: what
// another user made there, or anything else root may not attach at, never stops the install; the
// image is attached at a mount root of the run's own, the installer runs from there, and what
// held the name stays as it was. With loop and user-space mounts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/bootstrapper/app/RunLog.h"
#include "tests/bootstrapper/app/WholeRun.h"
#include "tests/bootstrapper/app/WholeRunChecks.h"
#include "tests/support/FileContents.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/UserSpaceMounts.h"

namespace fs = std::filesystem;
using test_support::WholeRun;

namespace {

struct PlantedMountRoot {
    const char* name;
    std::function<void(const std::string& root)> plant;
    const char* passedOver;  // the reason in the log; "" when the run attaches at the usual root
};

const PlantedMountRoot kPlantedMountRoots[] = {
    {"nothing_there", [](const std::string&) {}, ""},
    {"roots_own_folder", [](const std::string& root) { ASSERT_EQ(::mkdir(root.c_str(), 0700), 0); }, ""},
    // Whoever makes /tmp/ZSU first owns it until the next boot.
    {"the_users_folder", [](const std::string& root) { test_support::plantNobodysFolder(root, 0755); },
     "belongs to another user, nobody (uid 65534)"},
    {"the_users_open_folder", [](const std::string& root) { test_support::plantNobodysFolder(root, 0777); },
     "belongs to another user, nobody (uid 65534)"},
    {"roots_folder_others_may_write",
     [](const std::string& root) {
         ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
         ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
     },
     "may be written by other users"},
    {"a_link_to_a_folder_of_roots",
     [](const std::string& root) {
         ASSERT_EQ(::mkdir((root + "-target").c_str(), 0700), 0);
         ASSERT_EQ(::symlink((root + "-target").c_str(), root.c_str()), 0);
     },
     "is a symbolic link"},
    {"a_file", [](const std::string& root) { std::ofstream(root) << "not a folder"; }, "is not a folder"},
};

using MountRootCase = std::tuple<PlantedMountRoot, bool>;  // the planted root, user space

// The sample installer waits while this file exists. It goes whatever the test stops at, so that
// the run it holds can end.
class InstallerGate {
public:
    explicit InstallerGate(const std::string& path) : path_(path), variable_("SAMPLE_INSTALLER_GATE", path) {
        std::ofstream(path_) << "held";
    }
    ~InstallerGate() { open(); }
    InstallerGate(const InstallerGate&) = delete;
    InstallerGate& operator=(const InstallerGate&) = delete;
    void open() { fs::remove(path_); }

private:
    std::string path_;
    test_support::ScopedEnvironment variable_;
};

class WholeRunMountRootTest : public testing::TestWithParam<MountRootCase> {};

TEST_P(WholeRunMountRootTest, TheRunAttachesOnlyWhereNoOtherUserCanReach) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's folder";
    SKIP_WITHOUT_MOUNTING();
    const auto& [planted, userSpace] = GetParam();
    const test_support::LeftoverCase kind{userSpace, false};
    SKIP_WITHOUT_USER_SPACE_MOUNTS(kind);
    test_support::ScopedEnvironment mountKind("BOOTSTRAP_DISK_IMAGE_MOUNT", userSpace ? "fuse" : "");
    WholeRun run;
    const test_support::UserSpaceMountCleanup cleanup{run.environment().base()};
    run.makeProduct();
    const std::string shared = test_support::makeStickyFolder(run);
    const std::string root = shared + "/ZSU";
    test_support::ScopedEnvironment mountRoot("BOOTSTRAP_MOUNT_ROOT", root);
    planted.plant(root);
    const std::string before = test_support::describeTree(root);
    InstallerGate gate(run.environment().base() + "/installer gate");

    run.start();
    ASSERT_TRUE(test_support::waitForFile(run.packagerFolder() + "/installer-arguments"))
        << run.window().describeCalls();
    std::string folder = test_support::readFile(run.packagerFolder() + "/installer-folder");
    if (!folder.empty() && folder.back() == '\n') folder.pop_back();
    const std::string mountPoint = fs::path(folder).parent_path().string();
    const bool passedOver = planted.passedOver[0] != '\0';
    const std::vector<std::string> own = test_support::ownMountRoots(shared);
    if (passedOver) {
        ASSERT_EQ(own.size(), 1u);
        EXPECT_EQ(mountPoint, platform::mountPointPath(shared + "/" + own[0]));
    } else {
        EXPECT_EQ(own, std::vector<std::string>{});
        EXPECT_EQ(mountPoint, platform::mountPointPath(root));
    }
    EXPECT_EQ(fs::path(folder).filename(), "Installer");
    EXPECT_EQ(test_support::mountsUnder(shared), std::vector<std::string>{mountPoint}) << "one mount, the run's";
    EXPECT_EQ(test_support::mountTypeAt(mountPoint), userSpace ? "fuse.squashfuse" : "squashfs");
    gate.open();
    ASSERT_TRUE(run.finish());

    EXPECT_EQ(test_support::installedVersion(run), "1.0.0.1");
    EXPECT_EQ(run.events(), test_support::kAllEvents);
    EXPECT_EQ(test_support::mountsUnder(shared), std::vector<std::string>{});
    EXPECT_EQ(test_support::ownMountRoots(shared), std::vector<std::string>{}) << "its own root goes after the detach";
    EXPECT_TRUE(test_support::waitForNoSquashfuseUnder(run.environment().base()));
    const std::vector<std::string> log = run.logLines();
    const size_t line = test_support::findLine(log, "a mount root of this run's own");
    if (!passedOver) {
        EXPECT_EQ(line, log.size()) << test_support::joinLines(log);
        return;
    }
    ASSERT_LT(line, log.size()) << test_support::joinLines(log);
    EXPECT_NE(log[line].find("WARN"), std::string::npos) << log[line];
    EXPECT_NE(log[line].find(root + " " + planted.passedOver), std::string::npos) << log[line];
    EXPECT_EQ(test_support::describeTree(root), before) << "what held the usual name was changed";
}

INSTANTIATE_TEST_SUITE_P(Planted, WholeRunMountRootTest,
                         testing::Combine(testing::ValuesIn(kPlantedMountRoots), testing::Bool()),
                         [](const testing::TestParamInfo<MountRootCase>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_UserSpace" : "_Loop");
                         });

}  // namespace
