// The download client against the loopback test server: stages, events, validation, errors, races.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/manifest/FileDownloader.h"
#include "bootstrapper/manifest/MD5Validator.h"
#include "bootstrapper/manifest/ValidatorFactory.h"
#include "platform/ProxySettings.h"
#include "tests/download/EngineTestSupport.h"
#include "tests/support/RecordingLogTarget.h"
#include "tests/support/ScopedEnvironment.h"

// The engine makes its handles with nothrow new; failing the next such allocation of the test's
// own thread reaches the path where no handle exists. A sanitizer runtime brings its own
// operator new, so there the case is skipped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FAILS_NOTHROW_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// Both sanitizer branches turn the override below off, since a sanitizer runtime already defines
// the global allocation functions. GCC announces the sanitizers with __SANITIZE_*__ macros and
// Clang with __has_feature.
#define FAILS_NOTHROW_NEW 0
#endif
#endif
#ifndef FAILS_NOTHROW_NEW
// Neither sanitizer check matched, so the nothrow operator new below is compiled in.
#define FAILS_NOTHROW_NEW 1
#endif

namespace {
// A one-shot switch that is thread_local, so only an allocation on the test's own thread can be
// failed. The engine's worker threads allocate normally even while it is set.
thread_local bool failNextNothrowNew = false;
}  // namespace

#if FAILS_NOTHROW_NEW
// Replaces the global nothrow operator new for the whole test binary, so every nothrow allocation
// on every thread comes through here. It behaves like the standard one unless the switch is set.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (failNextNothrowNew) {
        // The switch is cleared before returning, so exactly one allocation fails and the next
        // nothrow new on this thread succeeds again.
        failNextNothrowNew = false;
        return nullptr;
    }
    // Forwards to the throwing operator new and turns std::bad_alloc into nullptr, which keeps the
    // nothrow contract.
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
#endif

