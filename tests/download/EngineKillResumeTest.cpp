// A download killed with SIGKILL at seeded moments resumes from its meta file each time: it fetches
// no more than the meta file says is missing (plus a segment a thread), and ends byte-identical.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "download/DownloadJob.h"
#include "foundation/locks/SystemVSemaphoreSet.h"
#include "foundation/logging/BinaryLock.h"
#include "tests/download/EngineFaultSupport.h"
#include "tests/download/EngineTestSupport.h"

// Passed to posix_spawn, so each child starts with this process's environment as it stands at that
// moment.
extern char** environ;

namespace {

using namespace engine_test;
using namespace std::chrono_literals;

// Segments of two hand-over pieces each, so that kills also land between a segment's records.
constexpr uint32_t kSegment = 2 * kHandOverBytes;
constexpr uint32_t kThreads = 4;
// Forty full segments plus 777 bytes, so there are 41 segments and the last is short: with no
// usable records, missingBytes counts the whole kFileSize, 777 of it for segment 40.
constexpr uint64_t kFileSize = 40ull * kSegment + 777;
constexpr uint64_t kConnectionBytesPerSecond = 1024 * 1024;
constexpr int kKills = 20;

uint32_t killSeed() {
    const char* fixed = std::getenv("ENGINE_KILL_SEED");
    return fixed != nullptr ? static_cast<uint32_t>(std::strtoul(fixed, nullptr, 10))
                            : static_cast<uint32_t>(std::random_device{}());
}

class EngineKillResumeTest : public testing::Test {
protected:
    // A killed child never finalizes the engine log's lock set, and a later run need not write a
    // line that would: remove it here.
    void TearDown() override {
        // The set is keyed by the log file's path and the lock's project id. Those must match what
        // the engine uses, or this call removes nothing.
        foundation::SystemVSemaphoreSet::removeKey(
            environment.home() + "/Library/Logs/MorvaneStudio/MVD/ZarvoDownload/DOZ.log",
            zezu::BinaryLock::kLogFileProjectId);
    }

    // The child's arguments are the URL, the target folder, the thread count and the segment size,
    // in that order. argv points into the strings of arguments, which outlive the posix_spawn
    // call. On a failed spawn pid stays -1, and callers assert on that.
    pid_t startChild(const std::string& path = "/big.bin", uint32_t threads = kThreads, uint32_t segment = kSegment,
                     bool holdStartOvers = false) {
        std::vector<std::string> arguments = {ENGINE_DOWNLOAD_CHILD, server.url(path), target, std::to_string(threads),
                                              std::to_string(segment)};
        if (holdStartOvers) arguments.emplace_back("hold-start-overs");
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        // posix_spawn reports failure through its return value, not errno, so comparing it with 0
        // checks success.
        EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        return pid;
    }

    // The child's wait status, or -1 (and the child killed) when it does not end in time.
    static int waitForExit(pid_t child, std::chrono::seconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child is still running, so this loop polls
        // every 20 ms.
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                ::kill(child, SIGKILL);
                // The killed child is still reaped, so no zombie is left behind.
                waitpid(child, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        return status;
    }

    // The server's count once the handlers of a killed client have noticed it is gone.
    int64_t settledBytesSent() {
        // bytes_sent is a running total for /big.bin across every run. It polls every 50 ms until
        // two readings match, or gives up after 60 tries (about 3 s) and returns the last reading.
        int64_t last = serverInfo(server, "/big.bin", "bytes_sent");
        for (int i = 0; i < 60; ++i) {
            std::this_thread::sleep_for(50ms);
            const int64_t now = serverInfo(server, "/big.bin", "bytes_sent");
            if (now == last) return now;
            last = now;
        }
        return last;
    }

    test_support::TemporaryEnvironment environment;
    test_support::HttpTestServer server;
    std::string target = environment.base() + "/out";
};

TEST_F(EngineKillResumeTest, KilledDownloadResumesWithinWhatItsMetaFileMisses) {
    const uint32_t seed = killSeed();
    std::cout << "kill seed " << seed << " (ENGINE_KILL_SEED repeats it)" << std::endl;
    std::mt19937 random(seed);
    const std::string content = environment.base() + "/content.bin";
    const Bytes bytes = randomBytes(kFileSize, seed);
    writeFile(content, bytes);
    server.setScenario(R"({"path":"/big.bin","body_file":")" + content + R"(","etag":"\"k1\"","throttle":)" +
                       std::to_string(kConnectionBytesPerSecond) + "}");
    const std::string partial = target + "/big.bin.zamdownload";
    // Each of the four threads may fetch again up to one segment it had received but not yet
    // recorded. That gives 4 × kSegment bytes on top of what the meta file counts as missing.
    const uint64_t slack = uint64_t{kThreads} * kSegment;

