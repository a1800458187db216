// ConsoleUserFiles: when it guards a path, the seat user's identity on the calling thread alone,
// and the files it refuses. Each case runs forked as root acting for a user of the test's own, so
// this program holds no other test: at each fork no thread may be running.
#include "platform/ConsoleUserFiles.h"
#include "platform/TestSeams.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/FileContents.h"
#include "tests/support/SeatHolder.h"
#include "tests/support/TemporaryEnvironment.h"

namespace {

namespace fs = std::filesystem;
using platform::ConsoleUserFiles;
using test_support::SeatHolder;

#define SKIP_UNLESS_ROOT()                                                             \
    do {                                                                               \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for the seat's user"; \
    } while (0)

// The "Uid:" (real, effective, saved, file-system) and "Groups:" lines of a thread's status.
struct ThreadIds {
    std::string uids;
    std::string groups;
};

ThreadIds idsOf(pid_t thread) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    ThreadIds ids;
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0) ids.uids = line;
        if (line.rfind("Groups:", 0) == 0) ids.groups = line;
    }
    return ids;
}

// The file-system uid, the last of the "Uid:" line.
std::string fileSystemUid(const ThreadIds& ids) {
    std::istringstream fields(ids.uids);
    std::string field;
    std::string last;
    while (fields >> field) last = field;
    return last;
}

void mine(const std::string& path) { ASSERT_TRUE(SeatHolder::give(path)) << path; }

class ConsoleUserFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) return;
        seat_.emplace(environment_.base());
        home_ = seat_->home();
    }

    test_support::TemporaryEnvironment environment_;
    std::optional<SeatHolder> seat_;
    std::string home_;
};

