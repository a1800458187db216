// The programs the disk-image tool runs: what a failing one says becomes one line, named once.
#include "tools/diskimage/Helpers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/TemporaryEnvironment.h"

namespace {

namespace fs = std::filesystem;

// A helper's failure reads "<name>: <what it said>" however it named itself: by the path it was
// started with (as fusermount3 does), by its name, or not at all.
TEST(DiskImageHelpersTest, AFailingHelpersReasonNamesItOnce) {
    test_support::TemporaryEnvironment env;
    const std::string helper = env.base() + "/fusermount3";
    const struct {
        const char* what;
        std::string says;  // shell words after echo, to standard error
        int status;
        std::string reason;
    } cases[] = {
        {"by its path", "\"$0: failed to unmount $1: Invalid argument\"", 1,
         "fusermount3: failed to unmount /mnt/x: Invalid argument"},
        {"by its name", "\"fusermount3: entry for $1 not found\"", 1, "fusermount3: entry for /mnt/x not found"},
        {"not at all", "\"bad superblock\" >&2; echo 'second line'", 32, "fusermount3: bad superblock; second line"},
        {"nothing", "-n", 3, "fusermount3: ended with status 3"},
        {"a path that is not its own", "\"/bin/other: refused\"", 1, "fusermount3: /bin/other: refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(helper) << "#!/bin/sh\necho " << c.says << " >&2\nexit " << c.status << "\n";
        fs::permissions(helper, fs::perms::owner_all);
        std::string why;
        EXPECT_FALSE(diskimage::runHelper(helper, {"/mnt/x"}, why));
        EXPECT_EQ(why, c.reason);
    }
    std::ofstream(helper) << "#!/bin/sh\necho 'all is well' >&2\n";
    std::string why;
    EXPECT_TRUE(diskimage::runHelper(helper, {}, why));
    EXPECT_EQ(why, "");
}

}  // namespace
