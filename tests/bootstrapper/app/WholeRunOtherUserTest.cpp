// Whole runs of users other than root: one whose seat another user's session holds downloads,
// logs and installs in its own home and leaves the other's as it was; one without a usable home
// stops on the failure screen and says on standard error why it keeps no log. Each run is forked
// and switched to its user, so this program holds no test but these: at each fork no thread of
// an earlier case may be running. The run's user reaches nothing of the checkout (it may lie in
// root's home): the run starts copies of the project's programs.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/TestSeams.h"
#include "tests/bootstrapper/app/RunLog.h"
#include "tests/bootstrapper/app/WholeRun.h"
#include "tests/bootstrapper/app/WholeRunChecks.h"
#include "tests/support/ChildProcesses.h"
#include "tests/support/FileContents.h"
#include "tests/support/ReachableCopies.h"
#include "tests/support/SeatHolder.h"
#include "tests/support/UserSpaceMounts.h"

namespace fs = std::filesystem;
using test_support::WholeRun;

namespace {

// Two local users that exist only in the password database the forked run sees: the run's own,
// with a home of its own, and the one whose session holds the seat.
constexpr uid_t kRunner = 60000;
constexpr uid_t kSeatHolder = 60001;
constexpr uid_t kNobody = 65534;

// Why the run's user cannot attach an image in user space here, or "": /dev/fuse must be open to
// users other than root (it is on a standard host), with squashfuse and fusermount3 installed.
std::string whyNoOtherUsersMounts() {
    if (::geteuid() != 0) return "needs root to run as other users";
    if (const std::string missing = test_support::missingUserSpaceMounts(); !missing.empty()) return missing;
    if (::access("/usr/bin/fusermount3", X_OK) != 0) return "fusermount3 is not installed";
    struct stat st {};
    if (::stat("/dev/fuse", &st) != 0) return "this machine has no /dev/fuse";
    if ((st.st_mode & (S_IROTH | S_IWOTH)) != (S_IROTH | S_IWOTH)) return "/dev/fuse is not open to other users";
    return "";
}

void chownTree(const std::string& path, uid_t uid) {
    ASSERT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
    for (const auto& entry : fs::recursive_directory_iterator(path))
        ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
}

// The paths under folder with their owners and modes, sorted: what a run added there is named.
std::vector<std::string> entriesUnder(const std::string& folder) {
    std::vector<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        entries.push_back(fs::relative(entry.path(), folder).string() + " " + std::to_string(st.st_uid) + " " +
                          std::to_string(st.st_mode & 07777));
    }
    std::sort(entries.begin(), entries.end());
    return entries;
}

