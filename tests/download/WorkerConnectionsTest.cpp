// The connections a segmented download opens, as the loopback server sees them: a worker keeps its
// connection from one segment to the next, also behind a redirect, and after a failed transfer its
// retry goes out on a new one; over HTTP, HTTPS and a tunnel through an authenticating proxy. A
// redirect's page that stalls or trickles costs a short wait, not the download's time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "download/CookieStore.h"
#include "tests/download/EngineTestSupport.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LoopbackHttpPeer.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/ServedRequests.h"

namespace {

using namespace engine_test;
using namespace std::chrono_literals;
using test_support::HttpTestServer;
using test_support::ServedRequest;

constexpr uint32_t kSmall = 65536;
constexpr uint32_t kMiB = 1024 * 1024;

enum class Route { Http, Https, HttpsThroughProxy };

// Where /r.bin sends every request, with a body like a web server's "302 Found" page.
enum class Redirect { None, SameHost, OtherHost };

// A proxy of the test server's, which logs every request with its fields: none, one that asks
// nothing, or one that asks for "user:secret".
enum class RecordingProxy { None, AsksNothing, AsksForCredentials };

struct Download {
    std::string name;
    Route route = Route::Http;
    size_t size = 24 * kSmall + 100;
    uint32_t segment = kSmall;
    uint32_t threads = 4;
    std::string serverKeys{};  // more keys of the server's scenario for /f.bin
    Redirect redirect = Redirect::None;
    size_t redirectBody = 0;
    bool chunkedRedirectBody = false;
    // How the redirect's page comes after its head (keys of the server's scripted answer), and
    // whether only the range probe's page comes so (the others come whole at once).
    std::string redirectPageKeys{};
    bool slowPageForTheRangeProbeOnly = false;
    RecordingProxy recordingProxy = RecordingProxy::None;  // in front of the Http or Https route
    // What the recording proxy does with a connection after its 407 ("keep", "announced", "silent").
    std::string proxyChallengeClose = "keep";
    std::string proxyPassword = "secret";  // the download's
};

void PrintTo(const Download& download, std::ostream* out) { *out << download.name; }

// The TLS server and its CA for the whole suite.
struct Tls {
    std::string folder;
    std::unique_ptr<HttpTestServer> server;
};
Tls* tls = nullptr;

class WorkerConnections : public testing::TestWithParam<Download> {
protected:
    static void SetUpTestSuite() {
        tls = new Tls;
        tls->folder = test_support::makeTemporaryFolder("worker_connections_tls");
        if (test_peers::makeTestCertificates(tls->folder)) {
            tls->server = std::make_unique<HttpTestServer>(
                HttpTestServer::Options{tls->folder + "/valid.pem", tls->folder + "/server.key", 0, ""});
        }
    }
    static void TearDownTestSuite() {
        tls->server.reset();
        test_support::removeTree(tls->folder);
        delete tls;
        tls = nullptr;
    }
    void SetUp() override {
        CookieStore::shared().clear();
        for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                                 "no_proxy", "NO_PROXY"}) {
            proxyEnvironment.unset(name);
        }
    }
    void TearDown() override {
        if (server_ != nullptr) server_->openGate();
        recordingProxy_.reset();
        proxy_.reset();
        if (!proxyFolder_.empty()) test_support::removeTree(proxyFolder_);
    }

    // Serves content at /f.bin on the route's server; false (with the reason) when the route cannot be had.
    bool serve(const Download& d, const Bytes& content) {
        writeFile(contentFile, content);
        if (d.route == Route::Http) {
            server_ = &plainServer;
        } else {
            if (!tls->server) {
                skipReason_ = "the test certificates could not be made";
                return false;
            }
            server_ = tls->server.get();
            proxyEnvironment.set("SSL_CERT_FILE", tls->folder + "/ca.pem");
        }
        if (d.route == Route::HttpsThroughProxy) {
            proxyFolder_ = test_support::makeTemporaryFolder("worker_connections_proxy");
            proxy_ = std::make_unique<test_peers::TinyproxyProcess>(proxyFolder_, "user", "secret");
            if (!proxy_->running()) {
                skipReason_ = "tinyproxy could not be started (tools/install-dependencies installs it)";
                return false;
            }
            proxyEnvironment.set("https_proxy", proxy_->url());
        }
        if (d.recordingProxy != RecordingProxy::None) {
            const bool asks = d.recordingProxy == RecordingProxy::AsksForCredentials;
            recordingProxy_ = std::make_unique<HttpTestServer>(HttpTestServer::Options{
                .proxyAuth = asks ? "user:secret" : "", .proxyChallengeClose = d.proxyChallengeClose});
            proxyEnvironment.set(d.route == Route::Http ? "http_proxy" : "https_proxy", recordingProxy_->url(""));
        }
        server_->reset();
        server_->setScenario(R"({"path":"/f.bin","body_file":")" + contentFile + R"(","etag":"\"v1\"")" +
                             (d.serverKeys.empty() ? "" : "," + d.serverKeys) + "}");
        if (d.redirect != Redirect::None) {
            const std::string location =
                d.redirect == Redirect::SameHost ? "/f.bin" : server_->url("/f.bin", "localhost");
            std::string page = "<html><head><title>302 Found</title></head><body>";
            while (page.size() < d.redirectBody) page += "<p>The document has moved.</p>";
            page.resize(d.redirectBody);
            const std::string answer =
                R"("body":")" + page + R"(","chunked":)" + (d.chunkedRedirectBody ? "true" : "false");
            const std::string paced = answer + (d.redirectPageKeys.empty() ? "" : "," + d.redirectPageKeys);
            if (d.slowPageForTheRangeProbeOnly) {
                // The size probe's HEAD comes first, the range probe's GET second.
                const std::string scripted = R"({"status":302,"headers":{"Location":")" + location + R"("},)";
                server_->setScenario(R"({"path":"/r.bin","statuses":[)" + scripted + answer + "}," + scripted + paced +
                                     R"(}],"redirect":{"location":")" + location + R"(",)" + answer + "}}");
            } else {
                server_->setScenario(R"({"path":"/r.bin","redirect":{"location":")" + location + R"(",)" + paced +
                                     "}}");
            }
        }
        return true;
    }

    // The engine's input for /f.bin (or /r.bin) into out/f.bin.
    DownloadInput inputFor(const Download& d) const {
        DownloadInput input;
        input.serverPath = server_->url(d.redirect == Redirect::None ? "/f.bin" : "/r.bin");
        input.targetFolder = environment.base() + "/out";
        input.targetFileName = "f.bin";
        input.preference.segmentSize = d.segment;
        input.preference.threadCount = d.threads;
        if (d.route == Route::HttpsThroughProxy || d.recordingProxy != RecordingProxy::None) {
            input.preference.proxyUser = "user";
            input.preference.proxyPassword = d.proxyPassword;
        }
        return input;
    }

    // Downloads /f.bin and checks that the file arrived whole, within the limit; the requests the
    // server logged. `took` is the time from the start to the end (or to the limit).
    std::vector<ServedRequest> download(const Download& d, const Bytes& content, std::chrono::milliseconds limit = 60s,
                                        std::chrono::milliseconds* took = nullptr) {
        DownloadInput input = inputFor(d);
        EngineSession session;
        EXPECT_EQ(session.handle->init(&input), 0);
        const auto started = std::chrono::steady_clock::now();
        if (session.handle->start() != 0) {
            DownloadErrorInfo error;
            session.handle->getLastError(&error);
            ADD_FAILURE() << "the download did not start: " << error.errorType << " " << error.message;
            return test_support::servedRequests(*server_);
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(started + limit - std::chrono::steady_clock::now());
        EXPECT_TRUE(session.recorder.waitForEnd(std::max(left, 0ms)))
            << "the download neither ended nor failed within " << limit.count() << " ms";
        if (took != nullptr) {
            *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        }
        EXPECT_EQ(session.recorder.errors(), 0) << session.recorder.error().message;
        EXPECT_EQ(session.recorder.progress().reportedState, 5u);
        Bytes arrived;
        EXPECT_TRUE(readFile(input.targetFolder + "/f.bin", arrived));
        EXPECT_TRUE(arrived == content) << "the file did not arrive whole";
        return test_support::servedRequests(*server_);
    }

    // How often the proxy's log holds a text.
    int proxyLogCount(const std::string& text) const {
        const std::optional<std::string> log = test_support::readFileIfAny(proxyFolder_ + "/tinyproxy.log");
        int count = 0;
        for (size_t at = 0; log && (at = log->find(text, at)) != std::string::npos; ++at) {
            ++count;
        }
        return count;
    }
    // The requests the recording proxy received without credentials, and with them.
    std::pair<size_t, size_t> recordingProxyRequests() const {
        std::pair<size_t, size_t> unaskedAndOffered;
        for (const ServedRequest& request : test_support::servedRequests(*recordingProxy_)) {
            (request.fields("Proxy-Authorization").empty() ? unaskedAndOffered.first : unaskedAndOffered.second) += 1;
        }
        return unaskedAndOffered;
    }

    // The CONNECTs the proxy was asked, and the tunnels it opened: those it did not answer with 407.
    int proxyConnects() const { return proxyLogCount("): CONNECT "); }
    int proxyTunnels() const { return proxyLogCount("Established connection to host"); }

    test_support::TemporaryEnvironment environment;
    ShortEngineTimings timings;
    test_support::ScopedEnvironment proxyEnvironment;
    HttpTestServer plainServer;
    const std::string contentFile = environment.base() + "/content.bin";
    HttpTestServer* server_ = nullptr;
    std::unique_ptr<test_peers::TinyproxyProcess> proxy_;
    std::unique_ptr<HttpTestServer> recordingProxy_;
    std::string proxyFolder_;
    std::string skipReason_;
};

