// The disk-image tool's records folder without a mount: which folder each user gets, and what
// is refused in it (another user's files, links, files others may write) before it is read,
// locked or waited on.
#include "tools/diskimage/RecordsFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/ChildProcesses.h"
#include "tests/support/TemporaryEnvironment.h"

namespace {

namespace fs = std::filesystem;
using diskimage::RecordsFolder;
using diskimage::RecordsFolderChoice;
using diskimage::RecordsSetting;

constexpr uid_t kNobody = 65534;

// A folder with exactly this mode and owner, whatever the umask.
void makeFolder(const std::string& path, mode_t mode, uid_t owner) {
    fs::create_directories(path);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

void makeFile(const std::string& path, mode_t mode, uid_t owner, const std::string& content = "") {
    std::ofstream(path) << content;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

// A link named name in folder to a file of user beside the folder.
void plantLink(const std::string& folder, const std::string& name, uid_t user) {
    makeFile(folder + "/../elsewhere", 0600, user);
    fs::create_symlink(folder + "/../elsewhere", folder + "/" + name);
}

// Where the records go, and whether the earlier folder under the shared temporary one is read.
enum class Goes { Runtime, Home, Nowhere, RootsOwn, Variable };

// The choice for another user (nobody), each row with something in the way or not: the folder
// is always one that user alone may write, never a fixed name in the shared temporary folder;
// the earlier folder there is read only when it is that user's private one.
TEST(RecordsFolderChoiceTest, AlwaysAFolderOnlyThisUserMayWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "the table gives folders to another user, which only root can";
    test_support::TemporaryEnvironment env;
    const std::string base = env.base();
    const std::string shared = base + "/tmp";
    const std::string earlier = shared + "/bootstrapper-diskimage-65534";
    const std::string home = base + "/home";
    const std::string runtime = base + "/run/user";
    makeFolder(shared, 01777, 0);
    makeFolder(home, 0755, kNobody);
    makeFolder(base + "/run", 0755, 0);

    const struct Row {
        const char* what;
        std::function<void()> arrange;
        std::string runtimeVariable;
        uid_t user;
        Goes goes;
        bool readsEarlier;
        std::string homeOf = "";  // the home in the password database; the one above when empty
    } rows[] = {
        {"nothing in the way", [&] { makeFolder(runtime, 0700, kNobody); }, runtime, kNobody, Goes::Runtime, false},
        {"no XDG_RUNTIME_DIR", [] {}, "", kNobody, Goes::Home, false},
        {"XDG_RUNTIME_DIR another user's folder", [&] { makeFolder(runtime, 0700, 0); }, runtime, kNobody, Goes::Home,
         false},
        {"XDG_RUNTIME_DIR writable by others", [&] { makeFolder(runtime, 0777, kNobody); }, runtime, kNobody,
         Goes::Home, false},
        {"XDG_RUNTIME_DIR writable by its group", [&] { makeFolder(runtime, 0770, kNobody); }, runtime, kNobody,
         Goes::Home, false},
        {"XDG_RUNTIME_DIR a link to this user's folder",
         [&] {
             makeFolder(base + "/own runtime", 0700, kNobody);
             fs::create_symlink(base + "/own runtime", runtime);
         },
         runtime, kNobody, Goes::Home, false},
        {"XDG_RUNTIME_DIR missing", [] {}, runtime, kNobody, Goes::Home, false},
        {"XDG_RUNTIME_DIR relative", [&] { makeFolder(runtime, 0700, kNobody); }, "run/user", kNobody, Goes::Home,
         false},
        {"the old shared name another user's",
         [&] {
             makeFolder(runtime, 0700, kNobody);
             makeFolder(earlier, 0700, 0);
         },
         runtime, kNobody, Goes::Runtime, false},
        {"the old shared name this user's", [&] { makeFolder(earlier, 0700, kNobody); }, "", kNobody, Goes::Home, true},
        {"the old shared name this user's but writable by others", [&] { makeFolder(earlier, 0777, kNobody); }, "",
         kNobody, Goes::Home, false},
        {"the old shared name a link to this user's folder",
         [&] {
             makeFolder(base + "/own earlier", 0700, kNobody);
             fs::create_symlink(base + "/own earlier", earlier);
         },
         "", kNobody, Goes::Home, false},
        {"no folder of this user's at all", [&] { makeFolder(runtime, 0700, 0); }, runtime, kNobody, Goes::Nowhere,
         false, base + "/run"},
        {"a home that is not there", [] {}, "", kNobody, Goes::Nowhere, false, base + "/nonexistent"},
        {"root, whatever else is there",
         [&] {
             makeFolder(runtime, 0700, 0);
             makeFolder(shared + "/bootstrapper-diskimage-0", 0700, 0);
         },
         runtime, 0, Goes::RootsOwn, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        test_support::removeTree(base + "/run/user");
        test_support::removeTree(base + "/own runtime");
        test_support::removeTree(base + "/own earlier");
        test_support::removeTree(earlier);
        test_support::removeTree(shared + "/bootstrapper-diskimage-0");
        row.arrange();
        if (HasFatalFailure()) return;
        RecordsSetting setting;
        setting.user = row.user;
        setting.runtimeFolder = row.runtimeVariable;
        setting.home = row.homeOf.empty() ? home : row.homeOf;
        setting.sharedTemporary = shared;
        const RecordsFolderChoice choice = diskimage::chooseRecordsFolder(setting);
        switch (row.goes) {
            case Goes::Runtime: EXPECT_EQ(choice.folder, runtime + "/bootstrapper-diskimage"); break;
            case Goes::Home: EXPECT_EQ(choice.folder, home + "/.bootstrapper-diskimage"); break;
            case Goes::RootsOwn: EXPECT_EQ(choice.folder, "/run/bootstrapper-diskimage"); break;
            case Goes::Nowhere:
                EXPECT_EQ(choice.folder, "");
                EXPECT_NE(choice.why.find("no private folder for the records"), std::string::npos) << choice.why;
                break;
            case Goes::Variable: break;
        }
        EXPECT_EQ(choice.earlier, row.readsEarlier ? earlier : "");
        EXPECT_NE(choice.folder.rfind(shared, 0), 0u) << "a name in the shared folder: " << choice.folder;
    }

    // The variable wins for everyone; the earlier folder is then never read.
    makeFolder(earlier, 0700, kNobody);
    for (const uid_t user : {uid_t{0}, kNobody}) {
        RecordsSetting setting;
        setting.user = user;
        setting.stateVariable = base + "/state";
        setting.home = home;
        setting.sharedTemporary = shared;
        const RecordsFolderChoice choice = diskimage::chooseRecordsFolder(setting);
        EXPECT_EQ(choice.folder, base + "/state");
        EXPECT_EQ(choice.earlier, "");
    }
}

// Opens the records of folder; why when refused.
std::optional<std::string> refusalOpening(RecordsFolder::Purpose purpose, const std::string& folder) {
    RecordsFolderChoice choice;
    choice.folder = folder;
    std::string why;
    const auto opened = RecordsFolder::open(purpose, choice, why);
    if (opened) return std::nullopt;
    return why;
}

// Runs body as nobody in a child (root only); its exit status.
int asNobody(const std::function<int()>& body) {
    return test_support::runInChild([&] {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) return 99;
        return body();
    });
}

// What may stand in a records folder of this user, and whether opening it (to read and to change)
// is refused, with what.
struct Planted {
    const char* what;
    std::function<void(const std::string& folder, uid_t user, uid_t other)> plant;
    const char* refusal;  // nullptr: opened
    bool needsAnotherUser = false;
};

const Planted kPlanted[] = {
    {"nothing", [](const std::string&, uid_t, uid_t) {}, nullptr},
    {"records of this user", [](const std::string& f, uid_t u, uid_t) { makeFile(f + "/images", 0600, u); }, nullptr},
    {"a lock of another user's", [](const std::string& f, uid_t, uid_t o) { makeFile(f + "/lock", 0600, o); },
     "lock is not a file of this user", true},
    {"a lock writable by its group", [](const std::string& f, uid_t u, uid_t) { makeFile(f + "/lock", 0620, u); },
     "lock is writable by its group or others"},
    {"a lock writable by others", [](const std::string& f, uid_t u, uid_t) { makeFile(f + "/lock", 0606, u); },
     "lock is writable by its group or others"},
    {"a lock that is a link to a file of this user",
     [](const std::string& f, uid_t u, uid_t) { plantLink(f, "lock", u); }, "lock is not a file of this user"},
    {"a lock that is a fifo",
     [](const std::string& f, uid_t u, uid_t) {
         ASSERT_EQ(mkfifo((f + "/lock").c_str(), 0600), 0);
         ASSERT_EQ(lchown((f + "/lock").c_str(), u, u), 0);
     },
     "lock is not a file of this user"},
    {"records of another user's", [](const std::string& f, uid_t, uid_t o) { makeFile(f + "/images", 0600, o); },
     "images is not a file of this user", true},
    {"records writable by others", [](const std::string& f, uid_t u, uid_t) { makeFile(f + "/images", 0666, u); },
     "images is writable by its group or others"},
    {"records that are a link", [](const std::string& f, uid_t u, uid_t) { plantLink(f, "images", u); },
     "images is not a file of this user"},
    {"the folder another user's", [](const std::string& f, uid_t, uid_t o) { makeFolder(f, 0700, o); },
     "is not a folder of this user", true},
    {"the folder writable by its group", [](const std::string& f, uid_t u, uid_t) { makeFolder(f, 0770, u); },
     "is writable by its group or others"},
    {"the folder a link to a folder of this user",
     [](const std::string& f, uid_t u, uid_t) {
         fs::remove(f);
         makeFolder(f + " target", 0700, u);
         fs::create_symlink(f + " target", f);
     },
     "is not a folder of this user"},
};

// Each planted file is refused before it is locked or read, with a clear reason, by a listing
// and by a change alike: a lock held by whoever planted it is never waited on (the wait would
// end on "locked", not on the refusal). Run as the test's user and, for root, as nobody in a
// folder of nobody's with root's files planted.
void expectPlantedFilesRefused(const std::string& base, const std::string& reasonFile, uid_t user, uid_t other,
                               const std::function<int(const std::function<int()>&)>& run) {
    for (const Planted& p : kPlanted) {
        if (p.needsAnotherUser && other == user) continue;
        SCOPED_TRACE(p.what);
        test_support::removeTree(base);
        makeFolder(base, 0755, 0);
        const std::string folder = base + "/records";
        makeFolder(folder, 0700, user);
        p.plant(folder, user, other);
        if (testing::Test::HasFatalFailure()) return;
        // Whoever planted the lock holds it.
        const int held = open((folder + "/lock").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (held >= 0) flock(held, LOCK_EX);
        for (const auto purpose : {RecordsFolder::Purpose::Read, RecordsFolder::Purpose::Change}) {
            SCOPED_TRACE(purpose == RecordsFolder::Purpose::Read ? "to read" : "to change");
            const int status = run([&] {
                const auto refusal = refusalOpening(purpose, folder);
                std::ofstream(reasonFile) << refusal.value_or("");
                return refusal ? 1 : 0;
            });
            std::ifstream in(reasonFile);
            const std::string reason((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (p.refusal == nullptr) {
                EXPECT_EQ(status, 0) << reason;
            } else {
                EXPECT_EQ(status, 1);
                EXPECT_NE(reason.find(p.refusal), std::string::npos) << reason;
                EXPECT_EQ(reason.find("locked"), std::string::npos) << reason;
            }
        }
        if (held >= 0) close(held);
    }
}

TEST(RecordsFolderTest, WhatIsPlantedInTheFolderIsRefusedAndNeverWaitedOn) {
    test_support::TemporaryEnvironment env;
    // Where each opening says why, for a child of another user too.
    const std::string reasons = env.base() + "/reasons";
    fs::create_directories(reasons);
    ASSERT_EQ(chmod(reasons.c_str(), 01777), 0);
    const auto here = [](const std::function<int()>& body) { return body(); };
    if (geteuid() != 0) {
        // Without root no file of another user's can be planted; the rest still can.
        expectPlantedFilesRefused(env.base() + "/planted", reasons + "/reason", geteuid(), geteuid(), here);
        return;
    }
    expectPlantedFilesRefused(env.base() + "/planted", reasons + "/root", 0, kNobody, here);
    // As nobody, in a folder of nobody's with root's files planted.
    ASSERT_EQ(chmod(env.base().c_str(), 0755), 0);
    expectPlantedFilesRefused(env.base() + "/planted", reasons + "/nobody", kNobody, 0, asNobody);
}

// A listing makes nothing: no folder, no lock, and no records file; a change makes the folder
// private and its lock private.
TEST(RecordsFolderTest, AListingWritesNothing) {
    test_support::TemporaryEnvironment env;
    const std::string folder = env.base() + "/records";
    std::string why;
    RecordsFolderChoice choice;
    choice.folder = folder;
    {
        const auto opened = RecordsFolder::open(RecordsFolder::Purpose::Read, choice, why);
        ASSERT_TRUE(opened) << why;
        EXPECT_TRUE(opened->records().empty());
    }
    EXPECT_FALSE(fs::exists(folder));
    makeFolder(folder, 0700, geteuid());
    {
        const auto opened = RecordsFolder::open(RecordsFolder::Purpose::Read, choice, why);
        ASSERT_TRUE(opened) << why;
    }
    EXPECT_TRUE(fs::is_empty(folder));
    fs::remove(folder);
    {
        const auto opened = RecordsFolder::open(RecordsFolder::Purpose::Change, choice, why);
        ASSERT_TRUE(opened) << why;
        opened->records()["/mnt/point"] = diskimage::Record{"/images/a.sqfs", {1, 2}};
        ASSERT_TRUE(opened->save(why)) << why;
    }
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((folder + "/lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const auto opened = RecordsFolder::open(RecordsFolder::Purpose::Read, choice, why);
    ASSERT_TRUE(opened) << why;
    ASSERT_EQ(opened->records().count("/mnt/point"), 1u);
    EXPECT_EQ(opened->records()["/mnt/point"].image, "/images/a.sqfs");
    EXPECT_EQ(opened->records()["/mnt/point"].identity, (diskimage::ImageIdentity{1, 2}));
}

// The records the tool before kept in the shared folder are read, by a listing as they are, and
// by the first change into the new folder, which removes the old one.
TEST(RecordsFolderTest, TheEarlierFoldersRecordsAreTakenOverOnce) {
    test_support::TemporaryEnvironment env;
    const std::string earlier = env.base() + "/bootstrapper-diskimage-" + std::to_string(geteuid());
    makeFolder(earlier, 0700, geteuid());
    makeFile(earlier + "/lock", 0600, geteuid());
    makeFile(earlier + "/images", 0600, geteuid(),
             diskimage::formatRecords({{"/mnt/old", diskimage::Record{"/images/old.sqfs", {3, 4}}}}));
    RecordsFolderChoice choice;
    choice.folder = env.base() + "/records";
    choice.earlier = earlier;
    std::string why;
    {
        const auto listing = RecordsFolder::open(RecordsFolder::Purpose::Read, choice, why);
        ASSERT_TRUE(listing) << why;
        EXPECT_EQ(listing->records().count("/mnt/old"), 1u);
    }
    EXPECT_TRUE(fs::exists(earlier + "/images"));
    EXPECT_FALSE(fs::exists(choice.folder));
    {
        const auto change = RecordsFolder::open(RecordsFolder::Purpose::Change, choice, why);
        ASSERT_TRUE(change) << why;
        change->records()["/mnt/new"] = diskimage::Record{"/images/new.sqfs", {5, 6}};
        ASSERT_TRUE(change->save(why)) << why;
    }
    EXPECT_FALSE(fs::exists(earlier));
    choice.earlier.clear();
    const auto now = RecordsFolder::open(RecordsFolder::Purpose::Read, choice, why);
    ASSERT_TRUE(now) << why;
    EXPECT_EQ(now->records().size(), 2u);
    EXPECT_EQ(now->records()["/mnt/old"].image, "/images/old.sqfs");
}

}  // namespace
