// The settings store of a root run whose HOME lies in another user's home (sudo -E, su -m), with
// that user at the seat, a third user there or nobody: the store's folders and files there are
// reached only as that user could, and what the user put there never makes root read, make or
// change anything of its own. Each case runs forked (a password entry of the test's own, a mount
// namespace of its own), so this program holds no other test: at each fork no thread may be
// running.
#include "platform/TestSeams.h"
#include "settings/TestSeams.h"
#include "settings/VorLib.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "settings/CryptEngine.h"
#include "settings/VorLibStruct.h"
#include "tests/settings/SettingsTestSupport.h"
#include "tests/support/FileContents.h"
#include "tests/support/RecordingLogTarget.h"
#include "tests/support/SeatHolder.h"
#include "tests/support/TemporaryEnvironment.h"

namespace {

namespace fs = std::filesystem;
using test_support::SeatHolder;

const settings_test::FactsTree kFacts{"alice", "0123456789abcdef0123456789abcdef", "aa:bb:cc:dd:ee:01"};
constexpr const char* kDomain = "ZEZU";
constexpr const char* kSubDomain = "ProxyCredentials";
constexpr const char* kUserNameKey = "ProxyUsername";
constexpr const char* kPasswordKey = "ProxyPassword";
// Root's own credentials, in a store of root's own: nothing of them may be read.
constexpr const char* kRootsUserName = "root-at-the-proxy";
constexpr const char* kRootsPassword = "root's secret";

std::string valueOf(void* ref, const char* key) {
    std::int32_t size = 0;
    if (vor_getValueForKey(ref, kDomain, kSubDomain, key, nullptr, &size, true) != VOR_SUCCESS) return "<none>";
    std::string buffer(static_cast<size_t>(size), '\0');
    char* data = buffer.data();
    if (vor_getValueForKey(ref, kDomain, kSubDomain, key, &data, &size, true) != VOR_SUCCESS) return "<none>";
    buffer.pop_back();
    return buffer;
}

bool saveCredentials(const std::string& path, const char* userName, const char* password) {
    void* ref = vor_createLibRef(path.empty() ? nullptr : path.c_str());
    const bool saved = ref != nullptr && vor_setValueForKey(ref, kDomain, kSubDomain, kUserNameKey, userName) == 0 &&
                       vor_setValueForKey(ref, kDomain, kSubDomain, kPasswordKey, password) == 0;
    return vor_freeLibRef(&ref) == VOR_SUCCESS && saved;
}

struct Paths {
    const SeatHolder* holder = nullptr;  // the user whose home it is
    std::string home;
    std::string support;  // ~/Library/Application Support
    std::string zarvo;
    std::string zezu;
    std::string database;    // vor.db
    std::string journal;     // vor.db-journal
    std::string rootsOnly;   // a folder of root's, 0700, holding a store of root's with its credentials
    std::string rootsEmpty;  // a folder of root's, 0700, empty
};

// Who holds the seat while root runs with HOME in the user's home.
enum class Seat { TheHomesUser, AThirdUser, Nobody };

const char* seatName(Seat seat) {
    switch (seat) {
        case Seat::TheHomesUser: return "TheHomesUserAtTheSeat";
        case Seat::AThirdUser: return "AThirdUserAtTheSeat";
        case Seat::Nobody: return "NobodyAtTheSeat";
    }
    return "";
}

void PrintTo(Seat seat, std::ostream* out) { *out << seatName(seat); }

enum class Outcome {
    Usable,    // the credentials are saved and read back, in files of the user's own
    Unusable,  // the store cannot be opened; what lay there is left as it was
};

struct Case {
    const char* name;
    std::function<void(const Paths&)> prepare;  // as root, before the run
    Outcome outcome;
    const char* reason;  // a part of the WARN's reason, for a refusal
    // In the run's child, before the store is opened.
    std::function<void(const Paths&)> prepareInChild = {};
    // Whether the user's Zarvo folder stays as it was (not when the case itself swaps something in).
    bool zarvoStays = true;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// The user's folders down to relative below the home, theirs.
void usersFolders(const Paths& p, const char* relative) { ASSERT_TRUE(p.holder->makeFolders(relative)) << relative; }

// A store of the user's own with their credentials, as their own run would have left it.
void makeUsersStore(const Paths& p) {
    usersFolders(p, "Library/Application Support/Zarvo/ZEZU");
    ASSERT_TRUE(saveCredentials(p.database, "the user", "the user's secret"));
    ASSERT_TRUE(SeatHolder::give(p.database));
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

const Case kCases[] = {
    {"NoStoreYet", [](const Paths&) {}, Outcome::Usable, ""},
    {"TheDatabaseIsALinkToRootsStore",
     [](const Paths& p) {
         usersFolders(p, "Library/Application Support/Zarvo/ZEZU");
         ASSERT_TRUE(SeatHolder::link(p.rootsOnly + "/vor.db", p.database));
     },
     Outcome::Unusable, "symbolic link"},
    {"ZEZUIsALinkToARootOnlyFolderHoldingRootsStore",
     [](const Paths& p) {
         usersFolders(p, "Library/Application Support/Zarvo");
         ASSERT_TRUE(SeatHolder::link(p.rootsOnly, p.zezu));
     },
     Outcome::Unusable, "symbolic link"},
    {"ZarvoIsALinkToAnEmptyRootOnlyFolder",
     [](const Paths& p) {
         usersFolders(p, "Library/Application Support");
         ASSERT_TRUE(SeatHolder::link(p.rootsEmpty, p.zarvo));
     },
     Outcome::Unusable, "symbolic link"},
    {"TheDatabaseIsANamedPipe",
     [](const Paths& p) {
         usersFolders(p, "Library/Application Support/Zarvo/ZEZU");
         ASSERT_EQ(::mkfifo(p.database.c_str(), 0666), 0);
         ASSERT_EQ(::chmod(p.database.c_str(), 0666), 0);
         ASSERT_TRUE(SeatHolder::give(p.database));
     },
     Outcome::Unusable, "not a regular file"},
    // Open to all, so that the user could write it: only their own file is taken.
    {"TheDatabaseIsAnotherUsersFile",
     [](const Paths& p) {
         usersFolders(p, "Library/Application Support/Zarvo/ZEZU");
         ASSERT_TRUE(test_support::writeFile(p.database, "another user's file"));
         ASSERT_EQ(::chown(p.database.c_str(), SeatHolder::kOtherUid, SeatHolder::kOtherUid), 0);
         ASSERT_EQ(::chmod(p.database.c_str(), 0666), 0);
     },
     Outcome::Unusable, "belongs to another user"},
    // A journal beside the user's store would be rolled into it, or emptied and deleted.
    {"TheJournalIsAnotherUsersFile",
     [](const Paths& p) {
         makeUsersStore(p);
         ASSERT_TRUE(test_support::writeFile(p.journal, "another user's journal"));
         ASSERT_EQ(::chown(p.journal.c_str(), SeatHolder::kOtherUid, SeatHolder::kOtherUid), 0);
         ASSERT_EQ(::chmod(p.journal.c_str(), 0666), 0);
     },
     Outcome::Unusable, "belongs to another user"},
    // A link takes the place of Zarvo right after the store made it (as the user could).
    {"ZarvoIsSwappedForALinkRightAfterItIsMade", [](const Paths& p) { usersFolders(p, "Library/Application Support"); },
     Outcome::Unusable, "symbolic link",
     [](const Paths& p) {
         platform::testing::setConsoleUserFolderMadeHook([p](const std::string& path) {
             if (path != p.zarvo) return;
             EXPECT_EQ(::rmdir(path.c_str()), 0) << path;
             EXPECT_EQ(::symlink(p.rootsEmpty.c_str(), path.c_str()), 0) << path;
         });
     },
     false},
};

class OtherUsersHomeStoreTest : public ::testing::TestWithParam<std::tuple<Case, Seat>> {
protected:
    void SetUp() override {
        vorDb::m_RecreateFileOnPermIssue = true;
        settings::testing::setBusyPolicy({50, 2, 10000});
    }
    void TearDown() override {
        settings::testing::setBusyPolicy(VorBusyPolicy{});
        platform::testing::setMachineFactsRoot("/");
        VORLibStruct::Key1.clear();
        VORLibStruct::Key2.clear();
        VORLibStruct::KeyDefault.clear();
        CryptEngine::_hddSerialNumList.clear();
    }
};

// The store opened as the bootstrapper opens it (the default file) by root with HOME in the
// user's home: once to save the credentials, once to read them back.
TEST_P(OtherUsersHomeStoreTest, NothingOfRootsIsReadMadeOrChanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to work in another user's home";
    const Case& c = std::get<0>(GetParam());
    const Seat seat = std::get<1>(GetParam());
    test_support::TemporaryEnvironment environment;
    settings_test::useFactsTree(environment.base() + "/facts", kFacts);
    const SeatHolder holder(environment.base());
    Paths p;
    p.holder = &holder;
    p.home = holder.home();
    p.support = p.home + "/Library/Application Support";
    p.zarvo = p.support + "/Zarvo";
    p.zezu = p.zarvo + "/ZEZU";
    p.database = p.zezu + "/vor.db";
    p.journal = p.database + "-journal";
    p.rootsOnly = environment.base() + "/roots-only";
    p.rootsEmpty = environment.base() + "/roots-empty";
    for (const std::string& folder : {p.rootsOnly, p.rootsEmpty}) ASSERT_TRUE(test_support::makeRootOnlyFolder(folder));
    ASSERT_TRUE(saveCredentials(p.rootsOnly + "/vor.db", kRootsUserName, kRootsPassword));
    ASSERT_NO_FATAL_FAILURE(c.prepare(p));
    const std::string rootsBefore = test_support::describeTree(p.rootsOnly) + test_support::describeTree(p.rootsEmpty);
    const std::string zarvoBefore = test_support::describeTree(p.zarvo);
    const std::vector<std::string> othersBefore = SeatHolder::notTheHolders(p.home);
    const std::string thirdUsersSeat = environment.base() + "/third-users-seat";
    test_support::writeSeatState(thirdUsersSeat, {"bootstrap-other", SeatHolder::kOtherUid, "/nonexistent"});
    const std::string nobodysSeat = environment.base() + "/nobodys-seat";
    fs::create_directories(nobodysSeat);

    const int outcome = holder.runAsRootInChild([&] {
        ::setenv("HOME", p.home.c_str(), 1);
        if (seat == Seat::AThirdUser) platform::testing::setSessionStateFolder(thirdUsersSeat);
        if (seat == Seat::Nobody) platform::testing::setSessionStateFolder(nobodysSeat);
        if (c.prepareInChild) c.prepareInChild(p);
        test_support::RecordingLogTarget recorded("ZSU");  // the log facade's lines, the store's among them
        void* ref = vor_createLibRef(nullptr);
        platform::testing::setConsoleUserFolderMadeHook({});
        if (ref != nullptr) {
            EXPECT_NE(valueOf(ref, kUserNameKey), kRootsUserName) << "root's credentials were read";
            EXPECT_NE(valueOf(ref, kPasswordKey), kRootsPassword) << "root's credentials were read";
        }
        const bool opened = ref != nullptr;
        EXPECT_EQ(vor_freeLibRef(&ref), VOR_SUCCESS);
        if (c.outcome == Outcome::Unusable) {
            EXPECT_FALSE(opened) << "the store was opened";
            EXPECT_TRUE(recorded.contains(zezu::WARN, c.reason)) << recorded.dump();
            EXPECT_TRUE(recorded.contains(zezu::ERROR, "Failed opening vor database session in vor_createLibRef"))
                << recorded.dump();
            EXPECT_FALSE(saveCredentials("", "someone", "their secret")) << "the store was used";
            return ::testing::Test::HasFailure() ? 1 : 0;
        }
        EXPECT_TRUE(saveCredentials("", "someone", "their secret"));
        ref = vor_createLibRef(nullptr);
        EXPECT_NE(ref, nullptr);
        if (ref != nullptr) {
            EXPECT_EQ(valueOf(ref, kUserNameKey), "someone");
            EXPECT_EQ(valueOf(ref, kPasswordKey), "their secret");
        }
        EXPECT_EQ(vor_freeLibRef(&ref), VOR_SUCCESS);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    EXPECT_EQ(outcome, 0) << "1: a check failed in the run (above); 3: an exception; 20 to 22: no namespace; above "
                             "128: killed by that signal less 128 (14: it hung)";
    EXPECT_EQ(test_support::describeTree(p.rootsOnly) + test_support::describeTree(p.rootsEmpty), rootsBefore)
        << "root's folders were changed";
    EXPECT_EQ(SeatHolder::notTheHolders(p.home), othersBefore) << "root made something of its own in the user's home";
    if (c.outcome == Outcome::Unusable && c.zarvoStays) {
        EXPECT_EQ(test_support::describeTree(p.zarvo), zarvoBefore) << "what lay in the user's home was changed";
    }
    if (c.outcome == Outcome::Usable) {
        EXPECT_EQ(modeOf(p.home + "/Library"), 0700u);
        for (const std::string& folder : {p.support, p.zarvo, p.zezu}) EXPECT_EQ(modeOf(folder), 0755u) << folder;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p.database)));
        EXPECT_EQ(modeOf(p.database), 0600u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(p.journal))) << "a journal was left";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OtherUsersHomeStoreTest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Seat::TheHomesUser, Seat::AThirdUser, Seat::Nobody)),
                         [](const ::testing::TestParamInfo<std::tuple<Case, Seat>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + seatName(std::get<1>(info.param));
                         });

}  // namespace
