// The facade and the program: log lines, a failed initialisation, the no-window host, the log folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bootstrapper/app/ZORApplicationFacade.h"
#include "bootstrapper/support/TestSeams.h"
#include "bootstrapper/support/ZAMEEUtilities.h"
#include "platform/ProcessLauncher.h"
#include "tests/bootstrapper/app/RunLog.h"
#include "tests/support/ReachableCopies.h"
#include "tests/support/TemporaryEnvironment.h"

namespace fs = std::filesystem;

namespace {

// Points the facade at its resources; TearDown unsets it after every test.
constexpr const char* kResourcesVariable = "BOOTSTRAP_RESOURCES_FOLDER";

// Falls back to the current folder when PROJECT_BINARY_DIR is unset.
std::string bundleFolder() {
    const char* binary = std::getenv("PROJECT_BINARY_DIR");
    return std::string(binary != nullptr ? binary : ".") + "/MSPInstaller.app";
}

class FacadeTest : public ::testing::Test {
protected:
    // Temporary folders are redirected under this test's own base, so each test can check that the
    // facade leaves that base empty after shutdown.
    void SetUp() override {
        temporaryBase_ = environment_.base() + "/tmp";
        fs::create_directories(temporaryBase_);
        ZAMEEUtilities::testing::setTempFolderBase(temporaryBase_);
    }
    void TearDown() override {
        ZAMEEUtilities::testing::setTempFolderBase("");
        unsetenv(kResourcesVariable);
    }

    bool temporaryBaseEmpty() const { return fs::is_empty(temporaryBase_); }
    std::vector<std::string> log() const {
        return test_support::readLines(test_support::programLogPath(environment_.home()));
    }

