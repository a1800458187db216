// Local users of a test's own: a password file bound over /etc/passwd in a child's mount namespace.
#include "tests/support/SeatHolder.h"

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/TestSeams.h"
#include "tests/support/ChildProcesses.h"

namespace test_support {

// Each user becomes the line name:x:uid:uid::home:/bin/sh, so the group id equals the uid; for
// kUid 60001 at base /b that is "bootstrap-seat:x:60001:60001::/b/seat-holders-home:/bin/sh".
void writePasswordFile(const std::string& path, const std::vector<LocalUser>& users) {
    std::filesystem::copy_file("/etc/passwd", path, std::filesystem::copy_options::overwrite_existing);
    std::ofstream out(path, std::ios::app);
    for (const LocalUser& user : users)
        out << user.name << ":x:" << user.uid << ":" << user.uid << "::" << user.home << ":/bin/sh\n";
    out.close();
    ::chmod(path.c_str(), 0644);
}

int seePasswordFile(const std::string& passwd) {
    if (::unshare(CLONE_NEWNS) != 0) return 20;
    // Mounts must be made private before the bind, or the bind could spread through shared
    // propagation back into the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 21;
    if (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) return 22;
    return 0;
}

void writeSeatState(const std::string& folder, const LocalUser& user) {
    std::filesystem::create_directories(folder + "/seats");
    std::filesystem::create_directories(folder + "/sessions");
    // For uid 60001 seat0 reads ACTIVE_UID=60001 and session c2 names that uid and user as active.
    std::ofstream(folder + "/seats/seat0") << "IS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=" << user.uid << "\n";
    std::ofstream(folder + "/sessions/c2") << "UID=" << user.uid << "\nUSER=" << user.name << "\nACTIVE=1\n";
}

bool makeRootOnlyFolder(const std::string& path) {
    // mkdir fails on an existing folder, and the chmod sets the mode exactly 0700 whatever the
    // umask took away.
    return ::mkdir(path.c_str(), 0700) == 0 && ::chmod(path.c_str(), 0700) == 0;
}

// The uid also serves as the group, and lchown changes a link itself, not its target.
bool SeatHolder::give(const std::string& path) { return ::lchown(path.c_str(), kUid, kUid) == 0; }

bool SeatHolder::link(const std::string& target, const std::string& path) {
    // When the give fails, the link stays in place and false is returned.
    return ::symlink(target.c_str(), path.c_str()) == 0 && give(path);
}

bool SeatHolder::makeFolders(const std::string& relative) const {
    std::string current = user_.home;
    // For "a/b" this makes home/a, then home/a/b; existing folders are accepted and given again.
    for (const std::filesystem::path& part : std::filesystem::path(relative)) {
        current += "/" + part.string();
        if ((::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) || !give(current)) return false;
    }
    return true;
}

std::vector<std::string> SeatHolder::notTheHolders(const std::string& folder) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        struct stat st {};
        // lstat judges a link by its own owner; an entry that vanishes or cannot be read counts as
        // not the holder's.
        if (::lstat(entry.path().c_str(), &st) != 0 || st.st_uid != kUid) found.push_back(entry.path().string());
    }
    return found;
}

SeatHolder::SeatHolder(const std::string& base)
    : user_{"bootstrap-seat", kUid, base + "/seat-holders-home"},
      passwd_(base + "/seat-passwd"),
      seatState_(base + "/seat-state") {
    // Created as root, so it is handed over before the mode is narrowed.
    std::filesystem::create_directories(user_.home);
    ::chown(user_.home.c_str(), kUid, kUid);
    ::chmod(user_.home.c_str(), 0700);
    ::chmod(base.c_str(), 0711);
    writePasswordFile(passwd_, {user_, LocalUser{"bootstrap-other", kOtherUid, "/nonexistent"}});
    writeSeatState(seatState_, user_);
}

int SeatHolder::runAsRootInChild(const std::function<int()>& body, unsigned timeLimitSeconds) const {
    return runInChild([&] {
        try {
            ::alarm(timeLimitSeconds);
            // The namespace comes before the body, so the body and any program it starts see the
            // added users.
            if (const int failed = seePasswordFile(passwd_); failed != 0) return failed;
            platform::testing::setSessionStateFolder(seatState_);
            return body();
        } catch (...) {
            // Catching everything keeps an exception from escaping the child.
            return 3;
        }
    });
}

int SeatHolder::runAsTheUserInChild(const std::function<int()>& body) const {
    return runAsRootInChild([&] {
        // Groups and gid are dropped before the uid, since once the uid is no longer root the gid
        // can no longer be changed.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kUid, kUid, kUid) != 0 || ::setresuid(kUid, kUid, kUid) != 0)
            return 23;
        ::setenv("HOME", user_.home.c_str(), 1);
        return body();
    });
}

}  // namespace test_support