// While a folder is made in the user's home, the making thread works as the user and every other
// thread as root; afterwards the making thread is root again, groups and all.
TEST_F(ConsoleUserFilesTest, TheUsersIdentityIsTheCallingThreadsAloneAndComesBack) {
    SKIP_UNLESS_ROOT();
    const std::string folder = home_ + "/made";
    const int outcome = seat_->runAsRootInChild([&] {
        const pid_t caller = ::gettid();
        const ThreadIds before = idsOf(caller);
        std::atomic<pid_t> other{0};
        std::atomic<bool> done{false};
        std::thread bystander([&] {
            other = ::gettid();
            while (!done) std::this_thread::yield();
        });
        while (other == 0) std::this_thread::yield();
        ThreadIds during;
        ThreadIds bystanderDuring;
        platform::testing::setConsoleUserFolderMadeHook([&](const std::string&) {
            during = idsOf(caller);
            bystanderDuring = idsOf(other);
        });
        const auto files = ConsoleUserFiles::guarding(folder);
        EXPECT_TRUE(files.has_value());
        std::string why;
        EXPECT_TRUE(files && files->makeFolder(folder, 0700, true, why)) << why;
        platform::testing::setConsoleUserFolderMadeHook({});
        done = true;
        bystander.join();
        EXPECT_EQ(fileSystemUid(during), std::to_string(SeatHolder::kUid)) << during.uids;
        EXPECT_EQ(during.groups, "Groups:\t" + std::to_string(SeatHolder::kUid) + " ") << "the user's groups";
        EXPECT_EQ(fileSystemUid(bystanderDuring), "0") << bystanderDuring.uids;
        EXPECT_EQ(bystanderDuring.groups, before.groups);
        const ThreadIds after = idsOf(caller);
        EXPECT_EQ(after.uids, before.uids);
        EXPECT_EQ(after.groups, before.groups);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(outcome, 0);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, SeatHolder::kUid);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ConsoleUserFilesTest, OnlyPathsInTheSeatUsersHomeOfARootProcessAreGuarded) {
    SKIP_UNLESS_ROOT();
    const int outcome = seat_->runAsRootInChild([&] {
        EXPECT_TRUE(ConsoleUserFiles::guarding(home_));
        EXPECT_TRUE(ConsoleUserFiles::guarding(home_ + "/"));
        EXPECT_TRUE(ConsoleUserFiles::guarding(home_ + "/Library/Logs"));
        // The same text, but not below the home.
        EXPECT_FALSE(ConsoleUserFiles::guarding(home_ + "-other/Library"));
        EXPECT_FALSE(ConsoleUserFiles::guarding(environment_.home() + "/Library"));
        EXPECT_FALSE(ConsoleUserFiles::guarding("Library"));
        // Root at the seat: its own files, as always.
        platform::testing::setSessionStateFolder(environment_.base() + "/nobody-at-the-seat");
        EXPECT_FALSE(ConsoleUserFiles::guarding(home_ + "/Library"));
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(outcome, 0);
    // The user's own process works on its own files as it always has.
    EXPECT_EQ(seat_->runAsTheUserInChild([&] { return ConsoleUserFiles::guarding(home_ + "/Library") ? 1 : 0; }), 0);
}

// A HOME kept from another user (sudo -E, su -m) is guarded as the owner of the folder it names,
// whoever holds the seat; the seat user's own home stays guarded as that user; a HOME of root's is
// root's own.
TEST_F(ConsoleUserFilesTest, PathsBelowAnotherUsersHomeThatHOMENamesAreGuardedAsItsOwner) {
    SKIP_UNLESS_ROOT();
    const std::string usersLink = environment_.base() + "/users-link-to-roots-folder";
    ASSERT_TRUE(SeatHolder::link(environment_.home(), usersLink));
    constexpr uid_t kUnknown = 60003;  // no password entry
    const std::string unknownsHome = environment_.base() + "/unknowns-home";
    fs::create_directory(unknownsHome);
    ASSERT_EQ(::chown(unknownsHome.c_str(), kUnknown, kUnknown), 0);
    const std::string nobodyAtTheSeat = environment_.base() + "/nobody-at-the-seat";
    const std::string thirdAtTheSeat = environment_.base() + "/third-at-the-seat";
    test_support::writeSeatState(thirdAtTheSeat, {"bootstrap-other", SeatHolder::kOtherUid, "/nonexistent"});
    const int outcome = seat_->runAsRootInChild([&] {
        const auto guardedAs = [](const std::string& path) -> std::optional<uid_t> {
            const auto files = ConsoleUserFiles::guarding(path);
            return files ? std::optional<uid_t>(files->user().uid) : std::nullopt;
        };
        // The seat holder's home, the seat holder at the seat, HOME root's: as today.
        EXPECT_EQ(guardedAs(home_ + "/Library"), SeatHolder::kUid);
        EXPECT_EQ(guardedAs(environment_.home() + "/Library"), std::nullopt);
        for (const std::string& seat : {nobodyAtTheSeat, thirdAtTheSeat}) {
            SCOPED_TRACE(seat);
            platform::testing::setSessionStateFolder(seat);
            ::setenv("HOME", environment_.home().c_str(), 1);
            EXPECT_EQ(guardedAs(home_ + "/Library"), std::nullopt) << "neither at the seat nor HOME";
            EXPECT_EQ(guardedAs(environment_.home() + "/Library"), std::nullopt) << "root's own";
            ::setenv("HOME", (home_ + "/").c_str(), 1);
            EXPECT_EQ(guardedAs(home_), SeatHolder::kUid);
            EXPECT_EQ(guardedAs(home_ + "/Library/Logs"), SeatHolder::kUid);
            EXPECT_EQ(guardedAs(home_ + "-other/Library"), std::nullopt);
            EXPECT_EQ(guardedAs(environment_.home() + "/Library"), std::nullopt);
            if (const auto files = ConsoleUserFiles::guarding(home_ + "/Library")) {
                EXPECT_EQ(files->home(), home_);
                EXPECT_EQ(files->user().name, "bootstrap-seat");
                EXPECT_EQ(files->user().gid, SeatHolder::kUid);
            }
            // The user's link to a folder of root's: the user may point it anywhere.
            ::setenv("HOME", usersLink.c_str(), 1);
            EXPECT_EQ(guardedAs(usersLink + "/Library"), SeatHolder::kUid);
            // An owner the password database does not know keeps to the folder's group.
            ::setenv("HOME", unknownsHome.c_str(), 1);
            const auto unknowns = ConsoleUserFiles::guarding(unknownsHome + "/Library");
            EXPECT_TRUE(unknowns && unknowns->user().uid == kUnknown && unknowns->user().gid == kUnknown);
            ::setenv("HOME", "/", 1);
            EXPECT_EQ(guardedAs("/Library"), std::nullopt);
        }
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(outcome, 0);
}

struct Refusal {
    const char* name;
    std::function<void(const std::string& home, const std::string& roots)> prepare;
    const char* reason;
    const char* file = "file";  // below the home
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class ConsoleUserFilesRefusalTest : public ConsoleUserFilesTest, public ::testing::WithParamInterface<Refusal> {};

const Refusal kRefusals[] = {
    {"AHardLinkToARootOnlyFile",
     [](const std::string& home, const std::string& roots) {
         ASSERT_EQ(::link((roots + "/secret").c_str(), (home + "/file").c_str()), 0);
     },
     "Permission denied"},
    {"AFileOfRootsOpenToAll",
     [](const std::string& home, const std::string&) {
         ASSERT_TRUE(test_support::writeFile(home + "/file", "root's"));
         ASSERT_EQ(::chmod((home + "/file").c_str(), 0644), 0);
     },
     "belongs to another user"},
    {"AFileOverTheLimit",
     [](const std::string& home, const std::string&) {
         ASSERT_TRUE(test_support::writeFile(home + "/file", std::string(ConsoleUserFiles::kReadLimit + 1, 'x')));
         mine(home + "/file");
     },
     "holds more than 4096 bytes"},
    {"ALinkToTheUsersOwnFile",
     [](const std::string& home, const std::string&) {
         ASSERT_TRUE(test_support::writeFile(home + "/own", "mine"));
         mine(home + "/own");
         ASSERT_EQ(::symlink("own", (home + "/file").c_str()), 0);
         mine(home + "/file");
     },
     "symbolic link"},
    {"AFolderOfRootsOnTheWay",
     [](const std::string& home, const std::string&) {
         fs::create_directory(home + "/folder");
         ASSERT_EQ(::chmod((home + "/folder").c_str(), 0755), 0);
         ASSERT_TRUE(test_support::writeFile(home + "/folder/file", "mine"));
         mine(home + "/folder/file");
     },
     "belongs to another user", "folder/file"},
    {"ASocket",
     [](const std::string& home, const std::string&) {
         ASSERT_EQ(::mknod((home + "/file").c_str(), S_IFSOCK | 0600, 0), 0);
         mine(home + "/file");
     },
     "not a regular file"},
};

// What root may not read through the user's home, and that a file just at the limit is read.
TEST_P(ConsoleUserFilesRefusalTest, ReadingIsRefused) {
    SKIP_UNLESS_ROOT();
    const Refusal& r = GetParam();
    const std::string roots = environment_.base() + "/roots-only";
    ASSERT_TRUE(test_support::makeRootOnlyFolder(roots));
    ASSERT_TRUE(test_support::writeFile(roots + "/secret", "root's secret"));
    ASSERT_EQ(::chmod((roots + "/secret").c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(r.prepare(home_, roots));
    const int outcome = seat_->runAsRootInChild([&] {
        std::string why;
        const std::string file = home_ + "/" + r.file;
        const auto files = ConsoleUserFiles::guarding(file);
        EXPECT_TRUE(files.has_value());
        EXPECT_FALSE(files && files->readFile(file, why)) << "read";
        EXPECT_NE(why.find(r.reason), std::string::npos) << why;
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(outcome, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsoleUserFilesRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST_F(ConsoleUserFilesTest, AFileAtTheLimitIsReadAndAReplacedOneKeepsItsMode) {
    SKIP_UNLESS_ROOT();
    const std::string file = home_ + "/file";
    const std::string content(ConsoleUserFiles::kReadLimit, 'x');
    ASSERT_TRUE(test_support::writeFile(file, content));
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    mine(file);
    const int outcome = seat_->runAsRootInChild([&] {
        std::string why;
        const auto files = ConsoleUserFiles::guarding(file);
        EXPECT_TRUE(files.has_value());
        if (!files) return 1;
        EXPECT_EQ(files->readFile(file, why).value_or(""), content) << why;
        EXPECT_TRUE(files->writeFile(file, "new", why)) << why;
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(outcome, 0);
    EXPECT_EQ(test_support::readFile(file), "new");
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, SeatHolder::kUid);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(test_support::namesIn(home_), std::vector<std::string>{"file"}) << "no temporary file left";
}

}  // namespace
