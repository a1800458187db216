// Whole runs as root where another user (nobody) mounted a squashfuse of theirs at the download
// folder or above it, with and without letting others in (allow_other): the run never takes
// what the mount shows for a folder of root's, and the mount stays as it was. Needs /dev/fuse
// open to that user (tools/with-open-fuse), and for allow_other, user_allow_other in
// /etc/fuse.conf (tools/with-open-fuse --allow-other); skips otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ProcessLauncher.h"
#include "tests/bootstrapper/app/RunLog.h"
#include "tests/bootstrapper/app/WholeRun.h"
#include "tests/bootstrapper/app/WholeRunChecks.h"
#include "tests/support/FileContents.h"
#include "tests/support/UserSpaceMounts.h"

namespace fs = std::filesystem;
using test_support::WholeRun;

namespace {

constexpr uid_t kNobody = 65534;

// Why nobody cannot mount here with these options; "" when it can.
std::string nobodyCannotMount(bool allowOther) {
    if (const std::string missing = test_support::missingUserSpaceMounts(); !missing.empty()) return missing;
    if (::access("/usr/bin/mksquashfs", X_OK) != 0) return "mksquashfs is not installed";
    struct stat st {};
    // nobody is in no group of the device's, so only its mode for others counts.
    if (::stat("/dev/fuse", &st) != 0 || (st.st_mode & (S_IROTH | S_IWOTH)) != (S_IROTH | S_IWOTH))
        return "/dev/fuse is not open to nobody (run under tools/with-open-fuse)";
    if (allowOther) {
        bool allowed = false;
        std::ifstream conf("/etc/fuse.conf");
        for (std::string line; std::getline(conf, line);) allowed = allowed || line.rfind("user_allow_other", 0) == 0;
        if (!allowed)
            return "/etc/fuse.conf does not let users allow others (run under tools/with-open-fuse --allow-other)";
    }
    return "";
}

struct TheirMount {
    const char* name;
    bool above;       // at Application Support, holding an MSP_ZOR; else at MSP_ZOR itself
    bool allowOther;  // root may look in, and sees the owner and mode the image claims: root's
};

void PrintTo(const TheirMount& c, std::ostream* out) { *out << c.name; }

class WholeRunOtherUsersMountTest : public testing::TestWithParam<TheirMount> {};

// nobody's image, whose top folder claims root's 0700 (at MSP_ZOR) or root's 0755 holding a
// root-only MSP_ZOR (above it); mounted by nobody at point, a folder of theirs.
void mountTheirImage(WholeRun& run, const TheirMount& c, const std::string& point) {
    const std::string source = run.environment().base() + "/their-image";
    const std::string folder = c.above ? source + "/MSP_ZOR" : source;
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(source.c_str(), c.above ? 0755 : 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    std::ofstream(folder + "/packager.sqfs") << "theirs";
    const std::string image = run.environment().base() + "/their.sqfs";
    std::string output;
    int status = -1;
    ASSERT_TRUE(platform::runProcessCapturingOutput(
        "/usr/bin/mksquashfs", {source, image, "-quiet", "-noappend", "-no-progress"}, output, status));
    ASSERT_EQ(status, 0) << output;
    fs::create_directories(point);
    ASSERT_EQ(::chown(point.c_str(), kNobody, kNobody), 0);
    // nobody reaches the image and the mount point through the test's own folder.
    ASSERT_EQ(::chmod(run.environment().base().c_str(), 0711), 0);
    std::vector<std::string> arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/squashfuse"};
    if (c.allowOther) arguments.insert(arguments.end(), {"-o", "allow_other"});
    arguments.insert(arguments.end(), {image, point});
    ASSERT_TRUE(platform::runProcessCapturingErrors("/usr/bin/setpriv", arguments, output, status));
    ASSERT_EQ(status, 0) << output;
    ASSERT_EQ(test_support::mountTypeAt(point), "fuse.squashfuse");
}

TEST_P(WholeRunOtherUsersMountTest, RootNeverUsesAnotherUsersMountForItsDownloadFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a squashfuse as another user";
    SKIP_WITHOUT_MOUNTING();
    const TheirMount& c = GetParam();
    if (const std::string reason = nobodyCannotMount(c.allowOther); !reason.empty()) GTEST_SKIP() << reason;
    WholeRun run;
    const test_support::UserSpaceMountCleanup mounts{run.environment().base()};
    run.makeProduct();
    const std::string support = run.environment().localRoot() + "/Library/Application Support";
    const std::string folder = support + "/MSP_ZOR";
    const std::string point = c.above ? support : folder;
    fs::create_directories(fs::path(point).parent_path());
    mountTheirImage(run, c, point);
    if (HasFatalFailure()) return;
    const std::vector<std::string> mounted = test_support::mountsInLocalRoot(run);

    run.start();
    if (c.above) {
        ASSERT_TRUE(run.waitForFatal(test_support::kA12E2)) << run.window().describeCalls();
        ASSERT_TRUE(run.window().clickQuit());
    }
    ASSERT_TRUE(run.finish());
    const std::vector<std::string> log = run.logLines();
    EXPECT_EQ(test_support::countLines(log, point + " is the mount point of another user, nobody (uid 65534)"), 1u)
        << test_support::joinLines(log);
    EXPECT_EQ(test_support::installedVersion(run), c.above ? "" : "1.0.0.1");
    if (!c.above) {
        EXPECT_EQ(test_support::countLines(log, "into " + folder + "-"), 1u) << test_support::joinLines(log);
        EXPECT_EQ(run.events(), test_support::kAllEvents);
    }
    EXPECT_EQ(test_support::mountsInLocalRoot(run), mounted) << "their mount was changed";
}

const TheirMount kTheirMounts[] = {
    {"at_the_folder", false, false},
    {"at_the_folder_open_to_others", false, true},
    {"above_the_folder", true, false},
    {"above_the_folder_open_to_others", true, true},
};

INSTANTIATE_TEST_SUITE_P(Mounts, WholeRunOtherUsersMountTest, testing::ValuesIn(kTheirMounts),
                         [](const testing::TestParamInfo<TheirMount>& info) { return info.param.name; });

}  // namespace
