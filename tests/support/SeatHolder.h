// Local users of a test's own, one of them at the seat: password entries only forked children see.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace test_support {

struct LocalUser {
    std::string name;
    uid_t uid = 0;  // also its group
    std::string home;
};

// A copy of /etc/passwd with the users added, readable by all.
void writePasswordFile(const std::string& path, const std::vector<LocalUser>& users);

// For a forked child: a mount namespace of its own where passwd stands for /etc/passwd, so that
// the users it names are known to the child and to every program it starts. The host's file is
// never changed, and the namespace (with whatever the child mounts in it) goes with the child's
// last process. 0, else 20 (no namespace), 21 (mounts not private) or 22 (no bind).
int seePasswordFile(const std::string& passwd);

// The login manager's state in folder (for platform::testing::setSessionStateFolder): the user's
// session c2 active on seat0.
void writeSeatState(const std::string& folder, const LocalUser& user);

// A folder of root's alone (0700), made at path.
bool makeRootOnlyFolder(const std::string& path);

// A user of the test's own holding the seat, with a home of theirs (0700) in base, for runs as
// root that act for them. base is opened to others (0711) so that the user reaches the home.
class SeatHolder {
public:
    static constexpr uid_t kUid = 60001;
    // Another user of the test's own, with no home, for files of a third owner.
    static constexpr uid_t kOtherUid = 60002;
    // How long a child may run, by default, before SIGALRM ends it: a run that hangs fails, it is
    // not waited for.
    static constexpr unsigned kChildTimeLimitSeconds = 60;

    explicit SeatHolder(const std::string& base);

    const LocalUser& user() const { return user_; }
    const std::string& home() const { return user_.home; }
    const std::string& seatState() const { return seatState_; }

    // Runs body in a forked child, as root acting for the seat holder: the password file seen,
    // the seat state in place, SIGALRM after timeLimitSeconds. The body's result, or the child's
    // exit status (20 to 22 from seePasswordFile, 3 for an exception, 128 + a signal).
    int runAsRootInChild(const std::function<int()>& body, unsigned timeLimitSeconds = kChildTimeLimitSeconds) const;
    // The same as the seat holder itself (all of its ids, HOME its home), for good: a run of the
    // user's own. 23 when the switch fails. The child starts no program.
    int runAsTheUserInChild(const std::function<int()>& body) const;

    // Gives path (a link itself, not what it names) to the seat holder.
    static bool give(const std::string& path);
    // A symbolic link of the seat holder's at path.
    static bool link(const std::string& target, const std::string& path);
    // The folders of relative below the home, each made when missing and given to the seat holder.
    bool makeFolders(const std::string& relative) const;
    // Everything below folder (never through a link) that is not the seat holder's.
    static std::vector<std::string> notTheHolders(const std::string& folder);

private:
    LocalUser user_;
    std::string passwd_;
    std::string seatState_;
};

}  // namespace test_support
