// A whole run as root while another user holds the seat, that user's home laid with links to
// root's files and a named pipe where the logs and the workflow id go: the run installs and ends,
// and nothing of root's is read, sent, made or changed. Then the program as root with HOME in the
// home of a user who does not hold the seat. Each run is forked (a password entry of the test's
// own, a mount namespace of its own), so this program holds no other test: at each fork no thread
// may be running.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/ProcessLauncher.h"
#include "platform/TestSeams.h"
#include "tests/bootstrapper/app/WholeRun.h"
#include "tests/bootstrapper/app/WholeRunChecks.h"
#include "tests/support/FileContents.h"
#include "tests/support/LogFacadeSets.h"
#include "tests/support/ProjectFolders.h"
#include "tests/support/SeatHolder.h"

using test_support::SeatHolder;
using test_support::WholeRun;

namespace {

constexpr const char* kRootsId = "{5EC2E700-AAAA-4BBB-8CCC-DDDDDDDDDDDD}";
// Time enough for a whole run under the thread sanitizer; a hang ends there.
constexpr unsigned kRunTimeLimitSeconds = 1500;

TEST(WholeRunSeatHomeTest, ARootRunActingForTheSeatUserInstallsAndLeavesRootsFilesAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for the seat's user";
    SKIP_WITHOUT_MOUNTING();
    auto environment = std::make_shared<test_support::TemporaryEnvironment>();
    const SeatHolder seat(environment->base());
    const std::string home = seat.home();
    const std::string roots = environment->base() + "/roots-only";
    ASSERT_TRUE(test_support::makeRootOnlyFolder(roots));
    ASSERT_TRUE(test_support::writeFile(roots + "/temp_zor_wid", kRootsId));
    ASSERT_TRUE(test_support::writeFile(roots + "/root.log", "root's own log\n"));
    for (const char* file : {"/temp_zor_wid", "/root.log"}) ASSERT_EQ(::chmod((roots + file).c_str(), 0600), 0);

    const std::string logs = home + "/Library/Logs";
    const std::string engineLog = logs + "/MorvaneStudio/MVD/ZarvoDownload/DOZ.log";
    ASSERT_TRUE(seat.makeFolders("Library/Logs/MorvaneStudio/MVD/ZarvoDownload"));
    ASSERT_TRUE(seat.makeFolders("Library/Application Support/Zarvo"));
    ASSERT_EQ(::mkfifo(engineLog.c_str(), 0666), 0);
    ASSERT_TRUE(SeatHolder::give(engineLog));
    ASSERT_TRUE(SeatHolder::link(roots, home + "/Library/Application Support/Zarvo/ZEZU"));
    ASSERT_TRUE(SeatHolder::link(roots + "/root.log", logs + "/VexApp.log"));
    ASSERT_TRUE(SeatHolder::link(roots + "/root.log", logs + "/MSP_ZOR.trace"));
    const std::string rootsBefore = test_support::describeTree(roots);

    const int outcome = seat.runAsRootInChild(
        [&] {
            WholeRun run(environment);
            run.makeProduct();
            // The run's own session state names nobody; this one names the seat holder.
            platform::testing::setSessionStateFolder(seat.seatState());
            run.start();
            const bool finished = run.finish();
            EXPECT_NE(test_support::readFile(run.packagerFolder() + "/MSP/version.xml").find("1.0.0.1"),
                      std::string::npos);
            EXPECT_EQ(run.events(), test_support::kAllEvents);
            const std::vector<std::string> ids = run.eventProperty("zorWorkflowID");
            for (const std::string& id : ids) {
                EXPECT_TRUE(std::regex_match(id, std::regex(R"(\{[0-9A-F-]{36}\})"))) << id;
                EXPECT_NE(id, kRootsId) << "root's own id was sent";
                EXPECT_EQ(id, ids.front()) << "one run, one workflow id";
            }
            bool warned = false;
            for (const std::string& line : run.logLines()) {
                warned = warned || line.find("workflow-id file cannot be used") != std::string::npos;
                EXPECT_EQ(line.find("[TRACE]"), std::string::npos) << "a marker of root's counted: " << line;
            }
            EXPECT_TRUE(warned) << "the refusal's WARN";
            if (::testing::Test::HasFailure()) return 1;
            return finished ? 0 : 2;
        },
        kRunTimeLimitSeconds);
    EXPECT_EQ(outcome, 0) << "1: a check failed in the run (above); 2: it never closed; 3: an exception; 20 to 22: no "
                             "namespace; above 128: killed by that signal less 128 (14: it hung)";
    EXPECT_EQ(test_support::describeTree(roots), rootsBefore) << "root's folder was changed";
    EXPECT_EQ(SeatHolder::notTheHolders(home), std::vector<std::string>{})
        << "root made something of its own in the user's home";
    struct stat st {};
    ASSERT_EQ(::lstat(engineLog.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the user's named pipe stays";
}

// The program as root with HOME kept in the home of a user who does not hold the seat (sudo -E
// from an ssh session): that home is worked in only as its user could, so its Logs folder, a link
// to a folder of root's, never receives the program's log. Without a display the run ends at once.
// The seat is the machine's own: held by nobody, or by someone other than the test's user.
TEST(WholeRunSeatHomeTest, ARootRunWithHomeInAnotherUsersHomeKeepsNoLogInRootsFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run with another user's HOME";
    test_support::TemporaryEnvironment environment;
    const SeatHolder holder(environment.base());
    const std::string home = holder.home();
    const std::string roots = environment.base() + "/roots-only";
    ASSERT_TRUE(test_support::makeRootOnlyFolder(roots));
    ASSERT_TRUE(holder.makeFolders("Library"));
    ASSERT_TRUE(SeatHolder::link(roots, home + "/Library/Logs"));
    const std::string rootsBefore = test_support::describeTree(roots);
    const std::string program = test_support::projectBinaryDir() + "/MSPInstaller.app/Contents/MacOS/bootstrapper";

    const int outcome = holder.runAsRootInChild([&] {
        std::string errors;
        int status = -1;
        EXPECT_TRUE(platform::runProcessCapturingErrors(
            "/usr/bin/env", {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "HOME=" + home, program}, errors, status));
        EXPECT_EQ(status, 255) << errors;
        EXPECT_NE(errors.find("MSP_ZOR.log cannot be written"), std::string::npos) << errors;
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    test_support::removeLogFacadeSets(home);
    EXPECT_EQ(outcome, 0) << "1: a check failed in the run (above); 20 to 22: no namespace; above 128: killed by that "
                             "signal less 128 (14: it hung)";
    EXPECT_EQ(test_support::describeTree(roots), rootsBefore) << "root's folder was changed";
    // The window toolkit's own folders (~/.cache) are the toolkit's doing, not the program's.
    EXPECT_EQ(SeatHolder::notTheHolders(home + "/Library"), std::vector<std::string>{})
        << "root made something of its own in the user's Library";
}

}  // namespace
