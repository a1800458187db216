// Whole downloads of gzip-encoded single streams from the loopback server: each ends decoded,
// byte-identical, or refused with its error and nothing left in the target folder.
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "download/TestSeams.h"
#include "tests/download/EngineTestSupport.h"
#include "tests/support/FileContents.h"
#include "tests/support/GzipBytes.h"

namespace {

using namespace engine_test;
using test_support::gzipMember;

constexpr int32_t kUnzipFailed = -70;

struct GzipBodyRun;

struct Body {
    std::string name{};
    std::string served{};   // the body as it goes out, marked "Content-Encoding: gzip"
    std::string decoded{};  // the file it gives when it completes
    uint64_t clientSize = 0;
    // Whether the HEAD tells the (compressed) length. A client that gives its size meets a server
    // whose HEAD tells none: a length from both that differ is no single stream.
    bool headLength = true;
    // The client asks for a single stream, and the server compresses what it serves.
    bool serverCompresses = false;
    uint64_t unsizedBound = 0;                       // 0: the production bound
    int32_t errorType = 0;                           // 0: completes
    std::string message = {};                        // a part of the error's message
    std::function<bool(GzipBodyRun&)> arrange = {};  // false skips the row with the run's skipReason
};

void PrintTo(const Body& body, std::ostream* out) { *out << body.name; }

// One row's world: where the file goes, and what happens while it downloads.
struct GzipBodyRun {
    test_support::TemporaryEnvironment& environment;
    test_support::HttpTestServer& server;
    std::string folder;
    std::string scenarioKeys;                     // more keys of the path's scenario
    std::function<void(GzipBodyRun&)> whileHeld;  // run while the gated stream waits
    std::string othersName;                       // a file someone else put in the folder meanwhile
    std::string othersBytes;
    std::vector<std::function<void()>> undo;
    std::string skipReason;

