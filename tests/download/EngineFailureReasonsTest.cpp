// What the engine's log (DOZ.log, threshold INFO) says when a download fails: why, at ERROR, once
// a run of the download however many jobs and tries meet the same failure.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "tests/download/EngineFaultSupport.h"
#include "tests/support/LoopbackHttpPeer.h"

namespace {

using namespace engine_test;

constexpr uint32_t kSegment = 65536;

class EngineFailureReasonsTest : public LoopbackEngineTest {
protected:
    std::vector<std::string> engineLog() const {
        std::vector<std::string> lines;
        std::ifstream in(environment.home() + "/Library/Logs/MorvaneStudio/MVD/ZarvoDownload/DOZ.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    // The ERROR lines that hold every one of the texts.
    std::vector<std::string> errorLines(const std::vector<std::string>& texts) const {
        std::vector<std::string> found;
        for (const std::string& line : engineLog()) {
            bool all = line.find("[ERROR]") != std::string::npos;
            for (const std::string& text : texts) all = all && line.find(text) != std::string::npos;
            if (all) found.push_back(line);
        }
        return found;
    }

    size_t linesWith(const std::string& text) const {
        size_t count = 0;
        for (const std::string& line : engineLog()) count += line.find(text) != std::string::npos ? 1 : 0;
        return count;
    }

    std::string wholeLog() const {
        std::string all;
        for (const std::string& line : engineLog()) all += line + "\n";
        return all;
    }

    void serve(const std::string& keys, size_t size) {
        writeFile(content, randomBytes(size, static_cast<uint32_t>(size)));
        server.setScenario(R"({"path":"/f.bin","body_file":")" + content + R"(",)" + keys + "}");
    }
};

// The file changes on the server while a dozen jobs fetch it.
struct ChangedFile {
    const char* name;
    const char* keys;    // the path's ETag and its changes
    int32_t errorType;   // what the client is told
    const char* reason;  // what the one line says after the URL
};

void PrintTo(const ChangedFile& change, std::ostream* out) { *out << change.name; }

class ChangedFileTest : public EngineFailureReasonsTest, public testing::WithParamInterface<ChangedFile> {};

TEST_P(ChangedFileTest, IsLoggedOnceWithTheUrlAndWhatChanged) {
    constexpr uint64_t kSize = 64ull * kSegment;
    serve(GetParam().keys, kSize);
    EngineSession session;
    DownloadInput in = inputFor("/f.bin", kSegment, 12);
    ASSERT_EQ(session.handle->init(&in), 0);
    ASSERT_EQ(session.handle->start(), 0);
    ASSERT_TRUE(session.recorder.waitForEnd());
    EXPECT_EQ(session.recorder.error().errorType, GetParam().errorType) << session.recorder.error().message;
    const std::vector<std::string> lines = errorLines({"the file has changed on the server: " + server.url("/f.bin")});
    ASSERT_EQ(lines.size(), 1u) << wholeLog();
    EXPECT_NE(lines[0].find(GetParam().reason), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedFileTest,
    testing::Values(ChangedFile{"AnotherTag", R"("etag":"\"v1\"","changes":[{"after_requests":5,"etag":"\"v2\""}])",
                                -55, R"(began as ETag "v1" and is now ETag "v2")"},
                    ChangedFile{"WeakThenAnotherTag",
                                R"("etag":"W/\"v1\"","changes":[{"after_requests":1,"etag":"\"v1\""},)"
                                R"({"after_requests":5,"etag":"\"v2\""}])",
                                -55, R"(began as ETag W/"v1" and is now ETag "v2")"},
                    // Without a tag the complete length in Content-Range tells.
                    ChangedFile{"AnotherLengthWithoutATag",
                                R"("etag":null,"changes":[{"after_requests":5,"size":4194804,"seed":3}])", -40,
                                "began as ETag (none), 4194304 bytes and is now ETag (none), 4194804 bytes"}),
    [](const testing::TestParamInfo<ChangedFile>& info) { return info.param.name; });

TEST_F(EngineFailureReasonsTest, AResumeRefusedForAChangedFileSaysWhy) {
    serve(R"("etag":"\"v1\"","throttle":300000)", 16 * kSegment);
    EngineSession session;
    DownloadInput in = inputFor("/f.bin", kSegment, 4);
    ASSERT_EQ(session.handle->init(&in), 0);
    ASSERT_EQ(session.handle->start(), 0);
    ASSERT_TRUE(session.recorder.waitForEvent(kEventSegmentWritten, 1));
    ASSERT_EQ(session.handle->pause(), 0);
    serve(R"("etag":"\"v2\"")", 16 * kSegment);
    EXPECT_EQ(session.handle->resume(), -999);
    const std::vector<std::string> lines = errorLines({"the file has changed on the server: " + server.url("/f.bin")});
    ASSERT_EQ(lines.size(), 1u) << wholeLog();
    EXPECT_NE(lines[0].find(R"(began as ETag "v1" and is now ETag "v2")"), std::string::npos) << lines[0];
}

// A certificate the client cannot accept: the transport's own words, beside what the engine took
// the failure for.
struct RefusedCertificate {
    const char* name;
    const char* certificate;
    const char* transportText;
    const char* classified;
};

void PrintTo(const RefusedCertificate& refused, std::ostream* out) { *out << refused.name; }

class RefusedCertificateTest : public EngineFailureReasonsTest,
                               public testing::WithParamInterface<RefusedCertificate> {};

