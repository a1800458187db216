// The logs a root run keeps in the home of another user at the seat (the engine's DOZ.log, the
// facade's VexApp.log, the marker files): made, written, locked and rotated only as that user
// could, never through a link, a named pipe or a mount of theirs; a user's own run keeps its logs
// as it always has. Each case runs forked (a password entry of the test's own, a mount namespace
// of its own), so this program holds no other test: at each fork no thread may be running.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "download/EngineLogger.h"
#include "foundation/locks/SystemVSemaphoreSet.h"
#include "foundation/logging/BinaryLock.h"
#include "foundation/logging/LogTargetDefault.h"
#include "foundation/logging/Logger.h"
#include "foundation/logging/LoggingCore.h"
#include "tests/support/FileContents.h"
#include "tests/support/SeatHolder.h"
#include "tests/support/TemporaryEnvironment.h"

namespace {

namespace fs = std::filesystem;
using test_support::SeatHolder;

constexpr const char* kEngineLine = "start of Download";
constexpr const char* kFacadeLine = "a line of the facade's log";
constexpr off_t kRotationSize = zezu::LogTargetDefault::kRotationSize;

struct Paths {
    const SeatHolder* seat = nullptr;
    std::string home;
    std::string logs;          // ~/Library/Logs
    std::string engineFolder;  // ~/Library/Logs/MorvaneStudio/MVD/ZarvoDownload
    std::string engineLog;     // DOZ.log there
    std::string facadeLog;     // ~/Library/Logs/VexApp.log
    std::string rootsOnly;     // root's, 0700, with a log of root's due for rotation
};

// Whose run it is, and what it must leave.
enum class Run { Root, TheUsersOwn };
enum class Outcome {
    Written,             // both logs written in the user's home, as the user's files
    WrittenThroughLink,  // a user's own run: the engine's log where the user's own link leads, as always
    NotWritten,          // neither log written anywhere
    EngineNotWritten,    // the engine's log refused, the facade's written
    FacadeNotWritten,    // the facade's log refused, the engine's written
};

struct Case {
    const char* name;
    std::function<void(const Paths&)> prepare;  // as root, before the run
    Run run;
    Outcome outcome;
    zezu::Log_Level facadeLevel = zezu::INFO;  // the facade's target level after its markers
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

void mine(const std::string& path) { ASSERT_TRUE(SeatHolder::give(path)) << path; }

// The user's own folders, each made (theirs) down to the given one.
void usersFolders(const Paths& p, const std::string& down) {
    ASSERT_TRUE(p.seat->makeFolders(fs::relative(down, p.home))) << down;
}

void link(const std::string& target, const std::string& path) { ASSERT_TRUE(SeatHolder::link(target, path)) << path; }

bool holds(const std::string& path, const std::string& text) {
    return test_support::readFile(path).find(text) != std::string::npos;
}

uid_t ownerOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

const Case kCases[] = {
    {"APlainHome", [](const Paths&) {}, Run::Root, Outcome::Written},
    {"LogsIsALinkToARootOnlyFolder",
     [](const Paths& p) {
         usersFolders(p, p.home + "/Library");
         link(p.rootsOnly, p.logs);
     },
     Run::Root, Outcome::NotWritten},
    {"MorvaneStudioIsALinkToARootOnlyFolder",
     [](const Paths& p) {
         usersFolders(p, p.logs);
         link(p.rootsOnly, p.logs + "/MorvaneStudio");
     },
     Run::Root, Outcome::EngineNotWritten},
    // Root's own log there is due for rotation: neither appended, copied nor emptied.
    {"ZarvoDownloadIsALinkToARootOnlyFolderWithARotationDueLog",
     [](const Paths& p) {
         usersFolders(p, p.logs + "/MorvaneStudio/MVD");
         link(p.rootsOnly, p.engineFolder);
     },
     Run::Root, Outcome::EngineNotWritten},
    {"TheEngineLogIsALinkToRootsLog",
     [](const Paths& p) {
         usersFolders(p, p.engineFolder);
         link(p.rootsOnly + "/DOZ.log", p.engineLog);
     },
     Run::Root, Outcome::EngineNotWritten},
    {"TheEngineLogIsANamedPipe",
     [](const Paths& p) {
         usersFolders(p, p.engineFolder);
         ASSERT_EQ(::mkfifo(p.engineLog.c_str(), 0666), 0);
         mine(p.engineLog);
     },
     Run::Root, Outcome::EngineNotWritten},
    {"TheFacadeLogIsALinkToRootsLog",
     [](const Paths& p) {
         usersFolders(p, p.logs);
         link(p.rootsOnly + "/DOZ.log", p.facadeLog);
     },
     Run::Root, Outcome::FacadeNotWritten},
    // Whether root's file exists is not the user's to learn through a marker of theirs.
    {"AMarkerIsALinkToARootOnlyFile",
     [](const Paths& p) {
         usersFolders(p, p.logs);
         link(p.rootsOnly + "/DOZ.log", p.logs + "/zsu.trace");
     },
     Run::Root, Outcome::Written},
    {"AMarkerOfTheUsersOwnStillCounts",
     [](const Paths& p) {
         usersFolders(p, p.logs);
         ASSERT_TRUE(test_support::writeFile(p.logs + "/VexApp.debug", ""));
         mine(p.logs + "/VexApp.debug");
     },
     Run::Root, Outcome::Written, zezu::DEBUG},
    {"AUsersOwnRunFollowsItsOwnLinkAtZarvoDownload",
     [](const Paths& p) {
         usersFolders(p, p.logs + "/MorvaneStudio/MVD");
         usersFolders(p, p.home + "/logs-elsewhere");
         link(p.home + "/logs-elsewhere", p.engineFolder);
     },
     Run::TheUsersOwn, Outcome::WrittenThroughLink},
};

class SeatHomeLogsTest : public ::testing::TestWithParam<Case> {};

TEST_P(SeatHomeLogsTest, ARootRunWritesNothingOfRootsAndNoUserRunChanges) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for the seat's user";
    const Case& c = GetParam();
    test_support::TemporaryEnvironment environment;
    const SeatHolder seat(environment.base());
    Paths p;
    p.seat = &seat;
    p.home = seat.home();
    p.logs = p.home + "/Library/Logs";
    p.engineFolder = p.logs + "/MorvaneStudio/MVD/ZarvoDownload";
    p.engineLog = p.engineFolder + "/DOZ.log";
    p.facadeLog = p.logs + "/VexApp.log";
    p.rootsOnly = environment.base() + "/roots-only";
    ASSERT_TRUE(test_support::makeRootOnlyFolder(p.rootsOnly));
    const std::string rootsLog = p.rootsOnly + "/DOZ.log";
    ASSERT_TRUE(test_support::writeFile(rootsLog, "root's own log\n"));
    ASSERT_EQ(::truncate(rootsLog.c_str(), kRotationSize + 1), 0);
    ASSERT_EQ(::chmod(rootsLog.c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(c.prepare(p));
    const std::string rootsBefore = test_support::describeTree(p.rootsOnly);

    const auto body = [&] {
        zezu::Log_Level facadeLevel = zezu::NONE;
        {
            zezu::LogTargetDefault facade("ZSU");
            facade.setLogFile("VexApp.log", nullptr);
            facade.setLogLevel(zezu::INFO);
            facadeLevel = facade.getLogLevel();
            if (zezu::LoggingCore::getInstance()->registerTarget(&facade)) {
                zezu::Logger("ZSU").info(kFacadeLine);
                zezu::LoggingCore::getInstance()->unregisterTarget(&facade);
            }
        }
        EXPECT_EQ(facadeLevel, c.facadeLevel) << "the facade's level after its markers";
        engine_log::acquire();
        if (c.outcome == Outcome::Written) {
            // Other processes key the log's lock on the file itself: the same set.
            EXPECT_EQ(foundation::SystemVSemaphoreSet::makeKey(p.engineLog, zezu::BinaryLock::kLogFileProjectId),
                      ::ftok(p.engineLog.c_str(), zezu::BinaryLock::kLogFileProjectId));
        }
        engine_log::release();
        return ::testing::Test::HasFailure() ? 1 : 0;
    };
    const int outcome = c.run == Run::Root ? seat.runAsRootInChild(body) : seat.runAsTheUserInChild(body);
    for (const std::string& log : {p.engineLog, p.facadeLog, rootsLog})
        foundation::SystemVSemaphoreSet::removeKey(log, zezu::BinaryLock::kLogFileProjectId);
    EXPECT_EQ(outcome, 0) << "1: a check failed in the run (above); 3: an exception; 20 to 23: no namespace or "
                             "user; above 128: killed by that signal less 128 (14: it hung)";

    EXPECT_EQ(test_support::describeTree(p.rootsOnly), rootsBefore) << "root's folder was changed";
    const bool engineWritten = c.outcome == Outcome::Written || c.outcome == Outcome::FacadeNotWritten;
    const bool facadeWritten = c.outcome == Outcome::Written || c.outcome == Outcome::EngineNotWritten;
    if (c.outcome == Outcome::WrittenThroughLink) {
        EXPECT_TRUE(holds(p.home + "/logs-elsewhere/DOZ.log", kEngineLine));
        EXPECT_TRUE(holds(p.facadeLog, kFacadeLine));
        return;
    }
    struct stat st {};
    if (engineWritten) {
        EXPECT_TRUE(holds(p.engineLog, kEngineLine));
        EXPECT_EQ(ownerOf(p.engineLog), SeatHolder::kUid) << "the user's file";
        for (std::string folder = p.engineFolder; folder != p.logs; folder = fs::path(folder).parent_path())
            EXPECT_EQ(ownerOf(folder), SeatHolder::kUid) << folder;
    } else if (::lstat(p.engineLog.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_FALSE(holds(p.engineLog, kEngineLine));
    }
    if (facadeWritten) {
        EXPECT_TRUE(holds(p.facadeLog, kFacadeLine));
        EXPECT_EQ(ownerOf(p.facadeLog), SeatHolder::kUid) << "the user's file";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SeatHomeLogsTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
