// Exchanges through one connection cache against the loopback test server, over HTTP and HTTPS:
// which connection each request went out on, and what each request carried.
#include "platform/HttpConnectionCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/HttpTransfer.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LoopbackHttpPeer.h"
#include "tests/support/ServedRequests.h"
#include "tests/support/TemporaryEnvironment.h"

namespace {

using platform::HttpConnectionCache;
using platform::HttpFailure;
using platform::HttpMethod;
using platform::HttpTransfer;
using platform::HttpTransferRequest;
using test_support::HttpTestServer;
using test_support::ServedRequest;

// /f serves this many bytes. The ranged test reads three 65536-byte ranges inside it, ending at
// byte 196607.
constexpr int kSize = 200000;

// A number of the server's info about /f ("held", "requests").
int64_t infoNumber(HttpTestServer& server, const std::string& key) {
    const std::string text = server.info("/f");
    // The key is searched as "key": with its quotes and colon, so one key's name inside another's
    // value does not match.
    const size_t at = text.find("\"" + key + "\":");
    // The number starts key.size() + 3 characters past the match: the two quotes and the colon.
    // For "held" in {"held":1} that is 4 + 3 = 7 past the opening quote, which lands on 1. A
    // missing key gives -1.
    return at == std::string::npos ? -1 : std::strtoll(text.c_str() + at + key.size() + 3, nullptr, 10);
}

// One plain and one TLS server with the CA that trusts the latter, for the whole suite.
struct Servers {
    std::string folder;
    std::unique_ptr<HttpTestServer> plain;
    std::unique_ptr<HttpTestServer> tls;
};
// Created in SetUpTestSuite and deleted in TearDownTestSuite, so the certificates and both servers
// are made once and shared by every test of the suite and by both parameter values.
Servers* servers = nullptr;

// The parameter picks the scheme: true runs every test against the TLS server, false against the
// plain one.
class HttpConnectionCacheTest : public testing::TestWithParam<bool> {
protected:
    static void SetUpTestSuite() {
        servers = new Servers;
        servers->folder = test_support::makeTemporaryFolder("connection-cache");
        // The certificates must exist before the TLS server starts, because its options name
        // valid.pem and server.key in this folder.
        ASSERT_TRUE(test_peers::makeTestCertificates(servers->folder));
        servers->plain = std::make_unique<HttpTestServer>();
        servers->tls = std::make_unique<HttpTestServer>(
            HttpTestServer::Options{servers->folder + "/valid.pem", servers->folder + "/server.key", 0, ""});
    }
    static void TearDownTestSuite() {
        // Both servers are destroyed before their folder, which holds the TLS server's certificate
        // and key.
        servers->plain.reset();
        servers->tls.reset();
        test_support::removeTree(servers->folder);
        delete servers;
        servers = nullptr;
    }
    // Each test starts from server().reset() and the default scenario, so what an earlier test set
    // on the shared server does not carry over.
    void SetUp() override {
        server().reset();
        setScenario("");
    }
    // Opening the gate releases a body the server may still hold after an assertion stopped a test
    // early.
    void TearDown() override { server().openGate(); }

    HttpTestServer& server() { return GetParam() ? *servers->tls : *servers->plain; }

    // /f serves kSize bytes, with the scenario keys given.
    void setScenario(const std::string& keys) {
        // Example: setScenario(R"("sink":true)") sends
        // {"path":"/f","size":200000,"etag":"\"v1\"","sink":true}, and an empty keys argument
        // leaves off the trailing comma.
        server().setScenario(R"({"path":"/f","size":)" + std::to_string(kSize) + R"(,"etag":"\"v1\"")" +
                             (keys.empty() ? "" : "," + keys) + "}");
    }

    HttpTransferRequest requestFor(HttpMethod method = HttpMethod::Get, const std::string& host = "127.0.0.1") {
        HttpTransferRequest request;
        request.url = server().url("/f", host);
        request.method = method;
        // Empty proxy settings make the requests go straight to the loopback server.
        request.proxySettings = std::make_shared<const platform::ProxySettings>("", "", "");
        // The CA file is set on every request, including plain ones, so a request built here works
        // against either server.
        request.caFile = servers->folder + "/ca.pem";
        request.deadline = std::chrono::seconds(20);
        return request;
    }