TEST_P(RefusedCertificateTest, TheTransportsTextIsLogged) {
    const std::string tls = environment.base() + "/tls";
    ASSERT_TRUE(test_peers::makeTestCertificates(tls));
    test_support::HttpTestServer::Options options;
    options.certFile = tls + "/" + GetParam().certificate;
    options.keyFile = tls + "/server.key";
    test_support::HttpTestServer secure(options);
    writeFile(content, randomBytes(3 * kSegment, 5));
    secure.setScenario(R"({"path":"/s.bin","body_file":")" + content + R"(","etag":"\"s1\""})");
    ::setenv("SSL_CERT_FILE", (tls + "/ca.pem").c_str(), 1);
    EngineSession session;
    DownloadInput in = inputFor("/s.bin", kSegment, 4);
    in.serverPath = secure.url("/s.bin");
    ASSERT_EQ(session.handle->init(&in), 0);
    EXPECT_LT(session.handle->start(), 0);
    ::unsetenv("SSL_CERT_FILE");
    DownloadErrorInfo error;
    session.handle->getLastError(&error);
    EXPECT_EQ(error.errorType, -40);
    const std::vector<std::string> lines =
        errorLines({"the transfer of " + secure.url("/s.bin") + " failed: ", GetParam().transportText});
    ASSERT_EQ(lines.size(), 1u) << wholeLog();
    EXPECT_NE(lines[0].find(GetParam().classified), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, RefusedCertificateTest,
    testing::Values(RefusedCertificate{"Untrusted", "unknown-ca.pem",
                                       "SSL certificate problem: unable to get local issuer certificate",
                                       "(error type 5, code 20: "},
                    RefusedCertificate{"ForAnotherHost", "wrong-host.pem", "'127.0.0.1'", "(error type 5, code "}),
    [](const testing::TestParamInfo<RefusedCertificate>& info) { return info.param.name; });

TEST_F(EngineFailureReasonsTest, AFailureEveryTryMeetsIsExplainedOnceARun) {
    // Segment 0 is cut off on every try: retried until the limit asks the client, twice.
    serve(R"("etag":"\"v1\"","faults":[{"kind":"drop","after_bytes":0,"times":-1,"range_start":0}])", 3 * kSegment);
    EngineSession session;
    DownloadInput in = inputFor("/f.bin", kSegment, 1);
    ASSERT_EQ(session.handle->init(&in), 0);
    ASSERT_EQ(session.handle->start(), 0);
    const std::string reason = "the transfer of " + server.url("/f.bin") + " failed: ";
    for (size_t run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        ASSERT_TRUE(session.recorder.waitForEnd());
        EXPECT_EQ(session.recorder.error().errorType, -45) << session.recorder.error().message;
        EXPECT_GE(linesWith("Http connection dropped"), 12 * run) << "the tries were fewer than the limit";
        const std::vector<std::string> lines = errorLines({reason});
        ASSERT_EQ(lines.size(), run) << wholeLog();
        EXPECT_NE(lines.back().find("(error type 8, code -4: Connection Dropped)"), std::string::npos) << lines.back();
        session.recorder.rearm();
        if (run == 1) {
            ASSERT_EQ(session.handle->resume(), 0);
        }
    }
}

TEST_F(EngineFailureReasonsTest, AProbeRetriedUntilItGivesUpIsExplainedOnceWithoutTheCredentials) {
    const int port = freeLoopbackPort();
    ASSERT_NE(port, 0);
    EngineSession session;
    DownloadInput in = inputFor("/f.bin", kSegment, 4);
    in.serverPath = "http://someone:secret@127.0.0.1:" + std::to_string(port) + "/f.bin";
    ASSERT_EQ(session.handle->init(&in), 0);
    EXPECT_LT(session.handle->start(), 0);
    EXPECT_GT(linesWith("ERROR_HTTP_CONNECTION_ERR"), 1u) << "the probe was not retried";
    const std::vector<std::string> lines =
        errorLines({"the transfer of http://127.0.0.1:" + std::to_string(port) + "/f.bin failed: "});
    ASSERT_EQ(lines.size(), 1u) << wholeLog();
    EXPECT_NE(lines[0].find("(error type 8, code 111: "), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("secret"), std::string::npos) << lines[0];
}

// A proxy whose password holds a character a URL does not allow there, as people write it into
// http_proxy: the transport refuses the proxy quoting it whole, and the log keeps the reason
// without the password.
TEST_F(EngineFailureReasonsTest, AProxyRefusedByTheTransportIsExplainedWithoutItsCredentials) {
    const char* const proxies[] = {"http://someone:pa@ss@127.0.0.1:3128", "http://someone:pa#ss@127.0.0.1:3128",
                                   "ftp://someone:pass@127.0.0.1:3128"};
    for (const char* proxy : proxies) {
        SCOPED_TRACE(proxy);
        std::vector<std::pair<std::string, std::string>> saved;
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"}) {
            if (const char* value = ::getenv(name)) saved.emplace_back(name, value);
            ::unsetenv(name);
        }
        ::setenv("http_proxy", proxy, 1);
        {
            EngineSession session;
            DownloadInput in = inputFor("/f.bin", kSegment, 4);
            ASSERT_EQ(session.handle->init(&in), 0);
            EXPECT_LT(session.handle->start(), 0);
        }
        ::unsetenv("http_proxy");
        for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
        const std::vector<std::string> lines = errorLines({"the transfer of " + server.url("/f.bin") + " failed: "});
        ASSERT_FALSE(lines.empty()) << wholeLog();
        EXPECT_NE(lines.back().find("127.0.0.1:3128"), std::string::npos) << lines.back();
        const std::string log = wholeLog();
        for (const char* secret : {"pa@ss", "pa#ss", "someone:pass"}) {
            EXPECT_EQ(log.find(secret), std::string::npos) << "the proxy's password is in the log:\n" << log;
        }
    }
}

}  // namespace
