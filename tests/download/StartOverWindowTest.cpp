// A download whose ETag turns to its other strength, ended after the start-over was decided and
// before the controller made it (held there by a seam): the next run never takes bytes that came
// under one strength for bytes of the other, and resumes nothing of the old tag's meta file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "download/DownloadJob.h"
#include "download/TestSeams.h"
#include "tests/download/EngineFaultSupport.h"
#include "tests/download/EngineTestSupport.h"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;

constexpr uint32_t kKiB = 1024;
constexpr uint32_t kMiB = 1024 * kKiB;
constexpr const char* kWeak = R"("W/\"x\"")";
constexpr const char* kStrong = R"("\"x\"")";

struct WindowCase {
    const char* name;
    // false: a fresh run under W/"x" meets "x"; true: a run resumed from a meta file of "x" meets W/"x".
    bool resumedUnderTheStrongTag;
    uint32_t segment;
    bool pausedBeforeClose;  // the user's quit pauses the download before it is closed
};

void PrintTo(const WindowCase& c, std::ostream* out) { *out << c.name; }

// Holds every start-over of this process's downloads until the test ends.
class HeldStartOvers {
public:
    HeldStartOvers() { engine::testing::holdStartOvers(true); }
    ~HeldStartOvers() { engine::testing::holdStartOvers(false); }
    HeldStartOvers(const HeldStartOvers&) = delete;
    HeldStartOvers& operator=(const HeldStartOvers&) = delete;
};

// Marks a file immutable, so that not even root can empty or remove it, until release.
class ImmutableFile {
public:
    explicit ImmutableFile(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        set_ = changeFlag(true);
    }
    ~ImmutableFile() {
        release();
        if (fd_ >= 0) ::close(fd_);
    }
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;

    bool set() const { return set_; }
    void release() {
        if (set_) set_ = !changeFlag(false);
    }

private:
    bool changeFlag(bool immutable) {
        int flags = 0;
        if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
        flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        return ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }

    int fd_;
    bool set_ = false;
};

class StartOverWindowTest : public LoopbackEngineTest {
protected:
    // A file of three segments and a few bytes, and other bytes of its size.
    void useSegmentsOf(uint32_t bytes) {
        segment = bytes;
        size = 3ull * segment + 5;
        serverBytes = randomBytes(size, 61);
        otherBytes = randomBytes(size, 62);
        writeFile(content, serverBytes);
        writeFile(otherContent, otherBytes);
    }

    // The path's scenario: the server's bytes under `etag`, from request `changeAt` on (when not
    // negative) the other bytes under `changedEtag`, and the given faults.
    void serve(const char* etag, int changeAt = -1, const char* changedEtag = "", const std::string& faults = "") {
        std::string json = R"({"path":"/f.bin","body_file":")" + content + R"(","etag":)" + etag;
        if (changeAt >= 0) {
            json += R"(,"changes":[{"after_requests":)" + std::to_string(changeAt) + R"(,"etag":)" + changedEtag +
                    R"(,"body_file":")" + otherContent + R"("}])";
        }
        if (!faults.empty()) json += R"(,"faults":[)" + faults + "]";
        server.setScenario(json + "}");
    }

    static std::string fault(const char* kind, uint64_t rangeStart, uint64_t afterBytes) {
        return R"({"kind":")" + std::string(kind) + R"(","range_start":)" + std::to_string(rangeStart) +
               R"(,"after_bytes":)" + std::to_string(afterBytes) + "}";
    }

    DownloadInput input() const { return inputFor("/f.bin", segment, 1); }
    std::string partial() const { return folder + "/f.bin.zamdownload"; }
    // Segment 1's record after a piece of it was written: one hand-over piece where the segment
    // holds more, else none.
    uint32_t piece() const { return segment > kHandOverBytes ? kHandOverBytes : 0; }

    // Waits until the meta file's first two records read `first` and `second`.
    bool waitForRecords(uint32_t first, uint32_t second) const {
        const auto until = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            const std::vector<uint32_t> records = metaRecords(partial(), size, segment);
            if (records.size() >= 2 && records[0] == first && records[1] == second) return true;
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
    }

    // Starts a download under W/"x" and returns once segment 0 and a piece of segment 1 are
    // recorded, segment 1's answer held at the server's gate. Opened, that answer is cut after
    // the piece, and the segment's second request is answered under "x" with the other bytes:
    // HEAD (0), range probe (1), segment 0 (2), segment 1 (3), segment 1 again (4).
    void startWeakUntilARecordOfSegmentOne(EngineSession& session) {
        serve(kWeak, 4, kStrong, fault("gate", segment, piece()) + "," + fault("drop", segment, piece() + 32 * kKiB));
        DownloadInput in = input();
        ASSERT_EQ(session.handle->init(&in), 0);
        ASSERT_EQ(session.handle->start(), 0);
        ASSERT_TRUE(server.waitUntilHeld("/f.bin"));
        ASSERT_TRUE(waitForRecords(segment, piece())) << "the weak tag's bytes were never recorded";
    }

    // Leaves a partial download under "x" as a closed run would: segment 0 complete, segment 1
    // recorded up to a piece.
    void leaveStrongDownload() {
        serve(kStrong, -1, "", fault("gate", segment, piece()));
        EngineSession session;
        DownloadInput in = input();
        ASSERT_EQ(session.handle->init(&in), 0);
        ASSERT_EQ(session.handle->start(), 0);
        ASSERT_TRUE(waitForRecords(segment, piece())) << "the first run never recorded its bytes";
        EXPECT_EQ(session.handle->close(), 0);
    }

