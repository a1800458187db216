// Forked test children and their exit statuses.
#include "tests/support/ChildProcesses.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>

// The process's current environment, handed to posix_spawnp so that the spawned program sees the
// same variables as this test.
extern char** environ;

namespace test_support {
namespace {

// The fields of /proc/<pid>/stat after the command, which is in parentheses and may hold any
// character; "" when the process is gone.
std::string fieldsAfterCommand(pid_t pid) {
    // A non-positive id names no single process here, so it is treated like a process that is
    // gone.
    if (pid <= 0) return "";
    char text[512];
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return "";
    const std::string stat(text, static_cast<size_t>(n));
    // The command may itself hold ") ", so the last one ends it: for "42 (a) b) S 1 42 ..." this
    // gives "S 1 42 ...".
    const size_t end = stat.rfind(") ");
    return end == std::string::npos ? "" : stat.substr(end + 2);
}

bool reap(pid_t pid, int& status) {
    pid_t reaped;
    // A wait cut short by a signal is retried; any other error, or a different child reaped, gives
    // false.
    while ((reaped = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return reaped == pid;
}

}  // namespace

int waitForExitStatus(pid_t pid) {
    int status = 0;
    if (!reap(pid, status)) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) gives 137; any other status, such as a stop, gives -1.
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

int runProgram(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return -1;
    std::vector<char*> argv;
    // posix_spawnp takes non-const char pointers; the strings in arguments outlive the call, and
    // the list ends with the nullptr that exec needs.
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    // Unlike waitForExitStatus, a program killed by a signal also gives -1 here.
    if (!reap(pid, status) || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int runInChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    // _exit skips the parent's atexit handlers and stdio buffers copied into the child; only the
    // low 8 bits of the body's result reach the parent, so 256 reads as 0.
    if (pid == 0) ::_exit(body());
    return waitForExitStatus(pid);
}

bool processRuns(pid_t pid) {
    const char state = processState(pid);
    // 0 means /proc has no stat for it; 'Z' is a zombie, which has ended but is not yet reaped.
    return state != 0 && state != 'Z';
}

char processState(pid_t pid) {
    const std::string fields = fieldsAfterCommand(pid);
    return fields.empty() ? 0 : fields[0];
}

std::vector<pid_t> processIds() {
    std::vector<pid_t> found;
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) return found;
    while (const dirent* entry = ::readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Only names made wholly of digits are processes; "self" parses to 0 and is skipped.
        if (pid > 0 && *end == '\0') found.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(processes);
    return found;
}

std::vector<pid_t> runningProcessesOfGroup(pid_t group) {
    std::vector<pid_t> found;
    for (const pid_t pid : processIds()) {
        // "state ppid pgrp ..."
        std::istringstream fields(fieldsAfterCommand(pid));
        char state = 'Z';
        long parent = 0;
        long processGroup = 0;
        // A process that ended between the listing and the read gives no fields, so the extraction
        // fails and it is left out.
        if (fields >> state >> parent >> processGroup && state != 'Z' && processGroup == group) found.push_back(pid);
    }
    return found;
}

ChildGroup::ChildGroup(int count, const std::function<int(int index)>& body) {
    // Without the pipe no child is forked at all and forked() is false.
    if (::pipe2(startPipe_, O_CLOEXEC) != 0) {
        forked_ = false;
        return;
    }
    for (int index = 0; index < count; ++index) {
        const pid_t pid = ::fork();
        // Children forked before the failure stay in children_, so the destructor still kills and
        // reaps them.
        if (pid < 0) {
            forked_ = false;
            return;
        }
        if (pid == 0) {
            ::close(startPipe_[1]);
            char go;
            // End of file once the parent closes its end; a byte would mean a stray writer.
            if (::read(startPipe_[0], &go, 1) != 0) ::_exit(125);
            ::_exit(body(index));
        }
        children_.push_back(pid);
    }
}

void ChildGroup::start() {
    // Once every write end is closed, each child's read returns 0 and it runs its body; ends set
    // to -1 make a second call do nothing.
    for (int& end : startPipe_) {
        if (end >= 0) ::close(end);
        end = -1;
    }
}

std::vector<int> ChildGroup::wait() {
    // Starting first is needed, or waiting would block for good on children still held at the
    // pipe.
    start();
    std::vector<int> statuses;
    for (const pid_t pid : children_) statuses.push_back(waitForExitStatus(pid));
    // Cleared so that the destructor neither kills nor waits for these again.
    children_.clear();
    return statuses;
}

ChildGroup::~ChildGroup() {
    // Releases any child still blocked, then kills and reaps those not waited for, so that no
    // zombie is left.
    start();
    for (const pid_t pid : children_) {
        ::kill(pid, SIGKILL);
        waitForExitStatus(pid);
    }
}

}  // namespace test_support
