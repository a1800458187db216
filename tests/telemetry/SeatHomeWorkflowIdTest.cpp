// The telemetry step of a root run acting for another user at the seat: the workflow-id file in
// that user's home is reached only as the user could, and what the user put there never makes
// root read, send, make or change anything of its own. Each case runs forked (a password entry
// of the test's own, a mount namespace of its own), so this program holds no other test: at each
// fork no thread may be running.
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "foundation/logging/Logger.h"
#include "platform/TestSeams.h"
#include "telemetry/DEZInterface.h"
#include "telemetry/DEZManager.h"
#include "telemetry/TestSeams.h"
#include "tests/support/FileContents.h"
#include "tests/support/LoopbackHttpPeer.h"
#include "tests/support/RecordingLogTarget.h"
#include "tests/support/SeatHolder.h"
#include "tests/support/TemporaryEnvironment.h"
#include "tests/support/UserSpaceMounts.h"

namespace {

namespace fs = std::filesystem;
using test_support::SeatHolder;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Root's own id, in root's own folder: nothing of it may reach the event service.
constexpr const char* kRootsId = "{5EC2E700-AAAA-4BBB-8CCC-DDDDDDDDDDDD}";
constexpr const char* kOthersId = "{0B0B0B0B-1111-4222-8333-444444444444}";
constexpr const char* kSeatHoldersId = "{5EA70000-1234-4567-89AB-CDEF01234567}";

bool isFreshId(const std::string& id) {
    return std::regex_match(id, std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})"));
}

// The zorWorkflowID of one posted request.
std::string postedWorkflowId(const std::string& request) {
    const std::string body = request.substr(request.find("\r\n\r\n") + 4);
    pugi::xml_document document;
    EXPECT_TRUE(document.load_buffer(body.data(), body.size())) << body;
    for (const auto& param : document.document_element().first_child().child("eventParamData").children())
        if (std::string(param.attribute("name").value()) == "zorWorkflowID") return param.child_value();
    return "";
}

struct Paths {
    std::string home;
    std::string support;  // ~/Library/Application Support
    std::string zarvo;
    std::string zezu;
    std::string file;        // temp_zor_wid
    std::string rootsOnly;   // a folder of root's, 0700, holding root's id in temp_zor_wid
    std::string rootsEmpty;  // a folder of root's, 0700, empty
};

// What a case expects of the file after the sends.
enum class Outcome {
    Refused,   // the file (or a folder on its way) refused: a fresh id kept in memory, a WARN
    Written,   // a fresh id written to the file, the user's
    ReadBack,  // the user's own id read and sent
};

struct Case {
    const char* name;
    std::function<void(const Paths&)> prepare;  // as root, before the run
    Outcome outcome;
    const char* reason;  // a part of the WARN's reason, for a refusal
    // In the run's child, before it starts (a mount in its own namespace); false skips the case.
    std::function<bool(const Paths&)> prepareInChild = {};
    // In the run's child, after it: what the user put there, as it was.
    std::function<void(const Paths&)> checkInChild = {};
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

void mine(const std::string& path) { ASSERT_TRUE(SeatHolder::give(path)) << path; }

// The user's folders down to ZEZU (or fewer), theirs, 0755.
void makeUsersFolders(const Paths& p, bool zarvo = true, bool zezu = true) {
    for (const std::string& folder : {p.home + "/Library", p.support}) {
        fs::create_directories(folder);
        mine(folder);
    }
    if (zarvo) {
        fs::create_directory(p.zarvo);
        mine(p.zarvo);
    }
    if (zarvo && zezu) {
        fs::create_directory(p.zezu);
        mine(p.zezu);
    }
}

void link(const std::string& target, const std::string& path) { ASSERT_TRUE(SeatHolder::link(target, path)) << path; }

struct FileState {
    bool exists = false;
    mode_t type = 0;
    uid_t owner = 0;
    mode_t mode = 0;
    ino_t inode = 0;
    off_t size = 0;
};

FileState stateOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    return {true,      static_cast<mode_t>(st.st_mode & S_IFMT),
            st.st_uid, static_cast<mode_t>(st.st_mode & 07777),
            st.st_ino, st.st_size};
}

void expectUnchanged(const FileState& before, const std::string& path) {
    const FileState after = stateOf(path);
    EXPECT_EQ(after.exists, before.exists) << path;
    EXPECT_EQ(after.type, before.type) << path;
    EXPECT_EQ(after.owner, before.owner) << path;
    EXPECT_EQ(after.mode, before.mode) << path;
    EXPECT_EQ(after.inode, before.inode) << path;
    EXPECT_EQ(after.size, before.size) << path;
}