    uint32_t segment = 0;
    uint64_t size = 0;
    Bytes serverBytes;
    Bytes otherBytes;
    const std::string otherContent = environment.base() + "/other.bin";
};

class StartOverWindowCaseTest : public StartOverWindowTest, public testing::WithParamInterface<WindowCase> {
protected:
    void SetUp() override { useSegmentsOf(GetParam().segment); }
};

// Bytes of one strength written over a range the old tag's meta file recorded, then the run ends
// before the controller starts over: the next run, its HEAD naming the old tag, starts from zero and
// ends with the server's bytes.
TEST_P(StartOverWindowCaseTest, TheNextRunResumesNothingOfTheOldTag) {
    const WindowCase& c = GetParam();
    {
        HeldStartOvers held;
        EngineSession session;
        int segmentOneWritten = 0;
        if (!c.resumedUnderTheStrongTag) {
            ASSERT_NO_FATAL_FAILURE(startWeakUntilARecordOfSegmentOne(session));
            server.openGate("/f.bin");
            segmentOneWritten = 2;
        } else {
            ASSERT_NO_FATAL_FAILURE(leaveStrongDownload());
            // From the first segment request (2) on, W/"x" with the other bytes; segment 1's answer
            // is cut, so its job starts again from the segment's first byte.
            serve(kStrong, 2, kWeak, fault("drop", segment + piece(), 32 * kKiB));
            DownloadInput in = input();
            ASSERT_EQ(session.handle->init(&in), 0);
            ASSERT_EQ(session.handle->start(), 0);
            // Segment 0, recorded complete, was judged again at the start.
            segmentOneWritten = session.recorder.count(kEventSegmentWritten) + 1;
        }
        // Segment 1 is written again whole, under the answers' strength.
        ASSERT_TRUE(session.recorder.waitForEvent(kEventSegmentWritten, segmentOneWritten));
        EXPECT_NE(session.recorder.progress().reportedState, 5u) << "finished without starting over";
        if (c.pausedBeforeClose) {
            EXPECT_EQ(session.handle->pause(), 0);
        }
        EXPECT_EQ(session.handle->close(), 0);
    }
    EXPECT_TRUE(metaRecords(partial(), size, segment).empty()) << "the old tag's meta file can still resume";

    serve(c.resumedUnderTheStrongTag ? kStrong : kWeak);
    server.clearLog();
    EngineSession session;
    DownloadInput in = input();
    ASSERT_EQ(session.handle->init(&in), 0);
    ASSERT_EQ(session.handle->start(), 0);
    ASSERT_TRUE(session.recorder.waitForEnd());
    EXPECT_EQ(session.recorder.progress().reportedState, 5u) << session.recorder.error().message;
    const std::string log = server.requestLog();
    EXPECT_NE(log.find("bytes=0-" + std::to_string(segment - 1)), std::string::npos) << "not from zero: " << log;
    Bytes got;
    ASSERT_TRUE(readFile(folder + "/f.bin", got));
    EXPECT_TRUE(got == serverBytes) << "the finished file mixes bytes of both strengths";
}

// A meta file of the weak tag that can be neither emptied nor removed: no byte of the strong tag's
// answers lands under its records. The download pauses on a file-system error, and once the file
// can go, a resume starts the download over and finishes it under the strong tag.
TEST_F(StartOverWindowTest, AMetaFileThatCannotGoKeepsTheNewTagsBytesOut) {
    useSegmentsOf(64 * kKiB);
    EngineSession session;
    ASSERT_NO_FATAL_FAILURE(startWeakUntilARecordOfSegmentOne(session));
    ImmutableFile pinned(partial() + ".zamd");
    server.openGate("/f.bin");
    if (!pinned.set()) GTEST_SKIP() << "this file system keeps no immutable files";
    ASSERT_TRUE(session.recorder.waitForEnd());
    const DownloadErrorInfo error = session.recorder.error();
    // The removal's own error: the file system refused it.
    EXPECT_EQ(error.errorType, -20) << error.message;
    EXPECT_EQ(error.action, 0) << error.message;
    Bytes onDisk;
    ASSERT_TRUE(readFile(partial(), onDisk));
    EXPECT_TRUE(std::all_of(onDisk.begin() + segment, onDisk.end(), [](uint8_t byte) { return byte == 0; }))
        << "bytes came in under the weak tag's records";
    pinned.release();
    const std::vector<uint32_t> records = metaRecords(partial(), size, segment);
    EXPECT_TRUE(!records.empty() && records[0] == segment) << "the weak tag's records were lost";

    session.recorder.rearm();
    ASSERT_EQ(session.handle->resume(), 0);
    ASSERT_TRUE(session.recorder.waitForEnd());
    EXPECT_EQ(session.recorder.progress().reportedState, 5u) << session.recorder.error().message;
    Bytes got;
    ASSERT_TRUE(readFile(folder + "/f.bin", got));
    EXPECT_TRUE(got == otherBytes) << "not the strong tag's version";
}

INSTANTIATE_TEST_SUITE_P(Windows, StartOverWindowCaseTest,
                         testing::Values(WindowCase{"WeakThenStrong", false, 64 * kKiB, false},
                                         WindowCase{"WeakThenStrongPausedAtQuit", false, 2 * kMiB, true},
                                         WindowCase{"ResumedStrongThenWeakPausedAtQuit", true, 64 * kKiB, true},
                                         WindowCase{"ResumedStrongThenWeak", true, 2 * kMiB, false}),
                         [](const testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

}  // namespace