    // Runs one exchange; the body it delivered.
    std::string run(const HttpTransferRequest& request, HttpConnectionCache* cache,
                    HttpFailure expected = HttpFailure::None) {
        // The transfer lives only for this call, so a test can inspect its connection only through
        // the server's log.
        HttpTransfer transfer(request, cache);
        std::string body;
        transfer.setBodyCallback([&](const char* data, std::size_t size) {
            body.append(data, size);
            return true;
        });
        const auto& outcome = transfer.run();
        // A failure other than the expected one is reported but does not stop the test; the body
        // delivered so far is still returned.
        EXPECT_EQ(outcome.failure, expected) << outcome.message;
        return body;
    }

    // Runs the exchange; with cancelWhenHeld a cancel comes from another thread once the server holds
    // the rest of its body.
    const platform::HttpOutcome& runCancellingWhenHeld(HttpTransfer& transfer, bool cancelWhenHeld) {
        // The canceller waits on the server's own report that it holds /f's body, so the cancel
        // lands mid-body and not before or after the exchange.
        std::thread canceller;
        if (cancelWhenHeld) {
            canceller = std::thread([&] {
                EXPECT_TRUE(server().waitUntilHeld("/f"));
                transfer.cancel();
            });
        }
        const auto& outcome = transfer.run();
        // The thread is joined before returning, because its lambda refers to this transfer and
        // this fixture.
        if (canceller.joinable()) canceller.join();
        // The reference points into the caller's transfer and stays valid as long as that
        // transfer.
        return outcome;
    }

    // A reset that beats the last bytes to the client reads as a short body.
    static void expectFailure(const platform::HttpOutcome& outcome, HttpFailure expected, bool serverReset) {
        // Example: a reset case expects Receive, but when the reset arrives before the client has
        // read all sent bytes, PartialBody passes too.
        EXPECT_TRUE(outcome.failure == expected || (serverReset && outcome.failure == HttpFailure::PartialBody))
            << static_cast<int>(outcome.failure) << " " << outcome.message;
    }

    // The connections of the requests for /f, in the order the requests came.
    std::vector<int64_t> connections() {
        // Requests for other paths, if any, are left out, so the indexes the tests use count only
        // exchanges for /f.
        std::vector<int64_t> order;
        for (const ServedRequest& request : test_support::servedRequests(server())) {
            if (request.path == "/f") order.push_back(request.connection);
        }
        return order;
    }
};

TEST_P(HttpConnectionCacheTest, ExchangesOfOneCacheShareOneConnection_OthersHaveTheirOwn) {
    HttpConnectionCache cache;
    // The three ranges are 0–65535, 65536–131071 and 131072–196607, each 65536 bytes long.
    for (uint64_t first : {0, 65536, 131072}) {
        HttpTransferRequest request = requestFor();
        request.range = platform::HttpByteRange{first, first + 65535};
        EXPECT_EQ(run(request, &cache).size(), 65536u);
    }
    // A HEAD and a full GET follow through the same cache. Together with the ranges, the cache's
    // requests fill order[0] through order[4].
    run(requestFor(HttpMethod::Head), &cache);
    EXPECT_EQ(run(requestFor(), &cache).size(), static_cast<size_t>(kSize));
    for (int i = 0; i < 2; ++i) {
        // Two exchanges without a cache follow and become order[5] and order[6]: 3 + 1 + 1 + 2 = 7
        // requests.
        run(requestFor(), nullptr);
    }
    const std::vector<int64_t> order = connections();
    ASSERT_EQ(order.size(), 7u);
    for (size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(order[i], order[0]) << "request " << i << " of the cache opened a connection of its own";
    }
    EXPECT_NE(order[5], order[0]);
    // Distinct connections for the two uncached exchanges show the first did not stay open for the
    // second to reuse.
    EXPECT_NE(order[6], order[5]) << "an exchange without a cache left its connection open";
}