// The first byte a ranged GET asked for, or -1.
int64_t rangeStart(const ServedRequest& request) {
    const std::string range = request.field("Range");
    return range.rfind("bytes=", 0) == 0 ? std::strtoll(range.c_str() + 6, nullptr, 10) : -1;
}

// The ranged GETs that failed: those whose range was asked for again later at the same path. Each
// may cost a connection; a load that stalls a transfer past the engine's patience makes one more.
size_t failedTransfers(const std::vector<ServedRequest>& served) {
    size_t failed = 0;
    for (size_t i = 0; i < served.size(); ++i) {
        const std::string range = served[i].field("Range");
        if (served[i].method != "GET" || range.empty()) continue;
        for (size_t j = i + 1; j < served.size(); ++j) {
            if (served[j].method == "GET" && served[j].path == served[i].path && served[j].field("Range") == range) {
                ++failed;
                break;
            }
        }
    }
    return failed;
}

// The GETs that met the redirect at /r.bin.
size_t redirectedGets(const std::vector<ServedRequest>& served) {
    return static_cast<size_t>(std::count_if(served.begin(), served.end(), [](const ServedRequest& request) {
        return request.path == "/r.bin" && request.method == "GET";
    }));
}

class KeptConnections : public WorkerConnections {};

// The size and range probes share one connection; each worker keeps one for all its segments.
TEST_P(KeptConnections, OneConnectionPerWorkerFromSegmentToSegment) {
    const Download& d = GetParam();
    const Bytes content = randomBytes(d.size, static_cast<uint32_t>(d.size));
    if (!serve(d, content)) GTEST_SKIP() << skipReason_;
    const std::vector<ServedRequest> served = download(d, content);

    const size_t segments = (d.size + d.segment - 1) / d.segment;
    size_t gets = 0;
    for (const ServedRequest& request : served) {
        if (request.method != "GET") continue;
        ++gets;
        // The engine's own cookie header, once, on kept connections as on new ones.
        if (!d.serverKeys.empty()) {
            EXPECT_EQ(request.fields("Cookie"), std::vector<std::string>{"session=abc;"}) << rangeStart(request);
        }
    }
    EXPECT_GE(gets, segments);
    // One for the probes and one per worker, and one per failed transfer.
    const size_t allowed = d.threads + 1 + failedTransfers(served);
    const std::set<int64_t> connections = test_support::connectionsFor(served, "/f.bin");
    EXPECT_LE(connections.size(), allowed)
        << "for " << gets << " GETs of " << segments << " segments by " << d.threads << " workers";
    if (d.route == Route::HttpsThroughProxy) {
        // Each tunnel was authenticated once and carried every request of its worker.
        EXPECT_LE(static_cast<size_t>(proxyTunnels()), allowed);
        // The credentials went only in answer to the proxy's challenge, and it asked once: the
        // download's later CONNECTs carried them at once.
        EXPECT_EQ(proxyConnects() - proxyTunnels(), 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, KeptConnections,
    testing::Values(Download{.name = "HttpSmallSegments"},
                    Download{
                        .name = "HttpProductionSegments", .size = 6 * 2 * kMiB + 5, .segment = 2 * kMiB, .threads = 3},
                    Download{.name = "HttpsSmallSegments", .route = Route::Https},
                    Download{.name = "HttpsProductionSegments",
                             .route = Route::Https,
                             .size = 5 * 2 * kMiB + 5,
                             .segment = 2 * kMiB,
                             .threads = 2},
                    Download{.name = "HttpsThroughAuthenticatingProxy",
                             .route = Route::HttpsThroughProxy,
                             .size = 16 * kSmall + 7,
                             .threads = 3},
                    Download{.name = "CookiesOnEverySegment", .serverKeys = R"("set_cookie":["session=abc; Path=/"])"}),
    [](const testing::TestParamInfo<Download>& info) { return info.param.name; });

class RedirectedSegments : public WorkerConnections {};

// Every segment's request meets a redirect with a body before it reaches the file: the body is read
// and dropped, and each worker keeps one connection to each host. A body too long to read, or too
// slow, is cut, and its connection with it, but the connections to the redirect's target stay.
TEST_P(RedirectedSegments, KeepOneConnectionPerWorkerAndHost) {
    const Download& d = GetParam();
    const Bytes content = randomBytes(d.size, static_cast<uint32_t>(d.size) + 2);
    if (!serve(d, content)) GTEST_SKIP() << skipReason_;
    // A page that never comes whole is not waited for on every segment.
    const std::vector<ServedRequest> served = download(d, content, d.redirectPageKeys.empty() ? 60s : 20s);

    EXPECT_GE(redirectedGets(served), (d.size + d.segment - 1) / d.segment);
    std::map<std::string, std::set<int64_t>> connectionsByHost;
    std::string redirectingHost;
    for (const ServedRequest& request : served) {
        connectionsByHost[request.field("Host")].insert(request.connection);
        if (request.path == "/r.bin") redirectingHost = request.field("Host");
    }
    ASSERT_EQ(connectionsByHost.size(), d.redirect == Redirect::SameHost ? 1u : 2u);
    const bool cut = d.redirectBody > 64 * 1024 || !d.redirectPageKeys.empty();
    // One for the probes and one per worker on each host, and one per failed transfer.
    const size_t allowed = d.threads + 1 + failedTransfers(served);
    for (const auto& [host, connections] : connectionsByHost) {
        if (cut && host == redirectingHost) {
            EXPECT_GT(connections.size(), allowed) << "the long bodies were not cut";
            continue;
        }
        EXPECT_LE(connections.size(), allowed) << host << ", for " << served.size() << " requests";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Routes, RedirectedSegments,
    testing::Values(
        Download{.name = "HttpToAnotherHost", .redirect = Redirect::OtherHost, .redirectBody = 170},
        Download{.name = "HttpToTheSameHostChunked",
                 .redirect = Redirect::SameHost,
                 .redirectBody = 5000,
                 .chunkedRedirectBody = true},
        Download{.name = "HttpToAnotherHostProductionSegments",
                 .size = 6 * 2 * kMiB + 5,
                 .segment = 2 * kMiB,
                 .threads = 3,
                 .redirect = Redirect::OtherHost,
                 .redirectBody = 64 * 1024},
        Download{
            .name = "HttpsToAnotherHost", .route = Route::Https, .redirect = Redirect::OtherHost, .redirectBody = 170},
        Download{.name = "HttpsToTheSameHostChunked",
                 .route = Route::Https,
                 .redirect = Redirect::SameHost,
                 .redirectBody = 64 * 1024,
                 .chunkedRedirectBody = true},
        Download{.name = "HttpsToAnotherHostProductionSegments",
                 .route = Route::Https,
                 .size = 5 * 2 * kMiB + 5,
                 .segment = 2 * kMiB,
                 .threads = 2,
                 .redirect = Redirect::OtherHost,
                 .redirectBody = 300},
        Download{.name = "HttpLongBodyIsCut", .redirect = Redirect::OtherHost, .redirectBody = 64 * 1024 + 1},
        Download{.name = "HttpsLongChunkedBodyIsCut",
                 .route = Route::Https,
                 .redirect = Redirect::OtherHost,
                 .redirectBody = 200 * 1024,
                 .chunkedRedirectBody = true},
        Download{.name = "HttpStalledBodyIsCut",
                 .redirect = Redirect::OtherHost,
                 .redirectBody = 1000,
                 .redirectPageKeys = R"("length":1000,"hold_after":10)"},
        Download{.name = "HttpsTricklingChunkedBodyIsCut",
                 .route = Route::Https,
                 .redirect = Redirect::OtherHost,
                 .redirectBody = 1000,
                 .chunkedRedirectBody = true,
                 .redirectPageKeys = R"("byte_delay":0.1)"}),
    [](const testing::TestParamInfo<Download>& info) { return info.param.name; });

// What the engine promises of a redirect's page: it is read for at most this long from its head.
constexpr auto kRedirectPageWait = 2s;

class SlowRedirectPages : public WorkerConnections {};

// A redirect's page is worth a short wait only. One that stalls, never ends or trickles costs a
// download of one segment at most that wait more than the same download without the redirect (and a
// second of slack), and the range probe that meets it still finds the server's ranges. A page that
// comes whole at once is read, and its connection serves the request for the Location.
TEST_P(SlowRedirectPages, CostAtMostTheWaitAndNeverTheRanges) {
    const Download& d = GetParam();
    // A stall limit far beyond the page's wait, as in production: only the wait may end a page.
    engineTimings().stallTimeoutSeconds = 10;
    const Bytes content = randomBytes(d.size, static_cast<uint32_t>(d.size) + 3);
    if (!serve(d, content)) GTEST_SKIP() << skipReason_;
    Download direct = d;
    direct.redirect = Redirect::None;
    std::chrono::milliseconds directTook{};
    download(direct, content, 60s, &directTook);
    test_support::removeTree(environment.base() + "/out");
    server_->clearLog();

    const std::chrono::milliseconds limit = directTook + kRedirectPageWait + 1s;
    std::chrono::milliseconds took{};
    const std::vector<ServedRequest> served = download(d, content, limit, &took);
    EXPECT_LE(took, limit) << "the same download without the redirect took " << directTook.count() << " ms";
    const bool ranged = std::any_of(served.begin(), served.end(), [](const ServedRequest& request) {
        return request.method == "GET" && request.path == "/f.bin" && rangeStart(request) == 0;
    });
    EXPECT_TRUE(ranged) << "the file came as one stream without ranges, which cannot resume";
    if (d.redirectPageKeys.empty()) {
        // One connection for the probes and one for the worker, each also for the Location.
        EXPECT_LE(test_support::connectionsFor(served).size(), d.threads + 1 + failedTransfers(served));
    }
}

INSTANTIATE_TEST_SUITE_P(Pages, SlowRedirectPages,
                         testing::Values(Download{.name = "HttpPageStallsAfter10Of1000Bytes",
                                                  .size = kSmall,
                                                  .threads = 1,
                                                  .redirect = Redirect::OtherHost,
                                                  .redirectBody = 1000,
                                                  .redirectPageKeys = R"("length":1000,"hold_after":10)"},
                                         Download{.name = "HttpChunkedPageNeverEnds",
                                                  .size = kSmall,
                                                  .threads = 1,
                                                  .redirect = Redirect::SameHost,
                                                  .redirectBody = 1000,
                                                  .chunkedRedirectBody = true,
                                                  .redirectPageKeys = R"("hold_after":10)"},
                                         Download{.name = "HttpPageOf100BytesAtAByteEvery20Ms",
                                                  .size = kSmall,
                                                  .threads = 1,
                                                  .redirect = Redirect::OtherHost,
                                                  .redirectBody = 100,
                                                  .redirectPageKeys = R"("byte_delay":0.02)"},
                                         Download{.name = "HttpChunkedPageAtAByteEvery100Ms",
                                                  .size = kSmall,
                                                  .threads = 1,
                                                  .redirect = Redirect::SameHost,
                                                  .redirectBody = 1000,
                                                  .chunkedRedirectBody = true,
                                                  .redirectPageKeys = R"("byte_delay":0.1)"},
                                         Download{.name = "HttpPageComesWholeAtOnce",
                                                  .size = kSmall,
                                                  .threads = 1,
                                                  .redirect = Redirect::SameHost,
                                                  .redirectBody = 170},
                                         Download{.name = "HttpOnlyTheRangeProbesPageStalls",
                                                  .size = kSmall,
                                                  .threads = 1,
                                                  .redirect = Redirect::OtherHost,
                                                  .redirectBody = 1000,
                                                  .redirectPageKeys = R"("length":1000,"hold_after":10)",
                                                  .slowPageForTheRangeProbeOnly = true},
                                         Download{.name = "HttpsPageOf100BytesAtAByteEvery20Ms",
                                                  .route = Route::Https,
                                                  .size = kSmall,
                                                  .threads = 1,
                                                  .redirect = Redirect::SameHost,
                                                  .redirectBody = 100,
                                                  .redirectPageKeys = R"("byte_delay":0.02)"},
                                         Download{.name = "HttpProductionSegmentPageStalls",
                                                  .size = 2 * kMiB,
                                                  .segment = 2 * kMiB,
                                                  .threads = 1,
                                                  .redirect = Redirect::OtherHost,
                                                  .redirectBody = 1000,
                                                  .redirectPageKeys = R"("length":1000,"hold_after":10)"},
                                         Download{.name = "HttpsProductionSegmentChunkedPageNeverEnds",
                                                  .route = Route::Https,
                                                  .size = 2 * kMiB,
                                                  .segment = 2 * kMiB,
                                                  .threads = 1,
                                                  .redirect = Redirect::OtherHost,
                                                  .redirectBody = 1000,
                                                  .chunkedRedirectBody = true,
                                                  .redirectPageKeys = R"("hold_after":10)"},
                                         Download{.name = "HttpsProductionSegmentChunkedPageAtAByteEvery100Ms",
                                                  .route = Route::Https,
                                                  .size = 2 * kMiB,
                                                  .segment = 2 * kMiB,
                                                  .threads = 1,
                                                  .redirect = Redirect::SameHost,
                                                  .redirectBody = 1000,
                                                  .chunkedRedirectBody = true,
                                                  .redirectPageKeys = R"("byte_delay":0.1)"},
                                         Download{.name = "HttpsProductionSegmentPageComesWholeAtOnce",
                                                  .route = Route::Https,
                                                  .size = 2 * kMiB,
                                                  .segment = 2 * kMiB,
                                                  .threads = 1,
                                                  .redirect = Redirect::SameHost,
                                                  .redirectBody = 5000,
                                                  .chunkedRedirectBody = true},
                                         Download{.name = "HttpsProductionSegmentOnlyTheRangeProbesPageStalls",
                                                  .route = Route::Https,
                                                  .size = 2 * kMiB,
                                                  .segment = 2 * kMiB,
                                                  .threads = 1,
                                                  .redirect = Redirect::SameHost,
                                                  .redirectBody = 1000,
                                                  .redirectPageKeys = R"("length":1000,"hold_after":10)",
                                                  .slowPageForTheRangeProbeOnly = true}),
                         [](const testing::TestParamInfo<Download>& info) { return info.param.name; });

class RetriedSegments : public WorkerConnections {};

// A transfer that failed leaves its connection behind: the segment's retry, and every later
// request, go out on others, and the other workers keep theirs.
TEST_P(RetriedSegments, RetryGoesOutOnANewConnection) {
    const Download& d = GetParam();
    const Bytes content = randomBytes(d.size, static_cast<uint32_t>(d.size) + 1);
    if (!serve(d, content)) GTEST_SKIP() << skipReason_;
    const std::vector<ServedRequest> served = download(d, content);

    const int64_t failedStart = 5 * int64_t{kSmall};
    int64_t failedConnection = -1;
    size_t failedAt = 0;
    int tries = 0;
    for (size_t i = 0; i < served.size(); ++i) {
        if (served[i].method != "GET" || rangeStart(served[i]) != failedStart) continue;
        if (++tries == 1) {
            failedConnection = served[i].connection;
            failedAt = i;
        }
    }
    ASSERT_GE(tries, 2) << "the segment was not fetched again";
    for (size_t i = failedAt + 1; i < served.size(); ++i) {
        EXPECT_NE(served[i].connection, failedConnection) << "request " << i << " went out on the failed connection";
    }
    EXPECT_LE(test_support::connectionsFor(served, "/f.bin").size(), d.threads + 1 + failedTransfers(served));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RetriedSegments,
    testing::Values(
        Download{.name = "ServerClosesMidSegment",
                 .threads = 2,
                 .serverKeys = R"("faults":[{"kind":"drop","after_bytes":1000,"range_start":327680}])"},
        Download{.name = "ServerResetsMidSegment",
                 .threads = 2,
                 .serverKeys = R"("faults":[{"kind":"drop","reset":true,"after_bytes":1000,"range_start":327680}])"},
        // The server never sends the rest: the engine gives the transfer up and cancels it.
        Download{.name = "ServerHoldsASegment",
                 .threads = 2,
                 .serverKeys = R"("faults":[{"kind":"gate","after_bytes":1000,"range_start":327680}])"},
        Download{.name = "HttpsServerClosesMidSegment",
                 .route = Route::Https,
                 .threads = 2,
                 .serverKeys = R"("faults":[{"kind":"drop","after_bytes":1000,"range_start":327680}])"}),
    [](const testing::TestParamInfo<Download>& info) { return info.param.name; });

class ProxyCredentials : public WorkerConnections {};

// Stored proxy credentials go to a proxy only in answer to its challenge. Once it has asked, the
// download's later requests to it carry them at once: it asks once per download, not per segment,
// and over HTTPS each worker keeps its one authenticated tunnel. The same when the proxy closes the
// connection after its 407, saying so or not.
TEST_P(ProxyCredentials, GoOnlyToAProxyThatAskedAndItAsksOnce) {
    const Download& d = GetParam();
    const Bytes content = randomBytes(d.size, static_cast<uint32_t>(d.size) + 2);
    if (!serve(d, content)) GTEST_SKIP() << skipReason_;
    const std::vector<ServedRequest> served = download(d, content);

    const auto [unasked, offered] = recordingProxyRequests();
    if (d.recordingProxy == RecordingProxy::AsksNothing) {
        EXPECT_EQ(offered, 0u) << "the credentials went to a proxy that never asked for them";
        EXPECT_GT(unasked, 0u) << "the download bypassed the proxy";
    } else {
        EXPECT_EQ(unasked, 1u) << "the proxy had to ask more than once";
        EXPECT_GT(offered, 0u);
    }
    if (d.route == Route::Https) {
        EXPECT_LE(test_support::connectionsFor(served, "/f.bin").size(), d.threads + 1 + failedTransfers(served));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ProxyCredentials,
    testing::Values(Download{.name = "HttpThroughAProxyThatAsksNothing", .recordingProxy = RecordingProxy::AsksNothing},
                    Download{.name = "HttpsThroughAProxyThatAsksNothing",
                             .route = Route::Https,
                             .recordingProxy = RecordingProxy::AsksNothing},
                    Download{.name = "HttpThroughAProxyThatAsks", .recordingProxy = RecordingProxy::AsksForCredentials},
                    Download{.name = "HttpsThroughAProxyThatAsks",
                             .route = Route::Https,
                             .recordingProxy = RecordingProxy::AsksForCredentials},
                    Download{.name = "HttpThroughAProxyThatClosesAfterAsking",
                             .recordingProxy = RecordingProxy::AsksForCredentials,
                             .proxyChallengeClose = "silent"},
                    Download{.name = "HttpsThroughAProxyThatClosesAfterAsking",
                             .route = Route::Https,
                             .recordingProxy = RecordingProxy::AsksForCredentials,
                             .proxyChallengeClose = "silent"},
                    Download{.name = "HttpThroughAProxyThatClosesAfterAskingProductionSegments",
                             .size = 5 * 2 * kMiB + 5,
                             .segment = 2 * kMiB,
                             .threads = 3,
                             .recordingProxy = RecordingProxy::AsksForCredentials,
                             .proxyChallengeClose = "silent"},
                    Download{.name = "HttpsThroughAProxyThatClosesAfterAskingProductionSegments",
                             .route = Route::Https,
                             .size = 5 * 2 * kMiB + 5,
                             .segment = 2 * kMiB,
                             .threads = 3,
                             .recordingProxy = RecordingProxy::AsksForCredentials,
                             .proxyChallengeClose = "silent"},
                    Download{.name = "HttpThroughAProxyThatSaysItCloses",
                             .recordingProxy = RecordingProxy::AsksForCredentials,
                             .proxyChallengeClose = "announced"},
                    Download{.name = "HttpsThroughAProxyThatSaysItCloses",
                             .route = Route::Https,
                             .recordingProxy = RecordingProxy::AsksForCredentials,
                             .proxyChallengeClose = "announced"}),
    [](const testing::TestParamInfo<Download>& info) { return info.param.name; });

class RefusedProxyCredentials : public WorkerConnections {};

// A proxy that refuses the credentials stops the download at its start with the proxy-authentication
// error (-8, the client is to ask for others), after it was offered them once: one request without
// them and one with, however the proxy ends the connection after its 407.
TEST_P(RefusedProxyCredentials, StopTheDownloadAfterOneTry) {
    const Download& d = GetParam();
    const Bytes content = randomBytes(d.size, static_cast<uint32_t>(d.size) + 3);
    if (!serve(d, content)) GTEST_SKIP() << skipReason_;
    DownloadInput input = inputFor(d);
    EngineSession session;
    ASSERT_EQ(session.handle->init(&input), 0);
    EXPECT_EQ(session.handle->start(), -1);
    DownloadErrorInfo error;
    session.handle->getLastError(&error);
    EXPECT_EQ(error.errorType, -8) << error.message;
    EXPECT_EQ(error.action, 0);
    EXPECT_EQ(recordingProxyRequests(), std::make_pair(size_t{1}, size_t{1}));
    EXPECT_TRUE(test_support::servedRequests(*server_).empty()) << "a request got through the proxy";
}

INSTANTIATE_TEST_SUITE_P(Proxies, RefusedProxyCredentials,
                         testing::Values(Download{.name = "HttpKeptConnection",
                                                  .recordingProxy = RecordingProxy::AsksForCredentials,
                                                  .proxyPassword = "wrong"},
                                         Download{.name = "HttpsKeptConnection",
                                                  .route = Route::Https,
                                                  .recordingProxy = RecordingProxy::AsksForCredentials,
                                                  .proxyPassword = "wrong"},
                                         Download{.name = "HttpClosedSilently",
                                                  .recordingProxy = RecordingProxy::AsksForCredentials,
                                                  .proxyChallengeClose = "silent",
                                                  .proxyPassword = "wrong"},
                                         Download{.name = "HttpsClosedSilently",
                                                  .route = Route::Https,
                                                  .recordingProxy = RecordingProxy::AsksForCredentials,
                                                  .proxyChallengeClose = "silent",
                                                  .proxyPassword = "wrong"},
                                         Download{.name = "HttpsClosedSaidSo",
                                                  .route = Route::Https,
                                                  .recordingProxy = RecordingProxy::AsksForCredentials,
                                                  .proxyChallengeClose = "announced",
                                                  .proxyPassword = "wrong"}),
                         [](const testing::TestParamInfo<Download>& info) { return info.param.name; });

}  // namespace