    // The server's total after the previous run, so after − before is what one run fetched.
    int64_t before = 0;
    for (int kill = 0; kill < kKills; ++kill) {
        // Measured before the child starts, from the meta file the previous kill left behind. The
        // first run finds none and counts all of kFileSize.
        const uint64_t missing = missingBytes(partial, kFileSize, kSegment);
        // random() % 660 lies in 0..659, so each kill lands between 40 and 699 ms after the spawn.
        const auto delay = std::chrono::milliseconds(40 + random() % 660);
        SCOPED_TRACE("run " + std::to_string(kill) + ", killed after " + std::to_string(delay.count()) + " ms, " +
                     std::to_string(missing) + " bytes missing before it");
        const pid_t child = startChild();
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(delay);
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child that finished on its own was not killed, and this assertion fails with its exit
        // code.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the download ended on its own, exit " << WEXITSTATUS(status);
        const int64_t after = settledBytesSent();
        EXPECT_LE(static_cast<uint64_t>(after - before), missing + slack)
            << "the run fetched more than its meta file said was missing";
        // A resume keeps every recorded byte, so a record that runs past what the partial file
        // matches would end in a corrupt file.
        EXPECT_EQ(segmentRecordingUnwrittenBytes(partial, bytes, kSegment), -1)
            << "a record claims bytes the partial file does not hold";
        before = after;
    }