const Case kCases[] = {
    {"TheUsersOwnIdIsRead",
     [](const Paths& p) {
         makeUsersFolders(p);
         ASSERT_TRUE(test_support::writeFile(p.file, std::string(kSeatHoldersId) + "\n"));
         mine(p.file);
     },
     Outcome::ReadBack, ""},
    {"NoFileYet", [](const Paths& p) { makeUsersFolders(p, false); }, Outcome::Written, ""},
    {"TheFileIsALinkToARootOnlyFile",
     [](const Paths& p) {
         makeUsersFolders(p);
         link(p.rootsOnly + "/temp_zor_wid", p.file);
     },
     Outcome::Refused, "symbolic link"},
    {"ZEZUIsALinkToARootOnlyFolderHoldingSuchAFile",
     [](const Paths& p) {
         makeUsersFolders(p, true, false);
         link(p.rootsOnly, p.zezu);
     },
     Outcome::Refused, "symbolic link"},
    {"ZEZUIsALinkToAnEmptyRootOnlyFolder",
     [](const Paths& p) {
         makeUsersFolders(p, true, false);
         link(p.rootsEmpty, p.zezu);
     },
     Outcome::Refused, "symbolic link"},
    {"TheFileIsANamedPipe",
     [](const Paths& p) {
         makeUsersFolders(p);
         ASSERT_EQ(::mkfifo(p.file.c_str(), 0644), 0);
         mine(p.file);
     },
     Outcome::Refused, "not a regular file"},
    {"TheFileIsALinkToDevZero",
     [](const Paths& p) {
         makeUsersFolders(p);
         link("/dev/zero", p.file);
     },
     Outcome::Refused, "symbolic link"},
    // The user's own file, only too large to be read: replaced, as one too short would be.
    {"TheFileIsASparseFileOfOneTebibyte",
     [](const Paths& p) {
         makeUsersFolders(p);
         ASSERT_TRUE(test_support::writeFile(p.file, ""));
         ASSERT_EQ(::truncate(p.file.c_str(), off_t(1) << 40), 0);
         mine(p.file);
     },
     Outcome::Written, ""},
    // Not text an event can carry: counted as unreadable, so replaced.
    {"TheFileHoldsThirtyEightZeroBytes",
     [](const Paths& p) {
         makeUsersFolders(p);
         ASSERT_TRUE(test_support::writeFile(p.file, std::string(38, '\0')));
         mine(p.file);
     },
     Outcome::Written, ""},
    {"TheFileIsAnotherUsers",
     [](const Paths& p) {
         makeUsersFolders(p);
         ASSERT_TRUE(test_support::writeFile(p.file, kOthersId));
         ASSERT_EQ(::chown(p.file.c_str(), SeatHolder::kOtherUid, SeatHolder::kOtherUid), 0);
         ASSERT_EQ(::chmod(p.file.c_str(), 0644), 0);
     },
     Outcome::Refused,
     "belongs to another user",
     {},
     [](const Paths& p) { EXPECT_EQ(test_support::readFile(p.file), kOthersId); }},
    // A link takes the place of Zarvo right after the run made it (as the user could).
    {"ZarvoIsSwappedForALinkRightAfterItIsMade", [](const Paths& p) { makeUsersFolders(p, false); }, Outcome::Refused,
     "symbolic link",
     [](const Paths& p) {
         platform::testing::setConsoleUserFolderMadeHook([p](const std::string& path) {
             if (path != p.zarvo) return;
             EXPECT_EQ(::rmdir(path.c_str()), 0) << path;
             EXPECT_EQ(::symlink(p.rootsOnly.c_str(), path.c_str()), 0) << path;
         });
         return true;
     }},
    {"LibraryIsALinkToARootOnlyFolder", [](const Paths& p) { link(p.rootsOnly, p.home + "/Library"); },
     Outcome::Refused, "symbolic link"},
    {"LibraryIsTheUsersUserSpaceMount",
     [](const Paths& p) {
         fs::create_directory(p.home + "/Library");
         mine(p.home + "/Library");
     },
     Outcome::Refused, "user-space",
     [](const Paths& p) {
         return test_support::missingUserSpaceMounts().empty() &&
                test_support::mountAsAnotherUsersUserSpaceMount(p.home + "/Library", SeatHolder::kUid);
     }},
};

class SeatHomeWorkflowIdTest : public ::testing::TestWithParam<Case> {};