// For a forked child: uid from here on, for good.
bool becomeUser(uid_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

// Runs a whole run in a forked child set up by prepare (a failure there gives its code): 0 when
// it finished without a failure (whose messages are on the child's output), else 1 or 2; 3 for an
// exception, which must not reach the child's copy of the test program.
int runForked(const std::function<int()>& prepare, const std::function<bool()>& run) {
    return test_support::runInChild([&] {
        try {
            if (const int failed = prepare(); failed != 0) return failed;
            const bool finished = run();
            if (::testing::Test::HasFailure()) return 1;
            return finished ? 0 : 2;
        } catch (...) {
            return 3;
        }
    });
}

TEST(WholeRunOtherUserTest, ARunWhoseSeatIsAnotherUsersUsesItsOwnHomeAndNothingOfTheirs) {
    if (const std::string why = whyNoOtherUsersMounts(); !why.empty()) GTEST_SKIP() << why;
    SKIP_WITHOUT_MOUNTING();
    auto environment = std::make_shared<test_support::TemporaryEnvironment>();
    const std::string base = environment->base();
    const test_support::UserSpaceMountCleanup cleanup{base};
    const std::string seatHome = base + "/seat-holders-home";
    // The seat holder made their Application Support writable by others: a run that took it for
    // its own would download and install there.
    fs::create_directories(seatHome + "/Library/Application Support");
    const std::string passwd = base + "/passwd";
    // The run's user knows both (fusermount3 wants a user name).
    const test_support::LocalUser seatHolder{"bootstrap-seat", kSeatHolder, seatHome};
    test_support::writePasswordFile(passwd, {{"bootstrap-runner", kRunner, environment->home()}, seatHolder});
    const std::string seatState = base + "/seat-state";
    test_support::writeSeatState(seatState, seatHolder);
    ASSERT_NO_FATAL_FAILURE(chownTree(base, kRunner));
    ASSERT_EQ(::chmod(passwd.c_str(), 0644), 0);
    ASSERT_NO_FATAL_FAILURE(chownTree(seatHome, kSeatHolder));
    ASSERT_EQ(::chmod((seatHome + "/Library/Application Support").c_str(), 0777), 0);
    const std::vector<std::string> seatHomeBefore = entriesUnder(seatHome);
    test_support::ReachableCopies copies(WholeRun::projectFilesItStarts());
    copies.standInForTheProject();

    const int outcome = runForked(
        [&] {
            if (const int failed = test_support::seePasswordFile(passwd); failed != 0) return failed;
            return becomeUser(kRunner) ? 0 : 23;
        },
        [&] {
            WholeRun run(environment);
            run.makeProduct();
            platform::testing::setSessionStateFolder(seatState);
            run.start();
            return run.finish();
        });
    EXPECT_EQ(outcome, 0) << "20 to 22: no namespace of its own, 23: no switch to the run's user";

    const std::string home = environment->home();
    const std::string packager = environment->localRoot() + "/Applications/Utilities/Zarvo Application Manager";
    EXPECT_NE(test_support::readFile(packager + "/MSP/version.xml").find("1.0.0.1"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((packager + "/installer-arguments").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kRunner) << "the installer ran as the run's user";
    EXPECT_TRUE(fs::exists(home + "/Library/Application Support/notes.bin")) << "downloaded into its own folder";
    const std::vector<std::string> log = test_support::readLines(test_support::programLogPath(home));
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log.back().find("Closing MSP_ZOR workflow"), std::string::npos) << test_support::joinLines(log);
    EXPECT_TRUE(fs::exists(home + "/Library/Logs/MorvaneStudio/MVD/ZarvoDownload/DOZ.log")) << "the engine's log";
    EXPECT_EQ(entriesUnder(seatHome), seatHomeBefore) << "the seat holder's home was written";
    EXPECT_TRUE(test_support::waitForNoSquashfuseUnder(base));
}

// nobody's home, /nonexistent, holds no log and no folder to download into.
TEST(WholeRunOtherUserTest, AUserWithoutAUsableHomeStopsOnAScreenAndSaysWhyItKeepsNoLog) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as nobody";
    auto environment = std::make_shared<test_support::TemporaryEnvironment>();
    const std::string base = environment->base();
    const std::string errors = base + "/standard-error";
    ASSERT_NO_FATAL_FAILURE(chownTree(base, kNobody));
    test_support::ReachableCopies copies(WholeRun::projectFilesItStarts());
    copies.standInForTheProject();

    const int outcome = runForked(
        [&] {
            const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return 20;
            return becomeUser(kNobody) ? 0 : 23;
        },
        [&] {
            WholeRun run(environment);
            run.makeProduct();
            // The home the password database gives.
            ::unsetenv("HOME");
            run.start();
            EXPECT_TRUE(run.waitForFatal(test_support::kA12E2)) << run.window().describeCalls();
            EXPECT_TRUE(run.window().clickQuit());
            return run.finish();
        });
    EXPECT_EQ(outcome, 0) << "20: no standard error of its own, 23: no switch to nobody";
    const std::string said = test_support::readFile(errors);
    EXPECT_NE(said.find("MSP_ZOR.log cannot be written, so this run keeps no log: no Logs folder can be made in "
                        "the home folder /nonexistent (No such file or directory)\n"),
              std::string::npos)
        << said;
}

}  // namespace