    const uint64_t missing = missingBytes(partial, kFileSize, kSegment);
    // If no kill ever left usable records, nothing here exercised a resume.
    EXPECT_LT(missing, kFileSize) << "twenty runs left nothing to resume from";
    const pid_t child = startChild();
    ASSERT_GT(child, 0);
    const int status = waitForExit(child, 60s);
    ASSERT_NE(status, -1) << "the resumed download did not end";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_LE(static_cast<uint64_t>(settledBytesSent() - before), missing + slack)
        << "the last run fetched more than its meta file said was missing";
    EXPECT_EQ(test_support::sha256OfFile(target + "/big.bin"), test_support::sha256OfFile(content));
    // A completed download removes both the partial file and its .zamd meta file.
    EXPECT_FALSE(exists(partial));
    EXPECT_FALSE(exists(partial + ".zamd"));
}

// Killed after bytes of the strong tag landed over a range its meta file recorded under the weak
// one, while the controller is still to start the file over: the next run, told the weak tag by its
// HEAD, resumes nothing and ends with the server's bytes.
TEST_F(EngineKillResumeTest, KilledBeforeAStartOverResumesNothingOfTheOldTag) {
    // Three full 2 MiB segments plus 5 bytes, so four segments in all.
    constexpr uint32_t kLargeSegment = 2 * 1024 * 1024;
    constexpr uint64_t kSize = 3ull * kLargeSegment + 5;
    const std::string content = environment.base() + "/content.bin";
    const std::string other = environment.base() + "/other.bin";
    const Bytes bytes = randomBytes(kSize, 71);
    const Bytes otherBytes = randomBytes(kSize, 72);
    writeFile(content, bytes);
    writeFile(other, otherBytes);
    // Segment 1 starts at kLargeSegment. Its offset, as text, is the range_start that both faults
    // below match.
    const std::string segmentOne = std::to_string(kLargeSegment);
    // HEAD (0), range probe (1), segment 0 (2), segment 1 (3), held once a hand-over piece of it is
    // in and cut after it; its second request (4) is answered under "x" with other bytes.
    server.setScenario(R"({"path":"/w.bin","body_file":")" + content + R"(","etag":"W/\"x\"","changes":[)" +
                       R"({"after_requests":4,"etag":"\"x\"","body_file":")" + other + R"("}],"faults":[)" +
                       R"({"kind":"gate","range_start":)" + segmentOne + R"(,"after_bytes":)" +
                       std::to_string(kHandOverBytes) + R"(},{"kind":"drop","range_start":)" + segmentOne +
                       R"(,"after_bytes":)" + std::to_string(kHandOverBytes + 32 * 1024) + "}]}");
    const std::string partial = target + "/w.bin.zamdownload";
    // One thread with 2 MiB segments. The hold-start-overs argument is meant to let the kill land
    // while the start-over is still pending.
    const pid_t child = startChild("/w.bin", 1, kLargeSegment, true);
    ASSERT_GT(child, 0);
    // Returns once the gate holds segment 1's request after its first hand-over piece.
    ASSERT_TRUE(server.waitUntilHeld("/w.bin"));
    // Segment 0 is fully recorded, and segment 1 holds exactly one hand-over piece, both received
    // under the weak tag.
    auto recorded = [&] {
        const std::vector<uint32_t> records = metaRecords(partial, kSize, kLargeSegment);
        return records.size() >= 2 && records[0] == kLargeSegment && records[1] == kHandOverBytes;
    };
    // Segment 1 on disk now equals other.bin, the strong tag's bytes, at offsets kLargeSegment up
    // to 2 × kLargeSegment.
    auto segmentOneRewritten = [&] {
        constexpr auto kStart = static_cast<std::ptrdiff_t>(kLargeSegment);
        Bytes onDisk;
        return readFile(partial, onDisk) && onDisk.size() == kSize &&
               std::equal(otherBytes.begin() + kStart, otherBytes.begin() + 2 * kStart, onDisk.begin() + kStart);
    };
    // Polls every 5 ms for at most 30 s and returns whether done became true.
    auto waitUntil = [](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    };
    const bool weakPieceRecorded = waitUntil(recorded);
    // The gate opens only after the weak piece is recorded, so the strong bytes always land over a
    // recorded range.
    server.openGate("/w.bin");
    const bool rewritten = weakPieceRecorded && waitUntil(segmentOneRewritten);
    // The kill comes before the assertions, so a failed assertion does not leave the child
    // running.
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(weakPieceRecorded) << "the weak tag's piece of segment 1 was never recorded";
    ASSERT_TRUE(rewritten) << "segment 1 was never written under the strong tag";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the download ended on its own, exit " << WEXITSTATUS(status);
    EXPECT_TRUE(metaRecords(partial, kSize, kLargeSegment).empty()) << "the weak tag's meta file can still resume";

    // The server serves the weak tag and original content again. Clearing the log leaves only the
    // next run's requests in it.
    server.setScenario(R"({"path":"/w.bin","body_file":")" + content + R"(","etag":"W/\"x\""})");
    server.clearLog();
    const pid_t next = startChild("/w.bin", 1, kLargeSegment);
    ASSERT_GT(next, 0);
    const int nextStatus = waitForExit(next, 60s);
    ASSERT_NE(nextStatus, -1) << "the next download did not end";
    ASSERT_TRUE(WIFEXITED(nextStatus));
    EXPECT_EQ(WEXITSTATUS(nextStatus), 0);
    // A request for bytes=0-2097151 means segment 0 was fetched again, so the next run did not
    // resume.
    EXPECT_NE(server.requestLog().find("bytes=0-" + std::to_string(kLargeSegment - 1)), std::string::npos)
        << "the next run resumed";
    EXPECT_EQ(test_support::sha256OfFile(target + "/w.bin"), test_support::sha256OfFile(content))
        << "the finished file mixes bytes of both strengths";
}

}  // namespace