    test_support::TemporaryEnvironment environment_;
    std::string temporaryBase_;
};

// An empty resources folder makes init fail; the temporary folder must exist before shutdown and
// be gone after it, and the log must still close.
TEST_F(FacadeTest, FailedInitLogsThenShutsDownCleanly) {
    const std::string empty = environment_.base() + "/no-resources";
    fs::create_directories(empty);
    setenv(kResourcesVariable, empty.c_str(), 1);

    ZORApplicationFacade* facade = ZORApplicationFacade::getInstance();
    EXPECT_FALSE(facade->init());
    EXPECT_FALSE(temporaryBaseEmpty());
    // A host that starts anyway is told the worker did not start.
    EXPECT_FALSE(facade->start());
    ZORApplicationFacade::shutdown();

    const std::vector<std::string> lines = log();
    EXPECT_TRUE(test_support::linesInOrder(
        lines,
        {"****************Starting MSP_ZOR workflow*******************", "FAILED to init the session proxy",
         "Thread is not initialized, so it cannot run", "****************Closing MSP_ZOR workflow*******************"}))
        << test_support::joinLines(lines);
    ASSERT_FALSE(lines.empty());
    // Checking the last line shows nothing was logged after the closing banner.
    EXPECT_NE(lines.back().find("Closing MSP_ZOR workflow"), std::string::npos);
    // The temporary folder goes with the facade.
    EXPECT_TRUE(temporaryBaseEmpty());
}

TEST_F(FacadeTest, NoWindowHostShutsDownWithoutStartingTheWorker) {
    setenv(kResourcesVariable, (bundleFolder() + "/Contents/Resources").c_str(), 1);
    ZORApplicationFacade* facade = ZORApplicationFacade::getInstance();
    ASSERT_TRUE(facade->init());
    WindowHostContext context = facade->windowHostContext();
    // runNoWindowHost returns -1 and runs the shutdown itself.
    EXPECT_EQ(runNoWindowHost(context), -1);
    // shutdown already ran: a second one has nothing to do.
    ZORApplicationFacade::shutdown();

    const std::vector<std::string> lines = log();
    EXPECT_TRUE(test_support::linesInOrder(
        lines, {"Starting MSP_ZOR workflow", "No window toolkit in this build", "Closing MSP_ZOR workflow"}))
        << test_support::joinLines(lines);
    // findLine returns lines.size() when no line matches, so this asserts the screen was never
    // initialised.
    EXPECT_EQ(test_support::findLine(lines, "initializing screen"), lines.size());
    EXPECT_TRUE(temporaryBaseEmpty());
}

TEST_F(FacadeTest, FileWhereLogsBelongWritesNoLogAndMakesNoRootFolder) {
    setenv(kResourcesVariable, (bundleFolder() + "/Contents/Resources").c_str(), 1);
    // /ZarvoDownload may already exist on the machine, so the test only asks that its presence is
    // unchanged.
    const bool rootFolderBefore = fs::exists("/ZarvoDownload");
    fs::create_directories(environment_.home() + "/Library");
    // A regular file where the Logs folder belongs blocks any log folder; init must still succeed
    // and the file must stay a file.
    std::ofstream(environment_.home() + "/Library/Logs") << "not a folder";

    ZORApplicationFacade* facade = ZORApplicationFacade::getInstance();
    EXPECT_TRUE(facade->init());
    ZORApplicationFacade::shutdown();

    EXPECT_EQ(fs::exists("/ZarvoDownload"), rootFolderBefore);
    EXPECT_TRUE(fs::is_regular_file(environment_.home() + "/Library/Logs"));
    EXPECT_TRUE(temporaryBaseEmpty());
}

TEST_F(FacadeTest, LockKeyPathThatDoesNotExistIsWarnedAbout) {
    setenv(kResourcesVariable, (bundleFolder() + "/Contents/Resources").c_str(), 1);
    const std::string missing = environment_.base() + "/no-such-key-file";
    setenv("BOOTSTRAP_LOCK_KEY_PATH", missing.c_str(), 1);
    ZORApplicationFacade* facade = ZORApplicationFacade::getInstance();
    EXPECT_TRUE(facade->init());
    ZORApplicationFacade::shutdown();
    // Unset here because TearDown clears only the resources variable.
    unsetenv("BOOTSTRAP_LOCK_KEY_PATH");
    const std::vector<std::string> lines = log();
    const size_t warning = test_support::findLine(lines, "BOOTSTRAP_LOCK_KEY_PATH names nothing that exists");
    ASSERT_LT(warning, lines.size()) << test_support::joinLines(lines);
    EXPECT_NE(lines[warning].find("[WARN]"), std::string::npos);
    EXPECT_NE(lines[warning].find("/tmp"), std::string::npos);
}

class ProgramTest : public FacadeTest {
protected:
    // Runs the built program with its output discarded and returns its exit status.
    int runProgram(const std::vector<std::string>& arguments) {
        int status = -1;
        platform::ProcessOptions options;
        options.discardOutput = true;
        EXPECT_TRUE(platform::runProcess(bundleFolder() + "/Contents/MacOS/bootstrapper", arguments, status, options));
        return status;
    }
};

TEST_F(ProgramTest, WithoutAWindowLogsAnErrorAndReturnsMinusOne) {
    // No toolkit in the build, or no display for it: either way one ERROR line and no worker.
    const char* display = std::getenv("DISPLAY");
    const std::string savedDisplay = display != nullptr ? display : "";
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // A program returning -1 exits with status 255, the low eight bits of -1.
    EXPECT_EQ(runProgram({"--sessionId=abc"}), 255);
    if (display != nullptr) {
        setenv("DISPLAY", savedDisplay.c_str(), 1);
    }
    const std::vector<std::string> lines = log();
    const size_t starting = test_support::findLine(lines, "Starting MSP_ZOR workflow");
    // The ERROR line is searched only from the starting banner on, so lines before it are ignored.
    const size_t error = test_support::findLine(lines, "[ERROR]", starting);
    ASSERT_LT(error, lines.size()) << test_support::joinLines(lines);
    EXPECT_TRUE(lines[error].find("No window toolkit in this build") != std::string::npos ||
                lines[error].find("display") != std::string::npos)
        << lines[error];
    EXPECT_EQ(test_support::findLine(lines, "initializing screen"), lines.size());
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("Closing MSP_ZOR workflow"), std::string::npos);
}

