// User-space mounts of a test: squashfuse processes found by their command lines in /proc.
#include "tests/support/UserSpaceMounts.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

#include "platform/MountTable.h"
#include "tests/support/ChildProcesses.h"

namespace test_support {
namespace {

// A process's arguments; none for a zombie, whose command line is empty, or one that just ended.
std::vector<std::string> argumentsOf(pid_t pid) {
    std::string text;
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                text.clear();
                break;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
    }
    std::vector<std::string> arguments;
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        arguments.push_back(text.substr(at, end - at));
    }
    return arguments;
}

bool under(const std::string& path, const std::string& folder) {
    return path == folder ||
           (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

bool isSquashfuse(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return false;
    const std::string& program = arguments.front();
    return program.substr(program.find_last_of('/') + 1) == "squashfuse";
}

// The squashfuse processes one of whose arguments passes the test.
template <typename Test>
std::vector<pid_t> squashfuseProcesses(Test test) {
    std::vector<pid_t> found;
    for (const pid_t pid : processIds()) {
        const auto arguments = argumentsOf(pid);
        if (isSquashfuse(arguments) && std::any_of(arguments.begin() + 1, arguments.end(), test)) found.push_back(pid);
    }
    return found;
}

// The user and group a process runs as (the owner of its /proc folder); nothing once it is gone.
std::optional<std::pair<uid_t, gid_t>> userOf(pid_t pid) {
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0) return std::nullopt;
    return std::make_pair(st.st_uid, st.st_gid);
}

// Whether the mount point answers ENOTCONN to the mount's own user and group. The kernel answers
// anyone else EACCES for a user-space mount, dead or alive, root included; so another user's is
// asked from a child that becomes that user, through its folder opened here, which that user
// need not be able to reach by path.
bool answersNotConnected(const std::string& mountPoint, uid_t user, gid_t group) {
    struct stat st {};
    if (user == ::geteuid() && group == ::getegid()) return ::stat(mountPoint.c_str(), &st) != 0 && errno == ENOTCONN;
    const size_t slash = mountPoint.find_last_of('/');
    const std::string folderPath = slash == std::string::npos ? "." : slash == 0 ? "/" : mountPoint.substr(0, slash);
    const std::string name = mountPoint.substr(slash + 1);
    const int folder = ::open(folderPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return false;
    const int status = runInChild([&] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(group, group, group) != 0 || ::setresuid(user, user, user) != 0)
            return 2;
        return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOTCONN ? 0 : 1;
    });
    ::close(folder);
    return status == 0;
}

}  // namespace

std::string missingUserSpaceMounts() {
    if (::access("/usr/bin/squashfuse", X_OK) != 0) return "squashfuse is not installed";
    if (::access("/dev/fuse", F_OK) != 0) return "this machine has no /dev/fuse";
    return "";
}

std::vector<pid_t> squashfuseProcessesUnder(const std::string& folder) {
    return squashfuseProcesses([&](const std::string& argument) { return under(argument, folder); });
}

bool waitForNoSquashfuseUnder(const std::string& folder, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!squashfuseProcessesUnder(folder).empty()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool killSquashfuseAt(const std::string& mountPoint) {
    const auto servers = squashfuseProcesses([&](const std::string& argument) { return argument == mountPoint; });
    if (servers.empty()) return false;
    // The server runs as the mount's user (user_id= and group_id= of its mount).
    const auto user = userOf(servers.front());
    if (!user) return false;
    for (const pid_t pid : servers) ::kill(pid, SIGKILL);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!answersNotConnected(mountPoint, user->first, user->second)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<pid_t> stopSquashfuseAt(const std::string& mountPoint) {
    auto servers = squashfuseProcesses([&](const std::string& argument) { return argument == mountPoint; });
    for (const pid_t pid : servers) ::kill(pid, SIGSTOP);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (const pid_t pid : servers) {
        while (processState(pid) != 'T' && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return servers;
}

void StoppedServers::resume() {
    for (const pid_t pid : pids) ::kill(pid, SIGCONT);
    pids.clear();
}

bool mountAsAnotherUsersUserSpaceMount(const std::string& point, uid_t user, const std::string& source,
                                       const std::string& type) {
    const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse < 0) return false;
    const std::string options = "fd=" + std::to_string(fuse) + ",rootmode=40000,user_id=" + std::to_string(user) +
                                ",group_id=" + std::to_string(user);
    const bool mounted =
        ::mount(source.c_str(), point.c_str(), type.c_str(), MS_RDONLY | MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    // Its server gone before it ever answered: the mount stays, as another user's.
    ::close(fuse);
    return mounted;
}

void detachEverythingUnder(const std::string& folder) {
    std::vector<std::string> points;
    for (const platform::MountEntry& entry : platform::currentMounts())
        if (under(entry.mountPoint, folder)) points.push_back(entry.mountPoint);
    // Mount order: the last is on top, and below it what it covers.
    for (auto it = points.rbegin(); it != points.rend(); ++it) {
        if (::umount2(it->c_str(), MNT_DETACH) == 0) continue;
        for (const char* helper : {"/usr/bin/fusermount3", "/usr/bin/fusermount", "/bin/fusermount"}) {
            if (::access(helper, X_OK) == 0) {
                runProgram({helper, "-u", "-z", *it});
                break;
            }
        }
    }
    for (const pid_t pid : squashfuseProcessesUnder(folder)) {
        ::kill(pid, SIGKILL);
        ::kill(pid, SIGCONT);
    }
    waitForNoSquashfuseUnder(folder);
}

}  // namespace test_support
