// The private mount roots the program makes beside its mount root are the ones the disk-image
// tool sweeps beside that mount point: one name rule for both.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/DiskImageTool.h"
#include "platform/MountRootNames.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryEnvironment.h"
#include "tools/diskimage/MountPoint.h"

namespace {

namespace fs = std::filesystem;

// Sorts a copy, so comparisons below ignore the order in which directory entries are listed.
std::vector<std::string> sorted(std::vector<std::string> paths) {
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(MountRootNamesTest, TheToolFindsJustTheRootsTheProgramMakes) {
    test_support::TemporaryEnvironment environment;
    const std::string shared = environment.base() + "/shared";
    fs::create_directory(shared);
    // Mode 01777 makes shared world-writable with the sticky bit, so the roots and the decoy
    // folders sit in a folder other users can also write to.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string root = shared + "/ZSU";
    std::ofstream(root) << "not a folder: the program passes it over";
    // Pointing the variable at root makes chooseMountRoot place its private roots beside root,
    // inside shared.
    test_support::ScopedEnvironment moved(platform::kMountRootVariable, root);
    const std::string uid = std::to_string(geteuid());
    // Names of the pattern's neighbours: another user's, one letter short or long, another base.
    for (const std::string& name : {"ZSU-" + std::to_string(geteuid() + 1) + "-a1B2c3", "ZSU-" + uid + "-a1B2c",
                                    "ZSU-" + uid + "-a1B2c3d", "ZSUX-" + uid + "-a1B2c3", "ZSU-" + uid + "-a1B2-3"})
        fs::create_directory(shared + "/" + name);

    // Two calls must give two distinct paths: the check that each root finds only the other
    // depends on it.
    const platform::MountRootChoice first = platform::chooseMountRoot();
    const platform::MountRootChoice second = platform::chooseMountRoot();
    ASSERT_FALSE(first.path.empty()) << first.why;
    ASSERT_FALSE(second.path.empty()) << second.why;
    // Both are put in mountPointPath form, the same form the entries are put in below, so string
    // equality is a fair test.
    const std::string made[] = {platform::mountPointPath(first.path), platform::mountPointPath(second.path)};
    for (const std::string& path : made) EXPECT_TRUE(platform::isPrivateMountRoot(root, path)) << path;

    const auto point = diskimage::resolveMountPoint(root);
    ASSERT_TRUE(point);
    // The five decoys and the plain file root must all be left out, leaving just the two made
    // roots.
    EXPECT_EQ(sorted(diskimage::privateMountRootsBeside(*point)), sorted({made[0], made[1]}));
    // From one of them the tool finds the other, and the usual name is not of the pattern.
    EXPECT_EQ(diskimage::privateMountRootsBeside(made[0]), std::vector<std::string>{made[1]});
    // Every other entry in shared, including root itself, must fail the name rule.
    for (const auto& entry : fs::directory_iterator(shared)) {
        const std::string path = platform::mountPointPath(entry.path().string());
        if (path == made[0] || path == made[1]) continue;
        EXPECT_FALSE(platform::isPrivateMountRoot(root, path)) << path;
    }
}

TEST(MountRootNamesTest, ABaseIsTheNameWithoutThisUsersSuffix) {
    const std::string uid = std::to_string(geteuid());
    // The prefix is "<base>-<this euid>-".
    EXPECT_EQ(platform::privateMountRootPrefix("ZSU"), "ZSU-" + uid + "-");
    const struct {
        std::string name;
        std::string base;
    } cases[] = {
        {"ZSU", "ZSU"},
        {"ZSU-" + uid + "-a1B2c3", "ZSU"},
        {"Z-S-U-" + uid + "-a1B2c3", "Z-S-U"},
        {"ZSU-" + uid + "-a1B2c", "ZSU-" + uid + "-a1B2c"},
        {"ZSU-" + uid + "-a1B2-3", "ZSU-" + uid + "-a1B2-3"},
        {"ZSU-" + std::to_string(geteuid() + 1) + "-a1B2c3", "ZSU-" + std::to_string(geteuid() + 1) + "-a1B2c3"},
        {"-" + uid + "-a1B2c3", "-" + uid + "-a1B2c3"},
    };
    // Only a suffix of this euid with a six-character tail is stripped, e.g. "Z-S-U-<uid>-a1B2c3"
    // gives "Z-S-U". A five-character tail, a dash in the tail, another uid or an empty base leave
    // the name whole.
    for (const auto& c : cases) EXPECT_EQ(platform::privateMountRootBase(c.name), c.base) << c.name;
}

}  // namespace
