// Whole headless runs that fail on the way: warnings with retry, fatal screens, bad bundles.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bootstrapper/support/TestSeams.h"
#include "bootstrapper/support/ZAMEEUtilities.h"
#include "platform/TestSeams.h"
#include "tests/bootstrapper/app/RunLog.h"
#include "tests/bootstrapper/app/WholeRun.h"
#include "tests/bootstrapper/app/WholeRunChecks.h"
#include "tests/support/LoopbackHttpPeer.h"
#include "tests/support/ScopedEnvironment.h"

namespace fs = std::filesystem;
using test_support::WholeRun;
using test_support::expectClosingLast;
using test_support::kA12E2;
using test_support::kAllEvents;
using test_support::servedScenario;
using Screen = ScreenModel::Screen;
using Strings = std::vector<std::string>;
using HttpTestServerOptions = test_support::HttpTestServer::Options;

namespace {

// The screen counts only when it is a Warning with retry both visible and enabled; a warning with
// retry hidden or disabled keeps the wait going.
bool retryShown(WholeRun& run) {
    return run.window().waitFor(
        [](const ScreenModel& m, const auto&) {
            return m.screen() == Screen::Warning && m.retryVisible() && m.retryEnabled();
        },
        WholeRun::kWait);
}

// The file's first request meets a 404: the run warns with retry, and the retry runs it to the end.
void retryAfterOne404(WholeRun& run, const std::string& file) {
    // Only the file's first request gets a 404; later requests are served, so the retry can
    // succeed.
    run.server().setScenario(servedScenario(run, file, R"(,"statuses":[404])"));
    run.start();
    ASSERT_TRUE(retryShown(run)) << run.window().describeCalls();
    ASSERT_TRUE(run.window().clickRetry());
    ASSERT_TRUE(run.finish());
}

// A fatal screen enables quit and the close box; either closes without a question.
void quitAtOnce(WholeRun& run, bool closeBox = false) {
    // The quit confirmation must never have been shown, and the log must end on the closing line.
    ASSERT_TRUE(closeBox ? run.window().clickClose() : run.window().clickQuit());
    EXPECT_TRUE(run.finish());
    EXPECT_EQ(run.window().callCount("showQuitConfirmation"), 0u);
    expectClosingLast(run);
}

TEST(WholeRunFailureTest, VersionFileNotFoundWarnsAndRetrySucceeds) {
    WholeRun run;
    run.makeProduct();
    // A preinstalled packager makes the run fetch the version file, which is the request that
    // meets the 404.
    run.preinstall("1.0.0.1");
    run.server().setScenario(servedScenario(run, "version.xml", R"(,"statuses":[404])"));
    run.start();
    ASSERT_TRUE(retryShown(run)) << run.window().describeCalls();
    // A copy of the model, kept so the warning can be checked after later screens replace it.
    const ScreenModel warning = run.window().model();
    EXPECT_FALSE(warning.linkVisible());
    ASSERT_TRUE(run.window().clickRetry());
    ASSERT_TRUE(run.finish());
    EXPECT_TRUE(run.shown("updateProgressPercent", "99.5"));
    const Strings log = run.logLines();
    // Two download lines: one for the failed attempt and one for the retry.
    EXPECT_EQ(test_support::countLines(log, "****Downloading MSP version info file****"), 2u);
    expectClosingLast(run);
}

TEST(WholeRunFailureTest, MissingBundleFileFailsOnceWithA12E2) {
    WholeRun run;
    run.makeProduct();
    // Removing the bundle's product information file makes bootstrapping fail before any download.
    fs::remove(run.resourcesFolder() + "/productInfo.xml");
    run.start();
    ASSERT_TRUE(run.waitForFatal(kA12E2)) << run.window().describeCalls();
    EXPECT_TRUE(run.window().model().linkVisible());
    // The worker waits for the user: nothing is tried again.
    quitAtOnce(run);
    const Strings log = run.logLines();
    EXPECT_EQ(test_support::countLines(log, "Product info xml is not present in the installer"), 1u);
    EXPECT_EQ(test_support::countLines(log, "FAILED to bootstart the MSP_ZOR"), 1u);
    // No events are posted, because the failure comes before any download or install.
    EXPECT_TRUE(run.events().empty());
}

// Every resource is looked up, and each missing one is reported once; a product information
// file without the manifest URL fails the same way.
struct MissingResourcesCase {
    const char* name;
    bool systemCheck;
    bool productInfo;
    const char* productInfoText;  // written in place of productInfo.xml when given
    const char* failureLine;      // the line that says why, when the file is there
};

// The last two cases keep both files but write bad product information, so they expect no "not
// present" lines, only their own failure line.
const MissingResourcesCase kMissingResourcesCases[] = {
    {"system_check", true, false, nullptr, nullptr},
    {"both", true, true, nullptr, nullptr},
    {"product_info_without_url", false, false,
     "<?xml version=\"1.0\"?>\n<product_info><SAPCode>MSP</SAPCode></product_info>\n",
     "MSP Url not specified in the product information file"},
    {"product_info_not_xml", false, false, "not xml at all", "Could not initialize the product information file"},
};

class MissingResourcesTest : public ::testing::TestWithParam<MissingResourcesCase> {};

TEST_P(MissingResourcesTest, EachIsReportedOnceThenA12E2) {
    const MissingResourcesCase& c = GetParam();
    WholeRun run;
    run.makeProduct();
    if (c.systemCheck) {
        fs::remove(run.resourcesFolder() + "/systemCheck.xml");
    }
    if (c.productInfo) {
        fs::remove(run.resourcesFolder() + "/productInfo.xml");
    }
    if (c.productInfoText != nullptr) {
        std::ofstream(run.resourcesFolder() + "/productInfo.xml", std::ios::trunc) << c.productInfoText;
    }
    run.start();
    ASSERT_TRUE(run.waitForFatal(kA12E2)) << run.window().describeCalls();
    quitAtOnce(run, true);
    const Strings log = run.logLines();
    // A deleted file must be reported exactly once; a file that is still there must not be
    // reported at all.
    const auto expected = [](bool missing) { return missing ? 1u : 0u; };
    EXPECT_EQ(test_support::countLines(
                  log, "System Check info xml is not present in the installer. The installer is corrupted."),
              expected(c.systemCheck));
    EXPECT_EQ(test_support::countLines(log, "System check information not available or is Invalid"),
              expected(c.systemCheck));
    EXPECT_EQ(
        test_support::countLines(log, "Product info xml is not present in the installer. The installer is corrupted."),
        expected(c.productInfo));
    EXPECT_EQ(test_support::countLines(log, "Product Info information not available or is Invalid"),
              expected(c.productInfo));
    if (c.failureLine != nullptr) {
        EXPECT_EQ(test_support::countLines(log, c.failureLine), 1u) << test_support::joinLines(log);
    }
    EXPECT_EQ(test_support::countLines(log, "FAILED to bootstart the MSP_ZOR"), 1u);
    // findLine returns log.size() when no line matches. These two checks show the run failed
    // before bootstrapping passed and before the lock was taken.
    EXPECT_EQ(test_support::findLine(log, "Bootstraping Passed"), log.size());
    EXPECT_EQ(test_support::findLine(log, "MSP_ZOR lock acquired"), log.size());
}

INSTANTIATE_TEST_SUITE_P(Resources, MissingResourcesTest, ::testing::ValuesIn(kMissingResourcesCases),
                         [](const ::testing::TestParamInfo<MissingResourcesCase>& info) { return info.param.name; });

TEST(WholeRunFailureTest, EmptyTemporaryFolderIsABootstrapFailure) {
    WholeRun run;
    run.makeProduct();
    const std::string blocker = run.environment().base() + "/blocker";
    std::ofstream(blocker) << "a file where the temporary folders belong";
    // A regular file as the temporary base means no temporary folder can be made, so
    // tempFolderPath stays empty. This overrides the constructor's base, and the destructor clears
    // it.
    ZAMEEUtilities::testing::setTempFolderBase(blocker);
    // The test checks whether /version.xml exists before and after the run, to show that an empty
    // temporary path wrote nothing at the root.
    const bool rootVersionFile = fs::exists("/version.xml");
    run.start();
    EXPECT_TRUE(run.facade()->getSessionProxy()->tempFolderPath.empty());
    ASSERT_TRUE(run.waitForFatal(kA12E2)) << run.window().describeCalls();
    quitAtOnce(run);
    EXPECT_EQ(fs::exists("/version.xml"), rootVersionFile);
    EXPECT_EQ(test_support::countLines(run.logLines(), "FAILED to bootstart the MSP_ZOR"), 1u);
}

TEST(WholeRunFailureTest, OperatingSystemBelowRequirementShowsTheRequiredVersion) {
    WholeRun run;
    // Empty extra arguments with system check "above"; the fatal text names the required version.
    run.makeProduct({{}, "above"});
    run.start();
    ASSERT_TRUE(run.waitForFatal("99.0.0 is the minimum required for installation")) << run.window().describeCalls();
    EXPECT_FALSE(run.window().model().linkVisible());
    quitAtOnce(run);
    EXPECT_TRUE(
        test_support::linesInOrder(run.logLines(), {"System check failed", "FAILED to meet the system requirements"}));
}

TEST(WholeRunFailureTest, UnloadableSystemCheckEndsOnEmptyFatalScreen) {
    WholeRun run;
    // With an unloadable system check the fatal screen has empty text. The log shows the
    // requirement was never compared.
    run.makeProduct({{}, "unloadable"});
    run.start();
    ASSERT_TRUE(run.window().waitFor([](const ScreenModel& m, const auto&) { return m.screen() == Screen::Fatal; },
                                     WholeRun::kWait));
    EXPECT_EQ(run.window().model().errorText(), "");
    EXPECT_FALSE(run.window().model().linkVisible());
    quitAtOnce(run);
    const Strings log = run.logLines();
    EXPECT_TRUE(test_support::linesInOrder(log, {"System check information not available or is Invalid",
                                                 "Unknown error during system requirements check"}));
    // The OS check never ran on an unset requirement.
    EXPECT_EQ(test_support::findLine(log, "System OS Version"), log.size());
    EXPECT_EQ(test_support::findLine(log, "System check failed"), log.size());
}

TEST(WholeRunFailureTest, MissingPackagerExecutableShowsInternalError) {
    WholeRun run;
    run.makeProduct();
    // The packager's version file is there but its executable is not, so the launch fails with the
    // internal-error text rather than A12E2.
    run.preinstall("1.0.0.1", false);
    run.start();
    ASSERT_TRUE(run.waitForFatal("Installer failed to initialize.")) << run.window().describeCalls();
    EXPECT_TRUE(run.window().model().linkVisible());
    EXPECT_EQ(run.window().model().errorText().find("A12E2"), std::string::npos);
    quitAtOnce(run);
    EXPECT_EQ(test_support::countLines(run.logLines(), "Failed to launch MSP. Some Internal Error"), 1u);
}

TEST(WholeRunFailureTest, PackagerFolderLostBeforeTheLaunchShowsInternalError) {
    WholeRun run;
    run.makeProduct();
    run.preinstall("1.0.0.1");
    // The gate fault holds the version file's response after 8 bytes, until the test calls
    // openGate.
    run.server().setScenario(servedScenario(run, "version.xml", R"(,"faults":[{"kind":"gate","after_bytes":8}])"));
    run.start();
    // State 5 found the packager; while the version file is held, a file takes the place of
    // <root>/Applications, so state 16's look-up of the same folder fails.
    ASSERT_TRUE(run.server().waitUntilHeld("/product/version.xml"));
    const std::string applications = run.environment().localRoot() + "/Applications";
    // The rename keeps the packager's folder, so the test can later check that nothing was
    // launched from it.
    fs::rename(applications, applications + ".moved");
    std::ofstream(applications) << "a file where a folder belongs";
    run.server().openGate("/product/version.xml");
    ASSERT_TRUE(run.waitForFatal("Installer failed to initialize.")) << run.window().describeCalls();
    EXPECT_TRUE(run.window().model().linkVisible());
    EXPECT_EQ(run.window().model().errorText().find("A12E2"), std::string::npos);
    quitAtOnce(run);
    EXPECT_TRUE(test_support::linesInOrder(run.logLines(), {"MSP already present", "Launching Morvane Studio Packager",
                                                            "Failed to launch MSP. Some Internal Error"}));
    // No launched file in the moved folder shows the packager was never started. The missing 99.5
    // shows progress never got that far.
    EXPECT_FALSE(fs::exists(applications + ".moved/Utilities/Zarvo Application Manager/MSP/launched"));
    EXPECT_FALSE(run.shown("updateProgressPercent", "99.5"));
}

TEST(WholeRunFailureTest, FailedInstallerShowsInstallTextAndSendsInstallEnd) {
    SKIP_WITHOUT_MOUNTING();
    WholeRun run;
    // The sample installer exits with 10, and the FATAL log line reports that code.
    run.makeProduct({{"--installer-exit", "10"}, ""});
    run.start();
    ASSERT_TRUE(run.waitForFatal("Morvane Studio Packager failed to install.")) << run.window().describeCalls();
    EXPECT_TRUE(run.window().model().linkVisible());
    quitAtOnce(run);
    EXPECT_EQ(run.events(), kAllEvents);
    // The install end event carries the fatal kind raised just before it.
    EXPECT_EQ(run.eventProperty("Error_Code").back(), "5");
    EXPECT_EQ(run.eventProperty("Error_Subcode").back(), "14");
    EXPECT_EQ(test_support::countLines(run.logLines(),
                                       "Failed to extract or install Morvane Studio Packager. Error Code - 10"),
              1u);
}

// A disk-image tool that never ends (one waiting on a mount whose server hangs) is killed at the
// program's time limit: the run ends on the failure screen with the reason in its log, and
// closes when asked.
TEST(WholeRunFailureTest, ADiskImageToolThatNeverEndsFailsTheImageOnAScreen) {
    WholeRun run;
    run.makeProduct();
    // The tool's path contains a space. The tool appends its pid to the pids file, then loops
    // while the gate file exists.
    const std::string tool = run.environment().base() + "/hanging diskimage";
    const std::string pids = run.environment().base() + "/tool pids";
    // It waits while the gate is there, so that a run that waited for it is freed at the end.
    const std::string gate = run.environment().base() + "/tool gate";
    std::ofstream(gate) << "held";
    std::ofstream(tool) << "#!/bin/sh\necho $$ >> \"" << pids << "\"\nwhile [ -e \"" << gate
                        << "\" ]; do sleep 0.1; done\nexit 1\n";
    fs::permissions(tool, fs::perms::owner_all);
    // This overrides the constructor's tool path for the run. Because it is declared after the
    // run, it is destroyed first and puts the run's value back.
    test_support::ScopedEnvironment hanging("BOOTSTRAP_DISK_IMAGE_TOOL", tool);
    platform::testing::setDiskImageToolTimeLimit(std::chrono::milliseconds(500));
    // Restore is destroyed before the run. Removing the gate first lets any tool still looping
    // exit before the run's destructor shuts down the worker. The time limit is set back to 0.
    struct Restore {
        std::string gate;
        ~Restore() {
            platform::testing::setDiskImageToolTimeLimit(std::chrono::milliseconds(0));
            fs::remove(gate);
        }
    } restore{gate};
    run.start();
    ASSERT_TRUE(run.waitForFatal("(Error code: A12E3)")) << run.window().describeCalls();
    quitAtOnce(run);
    const Strings log = run.logLines();
    const size_t reason = test_support::findLine(log, "could not be attached");
    ASSERT_LT(reason, log.size()) << test_support::joinLines(log);
    EXPECT_NE(log[reason].find("the disk-image tool did not end within 0.5 s and was stopped"), std::string::npos)
        << log[reason];
    // The step's one deadline passed with the first run: no other run of the tool followed.
    std::ifstream in(pids);
    size_t tools = 0;
    // kill with signal 0 only checks whether the pid exists. A non-zero result means the tool has
    // ended. The count shows exactly one tool was started.
    for (pid_t pid; in >> pid; ++tools) EXPECT_NE(::kill(pid, 0), 0) << "a tool is left running";
    EXPECT_EQ(tools, 1u);
    // The FATAL line gives the stopped tool's status, never 0.
    EXPECT_EQ(test_support::countLines(log, "Failed to extract or install Morvane Studio Packager. Error Code - 137"),
              1u)
        << test_support::joinLines(log);
}

TEST(WholeRunFailureTest, AssetNotFoundDuringDownloadRecoversThroughRetry) {
    SKIP_WITHOUT_MOUNTING();
    WholeRun run;
    run.makeProduct();
    // The 404 falls on the first asset, packager.sqfs. The expected list has one DL_START and two
    // DL_END events before the install pair.
    ASSERT_NO_FATAL_FAILURE(retryAfterOne404(run, "packager.sqfs"));
    EXPECT_EQ(run.events(), (Strings{"MSP_BOOTSTRAP_DL_START", "MSP_BOOTSTRAP_DL_END", "MSP_BOOTSTRAP_DL_END",
                                     "MSP_BOOTSTRAP_INSTALL_START", "MSP_BOOTSTRAP_INSTALL_END"}));
    expectClosingLast(run);
}

TEST(WholeRunFailureTest, SecondAssetFailingDuringInstallRecoversThroughRetry) {
    SKIP_WITHOUT_MOUNTING();
    WholeRun run;
    run.makeProduct();
    // The 404 falls on notes.bin, which is fetched after the install has started. This is why a
    // DL_END comes between the install's start and end events.
    ASSERT_NO_FATAL_FAILURE(retryAfterOne404(run, "notes.bin"));
    EXPECT_TRUE(fs::exists(run.downloadFolder() + "/notes.bin"));
    EXPECT_EQ(run.events(), (Strings{"MSP_BOOTSTRAP_DL_START", "MSP_BOOTSTRAP_DL_END", "MSP_BOOTSTRAP_INSTALL_START",
                                     "MSP_BOOTSTRAP_DL_END", "MSP_BOOTSTRAP_INSTALL_END"}));
    // The install bar replaced the warning, and the install ended on it.
    const ScreenModel last = run.window().model();
    EXPECT_EQ(last.screen(), Screen::Progress);
    EXPECT_EQ(last.title(), "Installing Morvane Studio Packager");
    // The install ended on its own bar at 99.99 with quit disabled, not on the warning.
    EXPECT_FLOAT_EQ(last.percent(), 99.99f);
    EXPECT_FALSE(last.quitEnabled());
    expectClosingLast(run);
}

// A server that ignores ranges and cuts every stream of the image at a segment's end, with no
// length on the body: the run ends on a failure screen and installs nothing, whether or not the
// HEAD gave the length.
struct StreamCutForGoodCase {
    const char* name;
    const char* faults;
};

// The second case also strips the length from HEAD responses, so neither request tells the client
// the image's size.
const StreamCutForGoodCase kStreamCutForGoodCases[] = {
    {"sized_head", R"({"kind":"close_delimited","after_bytes":196608,"times":-1})"},
    {"no_length_anywhere", R"({"kind":"close_delimited","after_bytes":196608,"times":-1},)"
                           R"({"kind":"close_delimited","methods":["HEAD"],"times":-1})"},
};

class StreamCutForGoodTest : public ::testing::TestWithParam<StreamCutForGoodCase> {};

TEST_P(StreamCutForGoodTest, EndsOnAFailureScreenWithNothingInstalled) {
    WholeRun run;
    run.makeProduct();
    run.server().setScenario(
        servedScenario(run, "packager.sqfs", std::string(R"(,"ranges":false,"faults":[)") + GetParam().faults + "]"));
    run.start();
    ASSERT_TRUE(retryShown(run)) << run.window().describeCalls();
    // After the warning, nothing may be installed: no packager folder, no installer arguments and
    // no short image left at the asset's path.
    EXPECT_FALSE(fs::exists(run.packagerFolder() + "/MSP"));
    EXPECT_FALSE(fs::exists(run.packagerFolder() + "/installer-arguments"));
    EXPECT_FALSE(fs::exists(run.environment().home() + "/Library/Application Support/packager.sqfs"))
        << "no short image where the asset belongs";
    ASSERT_TRUE(run.window().clickQuit());
    // Quitting over a warning asks first; answering yes closes the run.
    ASSERT_TRUE(run.waitForDialog(ScreenModel::Dialog::QuitQuestion));
    ASSERT_TRUE(run.window().answerQuit(true));
    EXPECT_TRUE(run.finish());
    const Strings log = run.logLines();
    EXPECT_EQ(test_support::findLine(log, "Extracting and installing Morvane Studio Packager"), log.size())
        << test_support::joinLines(log);
    // Only the download pair is posted; the install never started.
    EXPECT_EQ(run.events(), (Strings{"MSP_BOOTSTRAP_DL_START", "MSP_BOOTSTRAP_DL_END"}));
    expectClosingLast(run);
}

INSTANTIATE_TEST_SUITE_P(Image, StreamCutForGoodTest, ::testing::ValuesIn(kStreamCutForGoodCases),
                         [](const ::testing::TestParamInfo<StreamCutForGoodCase>& info) { return info.param.name; });

// A server whose certificate nobody trusts: the user sees the server text with retry, and the logs
// a support person is sent say why.
TEST(WholeRunFailureTest, AnUntrustedCertificateWarnsAndTheEngineLogSaysWhy) {
    WholeRun run;
    const std::string tls = run.environment().base() + "/tls";
    ASSERT_TRUE(test_peers::makeTestCertificates(tls));
    // The trusted bundle is ca.pem while the server presents unknown-ca.pem, so the client's check
    // of the server fails. The variable is set before makeProduct and start, so the run sees it.
    test_support::ScopedEnvironment trust("SSL_CERT_FILE", tls + "/ca.pem");
    HttpTestServerOptions options;
    options.certFile = tls + "/unknown-ca.pem";
    options.keyFile = tls + "/server.key";
    run.makeProduct({}, options);
    run.start();
    ASSERT_TRUE(run.waitForWarning("The remote server is not responding in a proper manner. Please retry after a few "
                                   "minutes."))
        << run.window().describeCalls();
    ASSERT_TRUE(run.window().clickQuit());
    ASSERT_TRUE(run.waitForDialog(ScreenModel::Dialog::QuitQuestion));
    ASSERT_TRUE(run.window().answerQuit(true));
    EXPECT_TRUE(run.finish());
    // The program's log names the step that failed; the engine's log beside it, why.
    const Strings log = run.logLines();
    EXPECT_EQ(test_support::countLines(log, "Download of the manifest file could not be started"), 1u)
        << test_support::joinLines(log);
    // The download engine keeps its own log under the environment's home. That log, not the
    // program's, holds the TLS reason.
    const Strings engineLog =
        test_support::readLines(run.environment().home() + "/Library/Logs/MorvaneStudio/MVD/ZarvoDownload/DOZ.log");
    const size_t reason = test_support::findLine(engineLog, "SSL certificate problem: unable to get local issuer");
    ASSERT_NE(reason, engineLog.size()) << test_support::joinLines(log) << test_support::joinLines(engineLog);
    EXPECT_NE(engineLog[reason].find("[ERROR]"), std::string::npos) << engineLog[reason];
    // The engine's error line also names the URL it was fetching under /product/.
    EXPECT_NE(engineLog[reason].find(run.server().url("/product/")), std::string::npos) << engineLog[reason];
}

TEST(WholeRunFailureTest, QuitOverWarningAskedAndNoKeepsTheWarning) {
    WholeRun run;
    run.makeProduct();
    run.preinstall("1.0.0.1");
    run.server().setScenario(servedScenario(run, "version.xml", R"(,"statuses":[404])"));
    run.start();
    ASSERT_TRUE(retryShown(run));
    ASSERT_TRUE(run.window().clickQuit());
    ASSERT_TRUE(run.waitForDialog(ScreenModel::Dialog::QuitQuestion));
    // Answering no closes the question and leaves the same warning waiting.
    ASSERT_TRUE(run.window().answerQuit(false));
    // The warning keeps waiting: retry still works and the download runs once more only then.
    ASSERT_TRUE(retryShown(run));
    ASSERT_TRUE(run.window().clickRetry());
    ASSERT_TRUE(run.finish());
    // Two download lines: the first attempt and the one retry. Answering no did not start a
    // download.
    EXPECT_EQ(test_support::countLines(run.logLines(), "****Downloading MSP version info file****"), 2u);
}

}  // namespace
