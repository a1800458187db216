// The copies a test makes of what another user runs: reached and run by that user where the
// originals lie in a folder of root's alone, and gone with the object.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/ProcessLauncher.h"
#include "tests/support/FileContents.h"
#include "tests/support/ProjectFolders.h"
#include "tests/support/ReachableCopies.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryEnvironment.h"

namespace fs = std::filesystem;

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// program run by nobody through env, which (unlike setpriv) starts it without root's rights
// left: its output and exit status.
std::pair<std::string, int> runAsNobody(const std::string& program) {
    std::string output;
    int status = -1;
    EXPECT_TRUE(platform::runProcessCapturingOutput(
        "/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env", program}, output,
        status));
    return {output, status};
}

// A bundle in a folder of root's alone, its files as a umask of 077 leaves them: a program that
// prints a resource beside it, and a link between them.
class ReachableCopiesTest : public ::testing::Test {
protected:
    void SetUp() override {
        closed_ = environment_.base() + "/roots-alone";
        bundle_ = closed_ + "/Tool.app";
        fs::create_directories(bundle_ + "/Contents/MacOS");
        fs::create_directories(bundle_ + "/Contents/Resources");
        std::ofstream(program()) << "#!/bin/sh\nexec cat \"$(dirname \"$0\")/../Resources/text\"\n";
        std::ofstream(bundle_ + "/Contents/Resources/text") << "the bundle's own text";
        fs::create_symlink("MacOS/tool", bundle_ + "/Contents/tool");
        for (const auto& [path, mode] :
             std::vector<std::pair<std::string, mode_t>>{{closed_, 0700},
                                                         {bundle_, 0700},
                                                         {bundle_ + "/Contents", 0700},
                                                         {bundle_ + "/Contents/MacOS", 0700},
                                                         {bundle_ + "/Contents/Resources", 0700},
                                                         {program(), 0700},
                                                         {bundle_ + "/Contents/Resources/text", 0600}})
            ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
        ASSERT_EQ(::chmod(environment_.base().c_str(), 0755), 0);
    }

    std::string program() const { return bundle_ + "/Contents/MacOS/tool"; }

    test_support::TemporaryEnvironment environment_;
    std::string closed_;
    std::string bundle_;
};

TEST_F(ReachableCopiesTest, NobodyRunsTheCopiedBundleWhereTheOriginalIsOutOfReach) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
    EXPECT_EQ(runAsNobody(program()).second, 126) << "the original was within nobody's reach";

    std::string folder;
    {
        const test_support::ReachableCopies copies({bundle_});
        const std::string copy = copies.of(bundle_);
        folder = copies.of("/");
        EXPECT_EQ(copies.of(program()), copy + "/Contents/MacOS/tool");
        EXPECT_EQ(runAsNobody(copies.of(program())), std::make_pair(std::string("the bundle's own text"), 0));
        EXPECT_EQ(modeOf(copy + "/Contents/MacOS/tool"), 0755u);
        EXPECT_EQ(modeOf(copy + "/Contents/Resources/text"), 0644u);
        EXPECT_EQ(fs::read_symlink(copy + "/Contents/tool"), "MacOS/tool") << "a link is copied as a link";
        EXPECT_EQ(modeOf(closed_), 0700u) << "the originals are left as they were";
        EXPECT_EQ(modeOf(bundle_ + "/Contents/Resources/text"), 0600u);
    }
    EXPECT_FALSE(fs::exists(folder)) << "the copies outlived the object";
}

// The project's folders name the copies while the object stands in for them, and their own
// values come back after.
TEST_F(ReachableCopiesTest, StandingInForTheProjectNamesTheCopiesUntilItGoes) {
    const test_support::ScopedEnvironment source("PROJECT_SOURCE_DIR", closed_);
    const test_support::ScopedEnvironment binary("PROJECT_BINARY_DIR", bundle_);
    {
        test_support::ReachableCopies copies({program()});
        copies.standInForTheProject();
        EXPECT_EQ(test_support::projectSourceDir(), copies.of(closed_));
        EXPECT_EQ(test_support::projectBinaryDir(), copies.of(bundle_));
        EXPECT_TRUE(fs::is_regular_file(test_support::projectBinaryDir() + "/Contents/MacOS/tool"));
    }
    EXPECT_EQ(test_support::projectSourceDir(), closed_);
    EXPECT_EQ(test_support::projectBinaryDir(), bundle_);
}

// Copies in a temporary folder that others may not enter would fail later with a bare
// "Permission denied": the object says at once which folder is closed.
TEST_F(ReachableCopiesTest, ATemporaryFolderClosedToOthersFailsTheTestNamingIt) {
    const test_support::ScopedEnvironment temporary("TMPDIR", closed_);
    ::testing::TestPartResultArray failures;
    {
        const ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        const test_support::ReachableCopies copies({program()});
    }
    ASSERT_EQ(failures.size(), 1);
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find(closed_ + " is not open to other users"),
              std::string::npos)
        << failures.GetTestPartResult(0).message();
    EXPECT_EQ(test_support::namesIn(closed_), std::vector<std::string>{"Tool.app"}) << "a copy was left";
}

}  // namespace
