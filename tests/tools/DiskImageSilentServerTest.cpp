// A user-space mount at the tool's mount point whose server reads every request and never
// answers it: whoever looks into it waits in the kernel, beyond any kill, for as long as that
// server lives. No verb of the tool may leave such a process behind or signal the server.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ProcessLauncher.h"
#include "tests/support/ChildProcesses.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/UserSpaceMounts.h"
#include "tests/tools/DiskImageToolFixture.h"

namespace diskimage_tests {
namespace {

namespace fs = std::filesystem;

const std::string kSilentServer = SILENT_FUSE_SERVER;
constexpr const char* kFusermount = "/usr/bin/fusermount3";
constexpr std::chrono::milliseconds kPoll{10};
// How long the server may take to mount and answer INIT, and a process of the tool's group to
// go once its run ended (a child it killed goes at once).
constexpr std::chrono::seconds kSettleWait{10};

// Waits until done() holds or wait passes; whether it held.
template <typename Done>
bool waitUntil(Done done, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

std::string contentOf(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void give(const std::string& path, uid_t user, mode_t mode) {
    ASSERT_EQ(chown(path.c_str(), user, user), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// program as user: directly for this process's own, else through setpriv.
std::pair<std::string, std::vector<std::string>> runAs(uid_t user, const std::string& program,
                                                       const std::vector<std::string>& arguments) {
    if (user == geteuid()) return {program, arguments};
    const std::string id = std::to_string(user);
    std::vector<std::string> all = {"--reuid=" + id, "--regid=" + id, "--clear-groups", program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return {"/usr/bin/setpriv", all};
}

// One run of the tool as user, leading a process group of its own (setpriv executes the tool in
// its own process), so that whatever of that group runs after it ended is what it left behind.
struct GroupRun {
    bool ended = false;  // on its own, within kVerbLimit
    int status = -1;
    pid_t group = -1;
};

GroupRun runToolAs(uid_t user, const std::string& tool, const std::vector<std::string>& arguments, bool discardOutput) {
    GroupRun run;
    const auto [program, all] = runAs(user, tool, arguments);
    platform::ProcessOptions options;
    options.ownProcessGroup = true;
    options.discardOutput = discardOutput;
    pid_t pid = -1;
    if (!platform::startProcess(program, all, pid, options)) return run;
    run.group = pid;
    int status = 0;
    run.ended = waitUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kVerbLimit);
    if (!run.ended) {
        kill(-pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// The server, run as user with its report beside the mount point; stopped and reaped when it goes.
class SilentServer {
public:
    SilentServer(const std::string& program, const std::string& point, const std::string& report, uid_t user)
        : point_(point), report_(report) {
        std::ofstream{report};
        if (chown(report.c_str(), user, user) != 0) return;
        const auto [path, all] = runAs(user, program, {point, report});
        if (!platform::startProcess(path, all, pid_)) pid_ = -1;
    }
    ~SilentServer() { stop(); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    // Whether it mounted and answered INIT.
    bool ready() {
        return pid_ > 0 &&
               waitUntil([&] { return report().find("ready\n") != std::string::npos || ended(); }, kSettleWait) &&
               report().find("ready\n") != std::string::npos;
    }
    std::string report() const { return contentOf(report_); }

    // Whether no one signalled it: it caught no signal, and it runs or ended on its own (once its
    // file system went), neither stopped nor killed.
    bool untouched() {
        if (report().find("signal") != std::string::npos) return false;
        if (ended()) return WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
        int status = 0;
        return waitpid(pid_, &status, WNOHANG | WUNTRACED) == 0;
    }

    // Once its mount is gone it ends on its own; otherwise, or when it does not, it is killed.
    void stop() {
        if (pid_ <= 0 || waitUntil([&] { return ended(); }, mountedAt(point_) ? kPoll : kSettleWait)) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        pid_ = -1;
    }

private:
    bool ended() {
        if (pid_ > 0 && !ended_ && waitpid(pid_, &status_, WNOHANG) == pid_) ended_ = true;
        return ended_;
    }

    std::string point_;
    std::string report_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

std::string listed(const std::vector<pid_t>& pids) {
    std::string text;
    for (const pid_t pid : pids) text += (text.empty() ? "" : " ") + std::to_string(pid);
    return text;
}

// Every verb that may look at the mount point (an attach and a detach there, a listing) ends on
// its own, does what it would with any stale mount of this user that no record names (the attach
// and the detach take it away, the listing leaves it), leaves no process of its own running,
// and sends the server no signal: as root, and as another user where /dev/fuse is open to it.
TEST_F(DiskImageToolTest, ASilentServerAtTheMountPointHoldsNoVerbAndKeepsNoProcessOfTheTool) {
    if (!fs::exists("/usr/bin/mksquashfs")) GTEST_SKIP() << "mksquashfs is not installed";
    if (const std::string missing = test_support::missingUserSpaceMounts(); !missing.empty()) GTEST_SKIP() << missing;
    if (access(kFusermount, X_OK) != 0) GTEST_SKIP() << "fusermount3 is not installed";
    const std::string base = env_.base();
    const test_support::UserSpaceMountCleanup cleanup{base};
    const std::string image = makeImage(base);
    ASSERT_FALSE(image.empty());
    // What the other user executes lies in a folder of the test's own that it can reach.
    ASSERT_EQ(chmod(base.c_str(), 0755), 0);
    const std::string bin = base + "/bin";
    fs::create_directories(bin);
    const std::string tool = bin + "/diskimage";
    const std::string server = bin + "/silent-fuse-server";
    fs::copy_file(kTool, tool);
    fs::copy_file(kSilentServer, server);
    for (const std::string& path : {bin, tool, server}) ASSERT_EQ(chmod(path.c_str(), 0755), 0) << path;

    std::vector<uid_t> users = {geteuid()};
    if (otherLocalUser() != geteuid()) users.push_back(otherLocalUser());
    for (const uid_t user : users) {
        if (user != geteuid()) {
            if (const std::string why = otherUserCannotMount(); !why.empty()) {
                std::cout << "as user " << user << ": skipped, " << why << "\n";
                continue;
            }
        }
        const std::string own = base + "/user " + std::to_string(user);
        const std::string state = own + "/state";
        const std::string points = own + "/points";
        const std::string point = points + "/mnt";
        for (const std::string& folder : {own, state, points}) fs::create_directories(folder);
        give(own, user, 0755);
        give(state, user, 0700);
        give(points, user, 0755);
        test_support::ScopedEnvironment environment;
        environment.set("BOOTSTRAP_DISK_IMAGE_STATE", state);
        environment.set("BOOTSTRAP_DISK_IMAGE_MOUNT", "fuse");

        const struct {
            const char* verb;
            std::vector<std::string> arguments;
        } verbs[] = {
            {"info", {"info", "-plist"}},
            {"detach", {"detach", point, "-quiet"}},
            {"attach", {"attach", image, "-quiet", "-mountpoint", point}},
        };
        for (const auto& v : verbs) {
            SCOPED_TRACE(std::string(v.verb) + " as user " + std::to_string(user));
            fs::create_directories(point);
            give(point, user, 0755);
            SilentServer silent(server, point, own + "/report of " + v.verb, user);
            ASSERT_TRUE(silent.ready()) << silent.report();
            ASSERT_TRUE(userSpaceMountAt(point));

            // What it says goes to the test's own streams, but for the listing itself.
            const bool listing = std::string(v.verb) == "info";
            const GroupRun run = runToolAs(user, tool, v.arguments, listing);
            EXPECT_TRUE(run.ended) << "the tool did not end within " << kVerbLimit.count() << " s";
            EXPECT_EQ(run.status, 0);
            std::vector<pid_t> left;
            waitUntil([&] { return (left = test_support::runningProcessesOfGroup(run.group)).empty(); }, kSettleWait);
            EXPECT_TRUE(left.empty()) << "processes of the tool outlived its run: " << listed(left);
            if (listing) {
                EXPECT_TRUE(userSpaceMountAt(point)) << "a listing took the mount away";
            } else if (std::string(v.verb) == "detach") {
                EXPECT_FALSE(mountedAt(point));
            } else {
                const std::string hello = user == geteuid() ? helloAt(point) : helloAtAsOtherUser(point);
                EXPECT_EQ(hello, "hello from the image");
            }
            EXPECT_TRUE(silent.untouched()) << silent.report();

            // Whatever the run left goes: the mounts (and so the server), and with the server
            // whoever still waited on it.
            test_support::detachEverythingUnder(base);
            silent.stop();
            EXPECT_TRUE(
                waitUntil([&] { return test_support::runningProcessesOfGroup(run.group).empty(); }, kSettleWait));
        }
    }
}

}  // namespace
}  // namespace diskimage_tests