// What the next request through the kept handle carries, after each kind of first request.
TEST_P(HttpConnectionCacheTest, NothingOfOneRequestReachesTheNext) {
    // Each case pairs the first request's scenario with the first request itself. The follow-up is
    // always a plain GET from requestFor.
    struct Case {
        const char* name;
        std::string scenario;
        HttpTransferRequest first;
        bool sameConnection = true;  // false: other credentials never use the first's connection
    };
    std::vector<Case> cases;
    {
        HttpTransferRequest post = requestFor(HttpMethod::Post);
        post.body = "field=value";
        post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-First", "1"}};
        // The sink key is set with the POSTs so the server accepts their bodies.
        cases.push_back({"a POST with a body", R"("sink":true)", post});
    }
    cases.push_back({"a HEAD", "", requestFor(HttpMethod::Head)});
    {
        HttpTransferRequest ranged = requestFor();
        ranged.range = platform::HttpByteRange{100, 199};
        ranged.cookieHeader = "a=1;";
        ranged.userAgent = "First/1";
        ranged.headers = {{"X-First", "1"}};
        cases.push_back({"a ranged GET with cookies, agent and a field", "", ranged});
    }
    {
        HttpTransferRequest authenticated = requestFor();
        authenticated.offerServerCredentials = true;
        authenticated.serverUserName = "user";
        authenticated.serverPassword = "secret";
        // The server's first answer is a 401 and the credentials make the retry. The follow-up GET
        // carries no credentials, so it is not expected on that connection.
        cases.push_back({"a GET that answered a 401 with credentials", R"("statuses":[401])", authenticated, false});
    }
    {
        HttpTransferRequest renamed = requestFor(HttpMethod::Post);
        // methodName overrides the verb on the wire: a POST request with a body goes out as PUT.
        renamed.methodName = "PUT";
        renamed.body = "x";
        cases.push_back({"a POST sent as PUT", R"("sink":true)", renamed});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().clearLog();
        setScenario(c.scenario);
        // Each case has a fresh cache, so the follow-up can only inherit from this case's first
        // request.
        HttpConnectionCache cache;
        HttpTransfer first(c.first, &cache);
        const auto& outcome = first.run();
        EXPECT_TRUE(outcome.completed()) << outcome.message;
        EXPECT_EQ(run(requestFor(), &cache).size(), static_cast<size_t>(kSize));

        const std::vector<ServedRequest> served = test_support::servedRequests(server());
        // At least two requests are needed; the 401 case logs three: the challenge, the retry and
        // the follow-up.
        ASSERT_GE(served.size(), 2u);
        // The follow-up is the last request logged; it is compared with the front, which is the
        // first request's connection.
        const ServedRequest& next = served.back();
        if (c.sameConnection) {
            EXPECT_EQ(next.connection, served.front().connection) << "the second request opened a connection";
        }
        EXPECT_EQ(next.method, "GET");
        // The follow-up set none of these fields, and requestFor sends no body. Any of them
        // present here came from the first request through the kept handle.
        for (const char* field : {"Range", "Cookie", "User-Agent", "X-First", "Authorization", "Content-Length",
                                  "Content-Type", "Transfer-Encoding"}) {
            EXPECT_TRUE(next.fields(field).empty()) << field << ": " << next.field(field);
        }
    }
}