    GzipBodyRun(test_support::TemporaryEnvironment& env, test_support::HttpTestServer& srv)
        : environment(env), server(srv), folder(env.base() + "/out") {}
    ~GzipBodyRun() {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
    }
    GzipBodyRun(const GzipBodyRun&) = delete;
    GzipBodyRun& operator=(const GzipBodyRun&) = delete;
    std::string target() const { return folder + "/z.bin"; }
};

std::vector<Body> bodies() {
    const std::string zeros = test_support::mostlyZeros(8 << 20, 28);
    const std::string small = "a small first member\n";
    const std::string compressed = gzipMember(zeros);
    const uint64_t size = zeros.size();
    std::vector<Body> table;
    auto add = [&table](Body body) { table.push_back(std::move(body)); };

    // Decoded in fixed memory: the file a body gives, whatever its compression ratio.
    add({.name = "MostlyZerosOfNoGivenSize", .served = compressed, .decoded = zeros});
    // The partial file is reserved at the client's size: the body is followed by zeros there.
    add({.name = "MostlyZerosOfTheClientsSize",
         .served = compressed,
         .decoded = zeros,
         .clientSize = size,
         .headLength = false});
    add({.name = "MostlyZerosTheServerCompresses", .served = zeros, .decoded = zeros, .serverCompresses = true});
    // Every member counts, as gzip -dc reads them.
    add({.name = "TwoMembers", .served = gzipMember(small) + compressed, .decoded = small + zeros});
    add({.name = "TwoMembersOfTheClientsSize",
         .served = gzipMember(small) + compressed,
         .decoded = small + zeros,
         .clientSize = small.size() + size,
         .headLength = false});
    add({.name = "CutShort",
         .served = compressed.substr(0, compressed.size() / 2),
         .errorType = kUnzipFailed,
         .message = "Failed in Unzipping the gzipped http response"});
    add({.name = "GarbageAfterTheLastMember",
         .served = gzipMember(small) + "garbage",
         .errorType = kUnzipFailed,
         .message = "Failed in Unzipping the gzipped http response"});
    // The client's size is the decoded file's, never the compressed length.
    add({.name = "LongerThanTheClientsSize",
         .served = compressed,
         .clientSize = size - 1,
         .headLength = false,
         .errorType = kUnzipFailed,
         .message = "larger than the size expected"});
    add({.name = "ShorterThanTheClientsSize",
         .served = compressed,
         .clientSize = size + 1,
         .headLength = false,
         .errorType = kUnzipFailed,
         .message = "shorter than the size expected"});
    // A stream cut where a member ends is whole gzip data, but not the file the client expects.
    add({.name = "AMemberShortOfTheClientsSize",
         .served = gzipMember(small),
         .clientSize = small.size() + size,
         .headLength = false,
         .errorType = kUnzipFailed,
         .message = "shorter than the size expected"});
    add({.name = "PastTheBoundOfNoGivenSize",
         .served = compressed,
         .unsizedBound = size - 1,
         .errorType = kUnzipFailed,
         .message = "larger than the ceiling"});
    add({.name = "AtTheBoundOfNoGivenSize", .served = compressed, .decoded = zeros, .unsizedBound = size});
    // A file that appears at the target while the stream runs is never replaced.
    add({.name = "TargetAppearsMeanwhile",
         .served = zeros,
         .serverCompresses = true,
         .errorType = -100,
         .message = "Failed to unzip the file as there is already another file with that name present",
         .arrange = [](GzipBodyRun& run) {
             run.scenarioKeys = R"("faults":[{"kind":"gate","after_bytes":1000}])";
             run.othersName = "z.bin";
             run.othersBytes = "someone else's";
             run.whileHeld = [](GzipBodyRun& held) {
                 EXPECT_TRUE(test_support::writeFile(held.target(), held.othersBytes));
             };
             return true;
         }});
    // Another file put in place of the partial download holds none of the body: it is neither
    // decoded nor deleted.
    add({.name = "PartialDownloadReplacedMeanwhile",
         .served = zeros,
         .serverCompresses = true,
         .errorType = kUnzipFailed,
         .message = "The partial download was replaced by another file",
         .arrange = [](GzipBodyRun& run) {
             run.scenarioKeys = R"("faults":[{"kind":"gate","after_bytes":1000}])";
             run.othersName = "z.bin.zamdownload";
             run.othersBytes = gzipMember("planted");
             run.whileHeld = [](GzipBodyRun& held) {
                 const std::string planted = held.folder + "/planted";
                 EXPECT_TRUE(test_support::writeFile(planted, held.othersBytes));
                 EXPECT_EQ(::rename(planted.c_str(), (held.target() + ".zamdownload").c_str()), 0);
             };
             return true;
         }});
    // The compressed body fits, the decoded file does not.
    add({.name = "DiskFillsWhileDecoding",
         .served = compressed,
         .errorType = -30,
         .message = "The disk is full",
         .arrange = [](GzipBodyRun& run) {
             const std::string volume = run.environment.base() + "/small-volume";
             ::mkdir(volume.c_str(), 0700);
             if (::mount("tmpfs", volume.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m") != 0) {
                 run.skipReason =
                     std::string("a 1 MiB tmpfs cannot be mounted here (needs root): ") + std::strerror(errno);
                 return false;
             }
             run.undo.push_back([volume] { ::umount2(volume.c_str(), MNT_DETACH); });
             run.folder = volume + "/out";
             return true;
         }});
    return table;
}

class GzipBodyTest : public testing::TestWithParam<Body> {
protected:
    void TearDown() override { engine::testing::setMaximumUnsizedDecodedBytes(0); }

    test_support::TemporaryEnvironment environment;
    ShortEngineTimings timings;
    test_support::HttpTestServer server;
};

TEST_P(GzipBodyTest, EndsDecodedOrRefusedWithNothingLeft) {
    const Body& b = GetParam();
    GzipBodyRun run(environment, server);
    if (b.arrange && !b.arrange(run)) GTEST_SKIP() << run.skipReason;
    const std::string bodyFile = environment.base() + "/body.bin";
    ASSERT_TRUE(test_support::writeFile(bodyFile, b.served));
    std::string scenario = R"({"path":"/z.bin","body_file":")" + bodyFile + R"(","etag":"\"v1\"")";
    if (b.serverCompresses) {
        scenario += R"(,"gzip":true)";
    } else {
        scenario += R"(,"ranges":false,"headers":{"Content-Encoding":"gzip"})";
        if (!b.headLength) run.scenarioKeys = R"("faults":[{"kind":"close_delimited","methods":["HEAD"],"times":-1}])";
    }
    if (!run.scenarioKeys.empty()) scenario += "," + run.scenarioKeys;
    server.setScenario(scenario + "}");
    engine::testing::setMaximumUnsizedDecodedBytes(b.unsizedBound);

    EngineSession session;
    DownloadInput in;
    in.serverPath = server.url("/z.bin");
    in.targetFolder = run.folder;
    in.preference.threadCount = 4;  // segments of the production size
    in.preference.bytesToDownload = b.clientSize;
    in.preference.singleStream = b.serverCompresses;
    ASSERT_EQ(session.handle->init(&in), 0);
    ASSERT_EQ(session.handle->start(), 0);
    if (run.whileHeld) {
        ASSERT_TRUE(server.waitUntilHeld("/z.bin"));
        run.whileHeld(run);
        server.openGate("/z.bin");
    }
    ASSERT_TRUE(session.recorder.waitForEnd(std::chrono::seconds(60)));

    if (b.errorType == 0) {
        EXPECT_EQ(session.recorder.errors(), 0) << session.recorder.error().message;
        EXPECT_EQ(session.recorder.progress().reportedState, 5u);
        EXPECT_EQ(session.recorder.completedPath(), run.target());
        EXPECT_TRUE(test_support::readFile(run.target()) == b.decoded) << "the decoded file differs";
        EXPECT_EQ(test_support::namesIn(run.folder), std::vector<std::string>{"z.bin"});
    } else {
        const DownloadErrorInfo error = session.recorder.error();
        EXPECT_EQ(error.errorType, b.errorType) << error.message;
        EXPECT_EQ(error.action, 2) << "a failed finish is fatal";
        EXPECT_NE(error.message.find(b.message), std::string::npos) << error.message;
        EXPECT_TRUE(session.recorder.waitForReportedState(6u));
        EXPECT_EQ(session.recorder.count(kEventFileComplete), 0);
        if (!run.othersName.empty()) {
            EXPECT_EQ(test_support::readFile(run.folder + "/" + run.othersName), run.othersBytes);
            EXPECT_EQ(test_support::namesIn(run.folder), std::vector<std::string>{run.othersName});
        } else {
            EXPECT_EQ(test_support::namesIn(run.folder), std::vector<std::string>{})
                << "no file, partial download or temporary file is left";
        }
    }
    EXPECT_EQ(session.handle->close(), 0);
}

INSTANTIATE_TEST_SUITE_P(Bodies, GzipBodyTest, testing::ValuesIn(bodies()),
                         [](const testing::TestParamInfo<Body>& info) { return info.param.name; });

// The named new file a killed decoding left beside the target goes when a download of that target
// starts; a file of another name stays.
TEST(GzipLeftoverTest, IsRemovedWhenADownloadOfItsTargetStarts) {
    test_support::TemporaryEnvironment environment;
    ShortEngineTimings timings;
    test_support::HttpTestServer server;
    const std::string folder = environment.base() + "/out";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_TRUE(test_support::writeFile(folder + "/z.bin.unzipping-Ab3dE9", "half a decoded file"));
    ASSERT_TRUE(test_support::writeFile(folder + "/z.bin.unzipping-Ab3dE", "someone's own file"));
    const std::string content = test_support::mostlyZeros(1 << 20, 6);
    const std::string bodyFile = environment.base() + "/body.bin";
    ASSERT_TRUE(test_support::writeFile(bodyFile, content));
    server.setScenario(R"({"path":"/z.bin","body_file":")" + bodyFile + R"(","etag":"\"v1\"","gzip":true})");

    EngineSession session;
    DownloadInput in;
    in.serverPath = server.url("/z.bin");
    in.targetFolder = folder;
    in.preference.singleStream = 1;
    ASSERT_EQ(session.handle->init(&in), 0);
    ASSERT_EQ(session.handle->start(), 0);
    ASSERT_TRUE(session.recorder.waitForEnd(std::chrono::seconds(60)));
    EXPECT_EQ(session.recorder.errors(), 0) << session.recorder.error().message;
    EXPECT_TRUE(test_support::readFile(folder + "/z.bin") == content);
    EXPECT_EQ(test_support::namesIn(folder), (std::vector<std::string>{"z.bin", "z.bin.unzipping-Ab3dE"}));
}

}  // namespace