TEST_F(ProgramTest, MissingDictionaryReturnsMinusOneAfterClosing) {
    const std::string empty = environment_.base() + "/no-resources";
    fs::create_directories(empty);
    setenv(kResourcesVariable, empty.c_str(), 1);
    EXPECT_EQ(runProgram({}), 255);
    const std::vector<std::string> lines = log();
    EXPECT_TRUE(test_support::linesInOrder(
        lines, {"Starting MSP_ZOR workflow", "FAILED to init the session proxy", "Closing MSP_ZOR workflow"}))
        << test_support::joinLines(lines);
    // The failing init ends the run before any window toolkit is looked for.
    EXPECT_EQ(test_support::findLine(lines, "No window toolkit"), lines.size());
}

// Where no log can be opened (a home that is missing or not this user's), the program says why
// on its standard error: nothing else would. Run without a display, so it ends at once; from a
// copy of the whole bundle, since the user nobody may not reach the checkout (it may lie in
// root's home).
TEST_F(ProgramTest, WithoutALogTheReasonGoesToStandardError) {
    const test_support::ReachableCopies copies({bundleFolder()});
    const std::string roots = environment_.base() + "/roots-home";
    fs::create_directories(roots);
    // Base and roots-home are made traversable, so in the last case the only refusal left is
    // writing into roots-home, which nobody does not own.
    ASSERT_EQ(::chmod(environment_.base().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(roots.c_str(), 0755), 0);
    const bool root = ::geteuid() == 0;
    const struct {
        const char* what;
        bool asNobody;
        std::string home;  // "" leaves HOME unset: the password database's home counts
        std::string reason;
    } cases[] = {
        {"a usable home", false, environment_.home(), ""},
        {"a missing home", false, environment_.base() + "/missing",
         "no Logs folder can be made in the home folder " + environment_.base() +
             "/missing (No such file or directory)"},
        {"nobody, whose home is /nonexistent", true, "",
         "no Logs folder can be made in the home folder /nonexistent (No such file or directory)"},
        {"nobody in a home of root's", true, roots,
         "no Logs folder can be made in the home folder " + roots + " (Permission denied)"},
    };
    const std::string program = copies.of(bundleFolder()) + "/Contents/MacOS/bootstrapper";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The nobody cases need root for setpriv, so other runs check only the first two cases.
        if (c.asNobody && !root) continue;
        // env -u clears the display variables so the program ends without a window; HOME is then
        // either unset or set per case.
        std::vector<std::string> arguments = {"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
        if (c.home.empty()) {
            arguments.insert(arguments.end(), {"-u", "HOME"});
        } else {
            arguments.push_back("HOME=" + c.home);
        }
        arguments.push_back(program);
        std::string errors;
        int status = -1;
        if (c.asNobody) {
            // setpriv switches to the given ids and clears the groups before env runs the same
            // command line.
            arguments.insert(arguments.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/env"});
            ASSERT_TRUE(platform::runProcessCapturingErrors("/usr/bin/setpriv", arguments, errors, status));
        } else {
            ASSERT_TRUE(platform::runProcessCapturingErrors("/usr/bin/env", arguments, errors, status));
        }
        EXPECT_EQ(status, 255) << errors;
        const std::string line = std::string("MSP_ZOR.log cannot be written, so this run keeps no log: ") + c.reason;
        // The usable home must yield no complaint and a written log.
        if (c.reason.empty()) {
            EXPECT_EQ(errors.find("cannot be written"), std::string::npos) << errors;
            EXPECT_FALSE(log().empty());
        } else {
            // The trailing newline makes the match cover the whole reason to its end.
            EXPECT_NE(errors.find(line + "\n"), std::string::npos) << errors;
        }
    }
}

}  // namespace