// After an exchange that did not end well, the next one goes out on a new connection, and the
// cache serves on.
TEST_P(HttpConnectionCacheTest, AConnectionThatFailedOrWasClosedIsNeverUsedAgain) {
    // The five ways the second exchange ends: two closes by the server, two ends by the client's
    // own side, and one close the answer asked for.
    enum class End { ServerClosed, ServerReset, CallbackAborted, Cancelled, ServerSaidClose };
    struct Case {
        const char* name;
        std::string scenario;  // of the second request
        End end;
        HttpFailure failure;
    } cases[] = {
        {"the server closed mid-body", R"("faults":[{"kind":"drop","after_bytes":1000}])", End::ServerClosed,
         HttpFailure::PartialBody},
        {"the server reset mid-body", R"("faults":[{"kind":"drop","after_bytes":1000,"reset":true}])", End::ServerReset,
         HttpFailure::Receive},
        {"the body callback refused the body", "", End::CallbackAborted, HttpFailure::Aborted},
        {"a cancel while the server holds the body", R"("faults":[{"kind":"gate","after_bytes":1000}])", End::Cancelled,
         HttpFailure::Cancelled},
        {"the answer said Connection: close", R"("headers":{"Connection":"close"})", End::ServerSaidClose,
         HttpFailure::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().clearLog();
        setScenario("");
        HttpConnectionCache cache;
        // The first exchange leaves its connection in the cache; the second takes it and then ends
        // in the way the case names.
        run(requestFor(), &cache);
        setScenario(c.scenario);

        HttpTransfer second(requestFor(), &cache);
        // Only the CallbackAborted case refuses the body; every other case takes it all.
        second.setBodyCallback([&](const char*, std::size_t) { return c.end != End::CallbackAborted; });
        expectFailure(runCancellingWhenHeld(second, c.end == End::Cancelled), c.failure, c.end == End::ServerReset);
        // The cancel ended the exchange while the server still held the rest of its body.
        if (c.end == End::Cancelled) {
            // held equal to 1 shows the cancel came while the server's gate was still shut.
            EXPECT_EQ(infoNumber(server(), "held"), 1);
        }
        // The gate is opened so the server lets go of a body it may still hold before the next
        // exchange.
        server().openGate();

        setScenario("");
        EXPECT_EQ(run(requestFor(), &cache).size(), static_cast<size_t>(kSize));
        const std::vector<int64_t> order = connections();
        // Three requests for /f: the first, the one that ended badly, and the follow-up.
        ASSERT_EQ(order.size(), 3u);
        EXPECT_EQ(order[1], order[0]) << "the second exchange did not use the kept connection";
        // The follow-up must open a new connection, even in the Connection: close case, where the
        // second exchange succeeded.
        EXPECT_NE(order[2], order[1]) << "the connection was used again";
    }
}

// With connections kept to two hosts (two names of the loopback address), an exchange ended by its
// own side (a callback that refused the answer, a cancel) closes its connection only: the other host's
// connection serves on, and a new connection resumes the TLS session. A failure of the transport
// closes both and forgets the sessions.
TEST_P(HttpConnectionCacheTest, AnExchangeEndedByItsOwnSideClosesOnlyItsOwnConnection) {
    enum class End { CallbackRefused, CallbackRefusedTheHead, Cancelled, CancelledWhilePaused, ServerReset };
    struct Case {
        const char* name;
        std::string scenario;  // of the exchange that ends early
        End end;
        HttpFailure failure;
        bool othersKept;
    } cases[] = {
        {"the body callback refused the body", "", End::CallbackRefused, HttpFailure::Aborted, true},
        {"the header callback refused the head", "", End::CallbackRefusedTheHead, HttpFailure::Aborted, true},
        {"a cancel while the server holds the body", R"("faults":[{"kind":"gate","after_bytes":1000}])", End::Cancelled,
         HttpFailure::Cancelled, true},
        {"a cancel while the body is paused", "", End::CancelledWhilePaused, HttpFailure::Cancelled, true},
        {"the server reset mid-body", R"("faults":[{"kind":"drop","after_bytes":1000,"reset":true}])", End::ServerReset,
         HttpFailure::Receive, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server().clearLog();
        setScenario("");
        HttpConnectionCache cache;
        // Two warm-up exchanges to two names of the loopback address leave two connections in the
        // cache, one for each host.
        run(requestFor(HttpMethod::Get, "127.0.0.1"), &cache);
        run(requestFor(HttpMethod::Get, "localhost"), &cache);
        setScenario(c.scenario);

        HttpTransfer early(requestFor(HttpMethod::Get, "127.0.0.1"), &cache);
        early.setHeaderCallback([&](const platform::HttpHeaderEvent& event) {
            // Only the head's End event is refused, and only in its own case; the status line and
            // fields go through first.
            return c.end != End::CallbackRefusedTheHead || event.kind != platform::HttpHeaderEvent::Kind::End;
        });
        std::atomic<bool> paused{false};
        early.setBodyCallback([&](const char*, std::size_t) {
            // The body is paused once, from within the body callback, on its first chunk; the loop
            // below then sees paused and cancels.
            if (c.end == End::CancelledWhilePaused && !paused.load()) {
                early.pauseBody(true);
                paused.store(true);
            }
            return c.end != End::CallbackRefused;
        });
        if (c.end == End::CancelledWhilePaused) {
            // The exchange is driven by start and pump until the pause takes hold. pump returns
            // true once it has finished, which also ends the loop.
            early.start();
            while (!paused.load() && !early.pump(std::chrono::milliseconds(100))) {
            }
            // The cancel comes while the body is paused; the run that follows, with no canceller
            // thread, must then report Cancelled.
            early.cancel();
        }
        expectFailure(runCancellingWhenHeld(early, c.end == End::Cancelled), c.failure, c.end == End::ServerReset);
        server().openGate();
        setScenario("");

        EXPECT_EQ(run(requestFor(HttpMethod::Get, "localhost"), &cache).size(), static_cast<size_t>(kSize));
        EXPECT_EQ(run(requestFor(HttpMethod::Get, "127.0.0.1"), &cache).size(), static_cast<size_t>(kSize));
        std::vector<ServedRequest> served;
        for (const ServedRequest& request : test_support::servedRequests(server())) {
            if (request.path == "/f") served.push_back(request);
        }
        ASSERT_EQ(served.size(), 5u);
        const int64_t first = served[0].connection;
        const int64_t other = served[1].connection;
        EXPECT_NE(other, first);
        EXPECT_EQ(served[2].connection, first) << "the early end did not use the kept connection";
        EXPECT_NE(served[4].connection, first) << "the connection the exchange left was used again";
        if (c.othersKept) {
            EXPECT_EQ(served[3].connection, other) << "the other host's connection was closed";
            // Session resumption exists only under TLS, so it is checked only when the parameter
            // is true.
            if (GetParam()) {
                EXPECT_TRUE(served[4].tlsResumed) << "the TLS session was forgotten";
            }
        } else {
            EXPECT_NE(served[3].connection, other) << "a connection was kept after a failure of the transport";
            if (GetParam()) {
                EXPECT_FALSE(served[3].tlsResumed) << "a TLS session was kept after a failure of the transport";
            }
        }
    }
}

TEST_P(HttpConnectionCacheTest, OtherCredentialsNeverGoOutOnAKeptConnection) {
    // A challenge for the first request of each user; the credentials answer it.
    setScenario(R"("statuses":[401,0,401,0])");
    HttpConnectionCache cache;
    auto withCredentials = [&](const std::string& user) {
        HttpTransferRequest request = requestFor();
        request.offerServerCredentials = true;
        request.serverUserName = user;
        request.serverPassword = "secret";
        return request;
    };
    // Each user's first request draws a 401 and is answered with credentials, giving two logged
    // requests per user.
    run(withCredentials("first"), &cache);
    run(withCredentials("second"), &cache);
    run(withCredentials("second"), &cache);
    run(requestFor(), &cache);
    const std::vector<int64_t> order = connections();
    // Each challenge is answered on the connection it came on.
    ASSERT_EQ(order.size(), 6u);
    EXPECT_EQ(order[1], order[0]);
    EXPECT_NE(order[2], order[1]) << "the second user's request went out on the first user's connection";
    EXPECT_EQ(order[3], order[2]);
    EXPECT_EQ(order[4], order[2]) << "the same credentials did not use the kept connection";
    EXPECT_NE(order[5], order[4]) << "a request without credentials went out on an authenticated connection";
}

// A second exchange while the first holds the cache runs on a connection of its own; the first
// keeps the cache's.
TEST_P(HttpConnectionCacheTest, AnExchangeWhileAnotherHoldsTheCacheRunsOnItsOwn) {
    HttpConnectionCache cache;
    run(requestFor(), &cache);
    // The gate makes the server hold the body after 1000 bytes, so the held exchange keeps the
    // cache's connection busy.
    setScenario(R"("faults":[{"kind":"gate","after_bytes":1000}])");
    HttpTransfer held(requestFor(), &cache);
    std::string heldBody;
    held.setBodyCallback([&](const char* data, std::size_t size) {
        heldBody.append(data, size);
        return true;
    });
    held.start();
    // Pumped until the server reports holding. A pump that finished here would mean the held
    // exchange ended early, and the assertion shows its message.
    while (infoNumber(server(), "held") < 1) {
        ASSERT_FALSE(held.pump(std::chrono::milliseconds(50))) << held.outcome().message;
    }
    // This exchange starts while the held one still has the cache's connection, so it must run on
    // one of its own.
    EXPECT_EQ(run(requestFor(), &cache).size(), static_cast<size_t>(kSize));
    server().openGate();
    // Once the gate is open, pumping continues until the held exchange finishes with the whole
    // body.
    while (!held.pump(std::chrono::milliseconds(1000))) {
    }
    EXPECT_TRUE(held.outcome().completed()) << held.outcome().message;
    EXPECT_EQ(heldBody.size(), static_cast<size_t>(kSize));
    run(requestFor(), &cache);

    const std::vector<int64_t> order = connections();
    // Four requests: the first, the held one, the one in between, and the last.
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[1], order[0]);
    EXPECT_NE(order[2], order[1]);
    // The last request uses the same connection as the first two, so the held exchange kept the
    // cache's connection through the one in between.
    EXPECT_EQ(order[3], order[1]) << "the cache lost its connection to the exchange in between";
}

// The generated names end in Http or Https instead of the bare parameter index.
INSTANTIATE_TEST_SUITE_P(Schemes, HttpConnectionCacheTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Https" : "Http"; });

}  // namespace