namespace {

using engine_test::Bytes;
// This 64 KiB segment size is given both to the downloader and to the signature generator, so
// their segment indices agree. Byte 70000 falls in segment 1 (65536..131071), and "bytes=65536-"
// is the range request that fetches that segment.
constexpr uint32_t kSegment = 65536;

// A loopback proxy that asks for "user:secret", the only proxy the client sees while it lives.
class AuthenticatingProxy {
public:
    // The server is built with proxy authentication switched on, and its base URL becomes
    // http_proxy.
    AuthenticatingProxy() : server_(options()) {
        // Emplaced, not a plain member, so that the destructor can end the scope of the
        // environment changes before it calls refresh.
        environment_.emplace();
        environment_->set("http_proxy", server_.url(""));
        // Clears every other proxy variable in both cases, so http_proxy is the only proxy
        // variable left set.
        for (const char* name :
             {"https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            environment_->unset(name);
        // The environment is read again here, so clients made after construction see the loopback
        // proxy.
        platform::ProxySettings::refresh();
    }
    // The settings are read again only once the variables are back.
    ~AuthenticatingProxy() {
        // The environment scope must end before refresh; in the other order, refresh would read
        // the test's proxy values once more.
        environment_.reset();
        platform::ProxySettings::refresh();
    }
    // A copy would hold a second server and a second environment scope over the same variables.
    AuthenticatingProxy(const AuthenticatingProxy&) = delete;
    AuthenticatingProxy& operator=(const AuthenticatingProxy&) = delete;

    test_support::HttpTestServer& server() { return server_; }

private:
    // Static because it runs in the member initializer list, before server_ exists.
    static test_support::HttpTestServer::Options options() {
        test_support::HttpTestServer::Options options;
        options.proxyAuth = "user:secret";
        return options;
    }

    // Declared before environment_, so it is already constructed when the constructor body reads
    // its URL.
    test_support::HttpTestServer server_;
    std::optional<test_support::ScopedEnvironment> environment_;
};

// Polls what the client reports until it reaches one of the end statuses, at most limit.
int32_t waitForEnd(const FileDownloader& downloader, std::chrono::seconds limit = std::chrono::seconds(30)) {
    // Uses the steady clock, so a change to the wall clock can neither stretch nor cut the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Complete, fatal and user-actionable are the only end statuses; paused, ready and idle
        // keep the loop going. When the deadline passes, the current status is returned, so a
        // caller that expects Complete fails with the status actually seen instead of hanging.
        const int32_t status = downloader.getStatus();
        if (status == kDownloaderComplete || status == kDownloaderFatalError ||
            status == kDownloaderUserActionableError || std::chrono::steady_clock::now() > deadline)
            return status;
        // Polls every millisecond.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Returns true once the client reports at least bytes downloaded, and false after 30 seconds.
bool waitForBytes(const FileDownloader& downloader, uint64_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (downloader.getBytesDownloaded() < bytes) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    // The search restarts one character past each match, so overlapping matches count: "aa" occurs
    // twice in "aaa". The tests use this to count range requests and headers in request logs.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// The member order matters: folder is built from environment.base(), so it must stay declared
// after environment.
class FileDownloaderTest : public testing::Test {
protected:
    // The mkdir result is ignored. Each test gets a fresh temporary environment, so the out folder
    // is new every time.
    void SetUp() override { mkdir(folder.c_str(), 0755); }

    // Serves content under path as a file of the test's, with an ETag and extra scenario keys.
    Bytes serve(const std::string& path, size_t size, uint32_t seed, const std::string& keys = "") {
        // The seed also names the served file. Two calls with different seeds never share a file;
        // a repeated seed overwrites the earlier file.
        Bytes bytes = engine_test::randomBytes(size, seed);
        const std::string file = environment.base() + "/served" + std::to_string(seed) + ".bin";
        engine_test::writeFile(file, bytes);
        // Builds one JSON object with path, body_file and a fixed ETag "v1". The extra keys must
        // be a bare member list, such as "faults":[...], because they are joined after a comma.
        server.setScenario(R"({"path":")" + path + R"(","body_file":")" + file + R"(","etag":"\"v1\"")" +
                           (keys.empty() ? "" : "," + keys) + "}");
        return bytes;
    }
    Bytes downloaded(const std::string& name) {
        Bytes bytes;
        engine_test::readFile(folder + "/" + name, bytes);
        return bytes;
    }
    std::unique_ptr<ValidatorBase> validatorFor(const Bytes& bytes) {
        // Writes the bytes, generates an MD5 signature XML with kSegment-sized segments, and
        // builds a validator from that XML through the factory. The result may be null, so callers
        // check it with ASSERT_TRUE; EXPECT is used here because a helper that returns a value
        // cannot ASSERT.
        const std::string data = environment.base() + "/signed.bin";
        engine_test::writeFile(data, bytes);
        MD5Validator writer;
        EXPECT_TRUE(writer.generateFromDataFile(data, data + ".xml", kSegment));
        ValidatorFactory factory;
        return factory.create(data + ".xml");
    }

    // Prepared with the right password, so that only the transfer meets the wrong one.
    testing::AssertionResult prepareThenSpoilCredentials(FileDownloader& downloader, const std::string& name) {
        // The right credentials go in through setDownloadPreference, so prepare passes the proxy.
        // setProxyCredentials then hands the wrong password to the prepared handle, so only the
        // transfer meets a 407.
        downloader.setDownloadPreference(kSegment, "user", "secret");
        if (!downloader.setFileInfo(server.url("/" + name), folder, name))
            return testing::AssertionFailure() << "setFileInfo refused " << name;
        if (!downloader.prepare()) return testing::AssertionFailure() << "prepare failed for " << name;
        downloader.setProxyCredentials("user", "wrong");
        return testing::AssertionSuccess();
    }

    test_support::TemporaryEnvironment environment;
    // Held for the whole fixture lifetime, so every downloader in a test runs with it in place.
    engine_test::ShortEngineTimings timings;
    test_support::RecordingLogTarget log;
    test_support::HttpTestServer server;
    // Built from environment.base(), which is why it must stay declared after environment.
    const std::string folder = environment.base() + "/out";
};

TEST_F(FileDownloaderTest, NothingPreparedRefusesQuietly) {
    // Every operation fails on a downloader that has never been prepared: close, start, pause and
    // resume all return false, and the last two also log a warning.
    FileDownloader downloader;
    EXPECT_FALSE(downloader.close()) << "close on a fresh object";
    EXPECT_FALSE(downloader.start());
    EXPECT_FALSE(downloader.pause());
    EXPECT_TRUE(log.contains(zezu::WARN, "FileDownload is not initialized. So, cannot pause it"));
    EXPECT_FALSE(downloader.resume());
    EXPECT_TRUE(log.contains(zezu::WARN, "Download could not be resumed isInitialize=false"));
    // No handle to give them to: kept for the next download.
    downloader.setProxyCredentials("user", "secret");
    EXPECT_EQ(downloader.getStatus(), kDownloaderIdle);
    // intercept rejects a null record and a zero size with the same -7.
    EXPECT_EQ(downloader.intercept(kEventProgress, nullptr, 16), -7);
    ProgressRecord progress;
    EXPECT_EQ(downloader.intercept(kEventProgress, &progress, 0), -7);
}

TEST_F(FileDownloaderTest, SynchronousDownloadAndClose) {
    // Three full segments plus 17 bytes, so the file has four segments and the last one is
    // partial.
    const Bytes content = serve("/version.xml", 3 * kSegment + 17, 1);
    FileDownloader downloader;
    downloader.setDownloadPreference(kSegment, "", "");
    ASSERT_TRUE(downloader.downloadFileSync(server.url("/version.xml"), folder, "version.xml"));
    EXPECT_EQ(downloader.getStatus(), kDownloaderComplete);
    // isStarted stays true after the download completes, until close is called.
    EXPECT_TRUE(downloader.isStarted());
    EXPECT_EQ(downloader.getRemoteFileSize(), content.size());
    EXPECT_EQ(downloader.getBytesDownloaded(), content.size());
    EXPECT_EQ(downloaded("version.xml"), content);
    // close resets the status, the started flag and the remote size. A second close finds nothing
    // open and returns false.
    EXPECT_TRUE(downloader.close());
    EXPECT_EQ(downloader.getStatus(), kDownloaderIdle);
    EXPECT_FALSE(downloader.isStarted());
    EXPECT_EQ(downloader.getRemoteFileSize(), 0u);
    EXPECT_FALSE(downloader.close());

    // The same object serves the next file; a missing one fails with the engine's -4.
    server.setScenario(R"({"path":"/gone.xml","statuses":[404,404,404,404]})");
    EXPECT_FALSE(downloader.downloadFileSync(server.url("/gone.xml"), folder, "gone.xml"));
    EXPECT_EQ(downloader.getErrorType(), -4);
    EXPECT_EQ(downloader.getExtendedErrorCode(), 404);
    // A 404 is fatal, unlike the 407 that the proxy tests treat as user-actionable.
    EXPECT_FALSE(downloader.isUserActionableError());
}

TEST_F(FileDownloaderTest, SegmentsAreCheckedAndARejectedOneFetchedAgain) {
    const Bytes content =
        serve("/a.bin", 4 * kSegment + 5, 2, R"("faults":[{"kind":"corrupt","offset":70000,"times":1}])");
    std::unique_ptr<ValidatorBase> validator = validatorFor(content);
    ASSERT_TRUE(validator);
    FileDownloader downloader;
    // setValidator returns the validator it replaces, so the first call returns null. Setting the
    // same pointer again also returns null, and setValidator(nullptr) hands back the current one.
    EXPECT_EQ(downloader.setValidator(validator.get()), nullptr);
    EXPECT_EQ(downloader.setValidator(validator.get()), nullptr) << "the same validator is not handed back";
    downloader.setDownloadPreference(kSegment, "", "");
    ASSERT_TRUE(downloader.downloadFileSync(server.url("/a.bin"), folder, "a.bin"));
    EXPECT_EQ(downloaded("a.bin"), content);
    EXPECT_EQ(log.countContaining(zezu::ERROR, "Segment 1 of size 65536 is Invalid"), 1);
    EXPECT_EQ(occurrences(server.requestLog(), "bytes=65536-"), 2u);
    EXPECT_EQ(downloader.setValidator(nullptr), validator.get());
    downloader.close();

    // Corrupt for good: the engine gives up on the segment.
    serve("/b.bin", 2 * kSegment, 2, R"("faults":[{"kind":"corrupt","offset":70000,"times":-1}])");
    // The signature is built from bytes regenerated with the same size and seed as the served
    // file.
    std::unique_ptr<ValidatorBase> second = validatorFor(engine_test::randomBytes(2 * kSegment, 2));
    downloader.setValidator(second.get());
    EXPECT_FALSE(downloader.downloadFileSync(server.url("/b.bin"), folder, "b.bin"));
    EXPECT_EQ(downloader.getStatus(), kDownloaderFatalError);
    EXPECT_EQ(downloader.getErrorType(), -60);
    EXPECT_TRUE(log.contains(zezu::FATAL, "Fatal Error in downloading the file from"));
    downloader.close();
    // The second validator is declared after the downloader and so is destroyed before it.
    // Detaching it first keeps the downloader from holding a dangling pointer.
    downloader.setValidator(nullptr);
}

// The FATAL line of a failed download names its URL without the user name and password.
TEST_F(FileDownloaderTest, AFatalErrorNamesTheUrlWithoutItsUserInfo) {
    serve("/u.bin", 2 * kSegment, 3, R"("faults":[{"kind":"corrupt","offset":70000,"times":-1}])");
    std::unique_ptr<ValidatorBase> validator = validatorFor(engine_test::randomBytes(2 * kSegment, 3));
    ASSERT_TRUE(validator);
    FileDownloader downloader;
    downloader.setValidator(validator.get());
    downloader.setDownloadPreference(kSegment, "", "");
    const std::string url = server.url("/u.bin");
    // Adds user info after the scheme; find("://") + 3 skips past the separator. Only the plain
    // URL may appear in the FATAL line.
    const std::string withUserInfo = "http://someone:downloader-secret@" + url.substr(url.find("://") + 3);
    EXPECT_FALSE(downloader.downloadFileSync(withUserInfo, folder, "u.bin"));
    EXPECT_EQ(downloader.getStatus(), kDownloaderFatalError);
    // The expected line is the URL without user info, followed by a period.
    EXPECT_TRUE(log.contains(zezu::FATAL, "Fatal Error in downloading the file from " + url + ".")) << log.dump();
    EXPECT_EQ(log.dump().find("downloader-secret"), std::string::npos) << log.dump();
    downloader.close();
    downloader.setValidator(nullptr);
}

// Where nothing gives the file's size, a stream cut at a segment's end is the whole file to the
// engine: only the client's marks tell that its last segments never came. Given the size it
// expects, the cut stream is fetched again and every segment is checked.
TEST_F(FileDownloaderTest, SegmentsThatNeverCameAreTold) {
    // Every HEAD reply is close-delimited with no length, so prepare cannot learn the file's size.
    const std::string unsizedHead = R"({"kind":"close_delimited","methods":["HEAD"],"times":-1})";
    // With ranges off and the stream closed after 131072 bytes, exactly two segments, the engine
    // takes 131072 bytes for the whole file. The signature expects five segments for 262149 bytes,
    // so the download succeeds but allSegmentsValidated is false.
    const Bytes content = serve("/c.bin", 4 * kSegment + 5, 3,
                                R"("ranges":false,"faults":[)" + unsizedHead +
                                    R"(,{"kind":"close_delimited","after_bytes":131072,"times":-1}])");
    std::unique_ptr<ValidatorBase> validator = validatorFor(content);
    ASSERT_TRUE(validator);
    FileDownloader downloader;
    downloader.setValidator(validator.get());
    downloader.setDownloadPreference(kSegment, "", "");
    ASSERT_TRUE(downloader.downloadFileSync(server.url("/c.bin"), folder, "c.bin"));
    EXPECT_EQ(downloaded("c.bin").size(), 2 * kSegment);
    EXPECT_FALSE(downloader.allSegmentsValidated());
    downloader.close();

    // This time the cut has no times key, while the first scenario repeated it with -1.
    serve("/c.bin", 4 * kSegment + 5, 3,
          R"("ranges":false,"faults":[)" + unsizedHead + R"(,{"kind":"close_delimited","after_bytes":131072}])");
    // Set after close, so it applies to the next download. With the 262149 bytes it expects, the
    // client treats the 131072-byte stream as cut short.
    downloader.setExpectedFileSize(content.size());
    ASSERT_TRUE(downloader.downloadFileSync(server.url("/c.bin"), folder, "d.bin"));
    EXPECT_EQ(downloaded("d.bin"), content);
    EXPECT_TRUE(downloader.allSegmentsValidated());
    downloader.close();
    downloader.setValidator(nullptr);
    // Without a validator, allSegmentsValidated reports false.
    EXPECT_FALSE(downloader.allSegmentsValidated()) << "no validator, nothing checked";
}

TEST_F(FileDownloaderTest, InterceptAnswersForSegmentsErrorsAndProgress) {
    auto validator = std::make_unique<MD5Validator>();
    FileDownloader downloader;
    downloader.setValidator(validator.get());
    const uint8_t bytes[] = {'a', 'b', 'c'};
    // Per the log line below, this view is a 3-byte segment with index 1.
    SegmentView view{3, 1, bytes};
    // No signature for the index: rejected, with index and size in the line.
    EXPECT_EQ(downloader.intercept(kEventSegmentWritten, &view, sizeof view), -5);
    EXPECT_TRUE(log.contains(zezu::ERROR, "Segment 1 of size 3 is Invalid"));
    downloader.setValidator(nullptr);
    // Without a validator, every written segment is accepted and intercept returns 0.
    EXPECT_EQ(downloader.intercept(kEventSegmentWritten, &view, sizeof view), 0);

    DownloadErrorInfo error;
    error.errorType = -8;
    error.extendedErrorCode = 407;
    // The record with action 0, -8 and 407 makes the status user-actionable. The record with
    // action 2, -4 and 404 makes it fatal and clears the user-actionable flag.
    error.action = 0;
    EXPECT_EQ(downloader.intercept(kEventError, &error, sizeof error), 0);
    EXPECT_EQ(downloader.getStatus(), kDownloaderUserActionableError);
    EXPECT_TRUE(downloader.isUserActionableError());
    EXPECT_TRUE(
        log.contains(zezu::WARN, "A user actionable error has occured while downloading the file. errotType = -8"));
    error.errorType = -4;
    error.extendedErrorCode = 404;
    error.action = 2;
    EXPECT_EQ(downloader.intercept(kEventError, &error, sizeof error), 0);
    EXPECT_EQ(downloader.getStatus(), kDownloaderFatalError);
    EXPECT_FALSE(downloader.isUserActionableError());
    EXPECT_EQ(downloader.getErrorType(), -4);
    EXPECT_EQ(downloader.getExtendedErrorCode(), 404);
    EXPECT_TRUE(log.contains(zezu::FATAL, "Fatal error has occured. errotType = -4 extendedErrorCode = 404"));

    ProgressRecord progress;
    // 5000000000 is larger than 32 bits can hold, so this checks that the byte count is kept
    // without truncation.
    progress.acceptedBytes = 5000000000ull;
    progress.reportedState = 3;
    EXPECT_EQ(downloader.intercept(kEventProgress, &progress, sizeof progress), 0);
    EXPECT_EQ(downloader.getBytesDownloaded(), 5000000000ull);
    EXPECT_EQ(downloader.getStatus(), kDownloaderFatalError) << "a progress state other than 5 changes nothing";
    // Only reportedState 5 moves the status to Complete.
    progress.reportedState = 5;
    EXPECT_EQ(downloader.intercept(kEventProgress, &progress, sizeof progress), 0);
    EXPECT_EQ(downloader.getStatus(), kDownloaderComplete);
    // A thread summary event is also answered with 0.
    EXPECT_EQ(downloader.intercept(kEventThreadSummary, &progress, sizeof progress), 0);
}

TEST_F(FileDownloaderTest, UserActionableErrorStopsTheSynchronousDownload) {
    // The proxy lives for the whole test, so every request from these downloaders goes through it.
    AuthenticatingProxy proxy;
    serve("/r.bin", 2 * kSegment, 8);

    // Prepared with the right password, the transfer then meets a wrong one.
    FileDownloader downloader;
    ASSERT_TRUE(prepareThenSpoilCredentials(downloader, "r.bin"));
    EXPECT_FALSE(downloader.downloadFileSync(server.url("/r.bin"), folder, "r.bin"));
    // The synchronous path ends Stopped rather than UserActionableError, yet the -8 and 407 error
    // stays readable.
    EXPECT_EQ(downloader.getStatus(), kDownloaderStopped);
    EXPECT_EQ(downloader.getErrorType(), -8);
    EXPECT_EQ(downloader.getExtendedErrorCode(), 407);
    EXPECT_TRUE(downloader.isUserActionableError());

    // A new file forgets the previous file's error, and so does close.
    ASSERT_TRUE(downloader.setFileInfo(server.url("/other.bin"), folder, "other.bin"));
    EXPECT_EQ(downloader.getErrorType(), 0);
    EXPECT_EQ(downloader.getExtendedErrorCode(), 0);
    EXPECT_FALSE(downloader.isUserActionableError());
    EXPECT_TRUE(downloader.close());
}

TEST_F(FileDownloaderTest, ProxyCredentialsReachTheNextDownload) {
    AuthenticatingProxy proxy;
    const Bytes content = serve("/p.bin", kSegment + 3, 3);

    FileDownloader downloader;
    // With no proxy credentials at all, the request gets 407 and error -8.
    EXPECT_FALSE(downloader.downloadFileSync(server.url("/p.bin"), folder, "p.bin"));
    EXPECT_EQ(downloader.getErrorType(), -8);
    EXPECT_TRUE(downloader.isUserActionableError());
    EXPECT_EQ(downloader.getExtendedErrorCode(), 407);

    downloader.close();
    // Given after close, when no handle exists, so they are stored for the next prepare.
    downloader.setProxyCredentials("user", "secret");
    ASSERT_TRUE(downloader.downloadFileSync(server.url("/p.bin"), folder, "p.bin"));
    EXPECT_EQ(downloaded("p.bin"), content);

    // Given before any handle exists.
    FileDownloader fresh;
    fresh.setProxyCredentials("user", "secret");
    ASSERT_TRUE(fresh.downloadFileSync(server.url("/p.bin"), folder, "p2.bin"));
    EXPECT_EQ(downloaded("p2.bin"), content);
    // The proxy server's request log shows that the credentials were sent as a Proxy-Authorization
    // header.
    EXPECT_GT(occurrences(proxy.server().requestLog(), "Proxy-Authorization"), 0u);
}

TEST_F(FileDownloaderTest, UserActionableErrorIsResumedOrReplacedByTheNextError) {
    AuthenticatingProxy proxy;
    serve("/q.bin", 3 * kSegment, 4);

    // The file information passes with the credentials; the segments then meet a wrong password.
    FileDownloader downloader;
    ASSERT_TRUE(prepareThenSpoilCredentials(downloader, "q.bin"));
    ASSERT_TRUE(downloader.start());
    // Started asynchronously, the download ends in the user-actionable status instead of Stopped.
    EXPECT_EQ(waitForEnd(downloader), kDownloaderUserActionableError);
    EXPECT_EQ(downloader.getErrorType(), -8);
    EXPECT_TRUE(downloader.isUserActionableError());
    // Resumed with the right credentials, the same handle completes the file.
    EXPECT_FALSE(downloader.pause()) << "only a running download pauses";
    downloader.setProxyCredentials("user", "secret");
    // resume goes on with the same handle, now that it has the right credentials.
    ASSERT_TRUE(downloader.resume());
    EXPECT_EQ(waitForEnd(downloader), kDownloaderComplete);
    downloader.close();

    // A failure recorded after a user-actionable one says what it is: the file changed meanwhile.
    serve("/q2.bin", 3 * kSegment, 9);
    ASSERT_TRUE(prepareThenSpoilCredentials(downloader, "q2.bin"));
    ASSERT_TRUE(downloader.start());
    ASSERT_EQ(waitForEnd(downloader), kDownloaderUserActionableError);
    ASSERT_TRUE(downloader.isUserActionableError());
    const std::string changed = environment.base() + "/changed.bin";
    engine_test::writeFile(changed, engine_test::randomBytes(3 * kSegment, 10));
    server.setScenario(R"({"path":"/q2.bin","body_file":")" + changed + R"(","etag":"\"v2\""})");
    downloader.setProxyCredentials("user", "secret");
    EXPECT_FALSE(downloader.resume());
    EXPECT_TRUE(log.contains(zezu::WARN, "Download could not be resumed"));
    // resume notices the changed file and records -55, which replaces the user-actionable error
    // and clears its flag.
    EXPECT_EQ(downloader.getErrorType(), -55);
    EXPECT_FALSE(downloader.isUserActionableError());
    // That handle can never go on with the new file: it is released, the error kept, so the next
    // prepare makes a fresh one.
    EXPECT_EQ(downloader.getStatus(), kDownloaderIdle);
    EXPECT_FALSE(downloader.isStarted());
}

TEST_F(FileDownloaderTest, PauseAndResumeARunningDownload) {
    // The throttle slows the transfer, so pause lands while bytes are still arriving.
    const Bytes content = serve("/slow.bin", 8 * kSegment, 5, R"("throttle":400000)");
    FileDownloader downloader;
    downloader.setDownloadPreference(kSegment, "", "");
    ASSERT_TRUE(downloader.setFileInfo(server.url("/slow.bin"), folder, "slow.bin"));
    ASSERT_TRUE(downloader.prepare());
    // After prepare, the status is Ready and the remote size is already known, before start is
    // called.
    EXPECT_EQ(downloader.getStatus(), kDownloaderReady);
    EXPECT_EQ(downloader.getRemoteFileSize(), content.size());
    EXPECT_FALSE(downloader.pause()) << "not downloading yet";
    ASSERT_TRUE(downloader.start());
    // Waits until at least one segment has arrived, so the pause interrupts a download that is
    // under way.
    ASSERT_TRUE(waitForBytes(downloader, kSegment));
    ASSERT_TRUE(downloader.pause());
    EXPECT_EQ(downloader.getStatus(), kDownloaderPaused);
    EXPECT_TRUE(log.contains(zezu::DEBUG, "Download Paused"));
    // A download that is already paused cannot be paused again.
    EXPECT_FALSE(downloader.pause());
    ASSERT_TRUE(downloader.resume());
    EXPECT_TRUE(log.contains(zezu::DEBUG, "Download Resumed"));
    EXPECT_EQ(waitForEnd(downloader), kDownloaderComplete);
    EXPECT_EQ(downloaded("slow.bin"), content);
}

TEST_F(FileDownloaderTest, FailedEngineStartReleasesTheHandleAndKeepsTheError) {
    const Bytes content = serve("/held.bin", 2 * kSegment, 6);
    // A non-empty directory sits at the path the engine would use for this file's working data,
    // and that makes the engine's start fail.
    const std::string inTheWay = folder + "/held.bin.zamdownload";
    ASSERT_EQ(mkdir(inTheWay.c_str(), 0755), 0);
    std::ofstream(inTheWay + "/occupant") << "x";

    FileDownloader downloader;
    downloader.setDownloadPreference(kSegment, "", "");
    ASSERT_TRUE(downloader.setFileInfo(server.url("/held.bin"), folder, "held.bin"));
    ASSERT_TRUE(downloader.prepare());
    EXPECT_FALSE(downloader.start());
    EXPECT_EQ(downloader.getStatus(), kDownloaderIdle);
    EXPECT_FALSE(downloader.isStarted());
    EXPECT_EQ(downloader.getRemoteFileSize(), 0u);
    const int32_t errorType = downloader.getErrorType();
    EXPECT_NE(errorType, 0) << "the failed start's error stays readable";
    // The failed start released the handle, so close finds nothing to close and leaves the error
    // untouched.
    EXPECT_FALSE(downloader.close()) << "nothing is left to close";
    EXPECT_EQ(downloader.getErrorType(), errorType);

    // The synchronous download fails the same way.
    EXPECT_FALSE(downloader.downloadFileSync(server.url("/held.bin"), folder, "held.bin"));
    EXPECT_EQ(downloader.getStatus(), kDownloaderIdle);
    EXPECT_NE(downloader.getErrorType(), 0);

    // A fresh handle once the way is clear.
    test_support::removeTree(inTheWay);
    // The earlier setFileInfo is still in effect, so prepare alone builds a fresh handle.
    ASSERT_TRUE(downloader.prepare());
    ASSERT_TRUE(downloader.start());
    EXPECT_EQ(waitForEnd(downloader), kDownloaderComplete);
    EXPECT_EQ(downloaded("held.bin"), content);
}

TEST_F(FileDownloaderTest, NoHandleMadeRecordsNoEngineError) {
    // FAILS_NOTHROW_NEW is 0 under a sanitizer, and the test then skips.
    if (!FAILS_NOTHROW_NEW) GTEST_SKIP() << "the sanitizer runtime owns operator new";
    const Bytes content = serve("/c.bin", 2 * kSegment, 11);
    // A failed engine start first, so that the error it leaves is seen to be replaced.
    const std::string inTheWay = folder + "/c.bin.zamdownload";
    ASSERT_EQ(mkdir(inTheWay.c_str(), 0755), 0);
    FileDownloader downloader;
    downloader.setDownloadPreference(kSegment, "", "");
    ASSERT_TRUE(downloader.setFileInfo(server.url("/c.bin"), folder, "c.bin"));
    ASSERT_TRUE(downloader.prepare());
    ASSERT_FALSE(downloader.start());
    ASSERT_NE(downloader.getErrorType(), 0);
    test_support::removeTree(inTheWay);

    // The switch is set only around prepare, so the handle's nothrow allocation on this thread
    // fails. It is cleared again afterwards in case prepare made no such allocation.
    failNextNothrowNew = true;
    EXPECT_FALSE(downloader.prepare());
    failNextNothrowNew = false;
    EXPECT_EQ(downloader.getStatus(), kDownloaderIdle);
    EXPECT_FALSE(downloader.isStarted());
    // The error left by the failed start is replaced by zero, because no engine call ran.
    EXPECT_EQ(downloader.getErrorType(), 0);
    EXPECT_EQ(downloader.getExtendedErrorCode(), 0);
    EXPECT_FALSE(downloader.isUserActionableError());
    // With no handle made, start also refuses.
    EXPECT_FALSE(downloader.start());

    ASSERT_TRUE(downloader.prepare());
    ASSERT_TRUE(downloader.start());
    EXPECT_EQ(waitForEnd(downloader), kDownloaderComplete);
    EXPECT_EQ(downloaded("c.bin"), content);
}

TEST_F(FileDownloaderTest, FailedInitReleasesTheHandle) {
    const Bytes content =
        serve("/i.bin", 3 * kSegment, 12, R"("faults":[{"kind":"corrupt","offset":70000,"times":1}])");
    std::unique_ptr<ValidatorBase> validator = validatorFor(content);
    ASSERT_TRUE(validator);
    FileDownloader downloader;
    downloader.setValidator(validator.get());
    downloader.setDownloadPreference(kSegment, "", "");
    // The engine refuses an input without a URL.
    ASSERT_TRUE(downloader.setFileInfo("", folder, "i.bin"));
    EXPECT_FALSE(downloader.prepare());
    EXPECT_EQ(downloader.getStatus(), kDownloaderIdle) << "the handle is released";
    EXPECT_FALSE(downloader.isStarted());
    EXPECT_EQ(downloader.getErrorType(), -10) << "the engine's error is kept";
    EXPECT_FALSE(downloader.close()) << "nothing is left to close";

    // A fresh handle registers for the events once: one rejection, one line, one fetch again.
    ASSERT_TRUE(downloader.setFileInfo(server.url("/i.bin"), folder, "i.bin"));
    ASSERT_TRUE(downloader.prepare());
    ASSERT_TRUE(downloader.start());
    EXPECT_EQ(waitForEnd(downloader), kDownloaderComplete);
    EXPECT_EQ(downloaded("i.bin"), content);
    // Exactly one rejection line and two "bytes=65536-" requests show that the new handle's events
    // arrive once, not twice.
    EXPECT_EQ(log.countContaining(zezu::ERROR, "Segment 1 of size 65536 is Invalid"), 1);
    EXPECT_EQ(occurrences(server.requestLog(), "bytes=65536-"), 2u);
    downloader.close();
    downloader.setValidator(nullptr);
}

// Small files end within the engine's first passes, often before start returns: the end must
// never be overwritten by a late "downloading".
TEST_F(FileDownloaderTest, ManySmallDownloadsEachEnd) {
    // A controller that never sleeps between passes ends a small file as early as it can.
    engineTimings().controllerTickMs = 0;
    const Bytes content = serve("/tiny.bin", 100, 7);
    FileDownloader downloader;
    // The 25 synchronous and 40 polled rounds repeat the race many times on one reused object,
    // with close after each round.
    for (int i = 0; i < 25; ++i) {
        SCOPED_TRACE(i);
        const std::string name = "sync" + std::to_string(i);
        ASSERT_TRUE(downloader.downloadFileSync(server.url("/tiny.bin"), folder, name));
        EXPECT_EQ(downloaded(name), content);
        downloader.close();
    }
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        const std::string name = "polled" + std::to_string(i);
        ASSERT_TRUE(downloader.setFileInfo(server.url("/tiny.bin"), folder, name));
        ASSERT_TRUE(downloader.prepare());
        ASSERT_TRUE(downloader.start());
        // A late "downloading" status would keep waitForEnd polling until its 30-second limit, and
        // this ASSERT would then fail on the status it returns.
        ASSERT_EQ(waitForEnd(downloader), kDownloaderComplete);
        EXPECT_EQ(downloaded(name), content);
        downloader.close();
    }
}

}  // namespace
