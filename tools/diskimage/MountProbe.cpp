// Mount points asked from child processes, so that a look that waits on a hung server is given
// up by killing the child, never by waiting on it.
#include "tools/diskimage/MountProbe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/FileDescriptor.h"

namespace diskimage {
namespace {

constexpr char kAnswers = 'a';
constexpr std::chrono::seconds kReapWait{1};
constexpr std::chrono::milliseconds kReapPoll{5};
constexpr char kNotConnected = 'n';

struct Question {
    pid_t pid = -1;
    platform::FileDescriptor answer;  // the read end of the child's pipe
    bool answered = false;
    MountAnswer result = MountAnswer::NoAnswer;
};

// In the child: everything but its answer's pipe is let go first, so that a child stuck on the
// mount holds neither the records lock nor the streams of whoever waits for this tool.
[[noreturn]] void ask(const std::string& point, int answer) {
    constexpr int kAnswer = STDERR_FILENO + 1;
    if (answer != kAnswer && dup2(answer, kAnswer) < 0) _exit(1);
    closefrom(kAnswer + 1);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null, stream);
    }
    struct stat st {};
    const char reply = stat(point.c_str(), &st) != 0 && errno == ENOTCONN ? kNotConnected : kAnswers;
    [[maybe_unused]] const ssize_t written = write(kAnswer, &reply, 1);
    _exit(0);
}

}  // namespace

std::vector<MountAnswer> askMountPoints(const std::vector<std::string>& points) {
    const auto deadline = std::chrono::steady_clock::now() + kMountAnswerWait;
    std::vector<Question> questions(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) continue;  // unasked: taken for one that does not answer
        platform::FileDescriptor readEnd(fds[0]);
        platform::FileDescriptor writeEnd(fds[1]);
        const pid_t pid = fork();
        if (pid == 0) ask(points[i], writeEnd.get());
        if (pid < 0) continue;
        questions[i].pid = pid;
        questions[i].answer = std::move(readEnd);
    }
    for (;;) {
        std::vector<pollfd> waiting;
        std::vector<size_t> which;
        for (size_t i = 0; i < questions.size(); ++i) {
            if (questions[i].pid < 0 || questions[i].answered) continue;
            waiting.push_back({questions[i].answer.get(), POLLIN, 0});
            which.push_back(i);
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (waiting.empty() || left.count() <= 0) break;
        const int ready = poll(waiting.data(), waiting.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) break;
        for (size_t k = 0; ready > 0 && k < waiting.size(); ++k) {
            if (waiting[k].revents == 0) continue;
            Question& question = questions[which[k]];
            char reply = 0;
            question.answered = true;
            if (read(question.answer.get(), &reply, 1) == 1)
                question.result = reply == kNotConnected ? MountAnswer::NotConnected : MountAnswer::Answers;
        }
    }
    std::vector<MountAnswer> answers;
    for (Question& question : questions) {
        // A child still waiting on its mount is killed.
        if (question.pid > 0 && !question.answered) kill(question.pid, SIGKILL);
        answers.push_back(question.answered ? question.result : MountAnswer::NoAnswer);
    }
    // Each child is reaped, a killed one as soon as it is gone; one that even SIGKILL does not
    // end soon (its question read by a server that never answers) is left to end when that
    // server answers or goes.
    const auto reapDeadline = std::chrono::steady_clock::now() + kReapWait;
    for (Question& question : questions) {
        if (question.pid <= 0) continue;
        for (;;) {
            int status = 0;
            const pid_t reaped = waitpid(question.pid, &status, WNOHANG);
            if (reaped != 0 || std::chrono::steady_clock::now() >= reapDeadline) break;
            std::this_thread::sleep_for(kReapPoll);
        }
    }
    return answers;
}

}  // namespace diskimage