// Two events sent at once, as the bootstrapper sends them, by root acting for the seat holder.
TEST_P(SeatHomeWorkflowIdTest, NothingOfRootsIsReadSentMadeOrChanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act for the seat's user";
    const Case& c = GetParam();
    test_support::TemporaryEnvironment environment;
    const SeatHolder seat(environment.base());
    Paths p;
    p.home = seat.home();
    p.support = p.home + "/Library/Application Support";
    p.zarvo = p.support + "/Zarvo";
    p.zezu = p.zarvo + "/ZEZU";
    p.file = p.zezu + "/temp_zor_wid";
    p.rootsOnly = environment.base() + "/roots-only";
    p.rootsEmpty = environment.base() + "/roots-empty";
    for (const std::string& folder : {p.rootsOnly, p.rootsEmpty}) ASSERT_TRUE(test_support::makeRootOnlyFolder(folder));
    ASSERT_TRUE(test_support::writeFile(p.rootsOnly + "/temp_zor_wid", kRootsId));
    ASSERT_EQ(::chmod((p.rootsOnly + "/temp_zor_wid").c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(c.prepare(p));
    const std::string rootsBefore = test_support::describeTree(p.rootsOnly) + test_support::describeTree(p.rootsEmpty);
    const FileState fileBefore = stateOf(p.file);
    const test_support::UserSpaceMountCleanup cleanup{environment.base()};

    const int outcome = seat.runAsRootInChild([&] {
        if (c.prepareInChild && !c.prepareInChild(p)) return 77;
        // A run that reads a file without end must fail here, not take the machine's memory.
        if (!kSanitized) {
            const rlimit memory{rlim_t(2) << 30, rlim_t(2) << 30};
            ::setrlimit(RLIMIT_AS, &memory);
        }
        test_peers::LoopbackHttpPeer sink([](const std::string&, std::size_t) {
            return test_peers::PeerAnswer::reply(test_peers::httpResponse(200, "<ok/>"));
        });
        ::setenv(DEZFramework::kEventServiceUrlVariable, sink.baseUrl().c_str(), 1);
        DEZFramework::testing::setRequestTimeout(10);
        test_support::RecordingLogTarget recorded("ZOR");
        zezu::Logger logger("ZOR");
        EXPECT_EQ(dezInit(&logger, 7, nullptr, nullptr), 0);
        const char* cad = nullptr;
        EXPECT_EQ(dezCreateCAD(&cad, "MSP_ZOR", "1.2.3", "zarvoappmgr"), 0);
        for (int send = 0; send < 2; ++send) {
            const char* event = nullptr;
            EXPECT_EQ(dezCreateEvent(&event, "MSP_INSTALL_EVENT", "NULL_SUB_CODE", nullptr, nullptr, nullptr, nullptr),
                      0);
            EXPECT_EQ(dezSendEvent(cad, event, 1), 0) << "send " << send;
        }
        EXPECT_EQ(dezShutDown(), 0);
        platform::testing::setConsoleUserFolderMadeHook({});

        const std::vector<std::string> requests = sink.requests();
        EXPECT_EQ(requests.size(), 2u);
        std::vector<std::string> ids;
        for (const std::string& request : requests) ids.push_back(postedWorkflowId(request));
        for (const std::string& id : ids) {
            EXPECT_NE(id, kRootsId) << "root's own id was sent";
            EXPECT_NE(id, kOthersId) << "another user's id was sent";
        }
        if (ids.size() == 2) {
            EXPECT_EQ(ids[0], ids[1]) << "one run, one workflow id";
            if (c.outcome == Outcome::ReadBack) {
                EXPECT_EQ(ids[0], kSeatHoldersId);
            } else {
                EXPECT_TRUE(isFreshId(ids[0])) << ids[0];
            }
            if (c.outcome == Outcome::Written) {
                EXPECT_EQ(test_support::readFile(p.file), ids[0]);
                const FileState written = stateOf(p.file);
                EXPECT_EQ(written.type, static_cast<mode_t>(S_IFREG));
                EXPECT_EQ(written.owner, SeatHolder::kUid) << "the user's file";
                for (const std::string& folder : {p.zarvo, p.zezu}) {
                    const FileState made = stateOf(folder);
                    EXPECT_EQ(made.owner, SeatHolder::kUid) << folder;
                    EXPECT_EQ(made.mode, 0755u) << folder;
                }
            }
        }
        const bool warned = recorded.contains(zezu::WARN, "workflow-id file cannot be used");
        EXPECT_EQ(warned, c.outcome == Outcome::Refused) << recorded.dump();
        if (c.outcome == Outcome::Refused) {
            EXPECT_TRUE(recorded.contains(zezu::WARN, c.reason)) << recorded.dump();
        }
        if (c.checkInChild) c.checkInChild(p);
        return ::testing::Test::HasFailure() ? 1 : 0;
    });
    if (outcome == 77) GTEST_SKIP() << "no user-space mount can be made here";
    EXPECT_EQ(outcome, 0) << "1: a check failed in the run (above); 3: an exception; 20 to 22: no namespace; above "
                             "128: killed by that signal less 128 (14: it hung)";
    EXPECT_EQ(test_support::describeTree(p.rootsOnly) + test_support::describeTree(p.rootsEmpty), rootsBefore)
        << "root's folders were changed";
    if (c.outcome == Outcome::Refused) expectUnchanged(fileBefore, p.file);
}

INSTANTIATE_TEST_SUITE_P(Cases, SeatHomeWorkflowIdTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
