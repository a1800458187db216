// HttpTransfer against real loopback peers: request bytes, outcomes, TLS cases, proxies.
#include "platform/HttpTransfer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/HttpConnectionCache.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LoopbackHttpPeer.h"
#include "tests/support/ServedRequests.h"
#include "tests/support/TemporaryEnvironment.h"

namespace {

using platform::HttpFailure;
using platform::HttpMethod;
using platform::HttpTransfer;
using platform::HttpTransferRequest;
using test_peers::LoopbackHttpPeer;
using test_peers::PeerAnswer;

// Empty proxy settings send every request straight to its peer.
std::shared_ptr<const platform::ProxySettings> noProxy() {
    return std::make_shared<const platform::ProxySettings>("", "", "");
}

HttpTransferRequest requestFor(const std::string& url, HttpMethod method = HttpMethod::Get) {
    HttpTransferRequest request;
    request.url = url;
    request.method = method;
    request.proxySettings = noProxy();
    request.deadline = std::chrono::seconds(10);
    return request;
}

// The head runs up to and including the blank line. If none is found, npos + 4 wraps to 3 and only
// three characters come back.
std::string headOf(const std::string& request) { return request.substr(0, request.find("\r\n\r\n") + 4); }

// Answers every request with 200 "ok", whatever the request was.
PeerAnswer answerOk(const std::string&, std::size_t) { return PeerAnswer::reply(test_peers::httpResponse(200, "ok")); }

TEST(HttpTransfer, SendsExactlyTheRequestItIsGiven) {
    LoopbackHttpPeer peer(answerOk);
    // Every expected head carries this Host line, with the peer's port chosen at run time.
    const std::string host = "Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n";
    struct Case {
        const char* name;
        HttpTransferRequest request;
        std::string head;
        std::string body;
    };
    auto make = [&](HttpMethod method, const std::string& path) { return requestFor(peer.baseUrl() + path, method); };

    std::vector<Case> cases;
    {
        auto r = make(HttpMethod::Get, "/a%20b/c?d=%41");
        // The empty Accept removes the default Accept. "x-one" replaces X-One in X-One's place, so
        // the head reads "X-One: again" before "X-Two: 2". The path's escapes go out as given.
        r.headers = {{"Accept", ""}, {"X-One", "1"}, {"X-Two", "2"}, {"x-one", "again"}};
        cases.push_back({"raw URL, ordered fields, a later name replaces, empty suppresses", r,
                         "GET /a%20b/c?d=%41 HTTP/1.1\r\n" + host + "X-One: again\r\nX-Two: 2\r\n\r\n", ""});
    }
    {
        auto r = make(HttpMethod::Post, "/post");
        r.body = std::string(42, 'x');
        // The caller's Content-Length is sent as written: "Content-Length:" followed by its own
        // three spaces and 42, with no second length added.
        r.headers = {{"Accept", ""}, {"Content-Type", "text/xml; charset=utf-8"}, {"Content-Length", "   42"}};
        cases.push_back({"POST keeps the caller's one Content-Length", r,
                         "POST /post HTTP/1.1\r\n" + host +
                             "Content-Type: text/xml; charset=utf-8\r\nContent-Length:    42\r\n\r\n",
                         std::string(42, 'x')});
    }
    {
        auto r = make(HttpMethod::Post, "/post");
        r.body = "<a/>";
        cases.push_back({"POST without fields: no form type, no Expect", r,
                         "POST /post HTTP/1.1\r\n" + host + "Accept: */*\r\nContent-Length: 4\r\n\r\n", "<a/>"});
    }
    {
        auto r = make(HttpMethod::Get, "/get");
        r.body = "ignored";
        // For a GET, both the body and the caller's Content-Length are dropped, so the head ends
        // right after Host.
        r.headers = {{"Content-Length", "7"}, {"Accept", ""}};
        cases.push_back({"GET never carries a body", r, "GET /get HTTP/1.1\r\n" + host + "\r\n", ""});
    }
    {
        auto r = make(HttpMethod::Get, "/file");
        r.range = platform::HttpByteRange{100, 199};
        r.userAgent = "Agent/1";
        r.cookieHeader = "a=1;b=2;";
        r.headers = {{"Accept", ""}};
        cases.push_back({"range, user agent and cookies", r,
                         "GET /file HTTP/1.1\r\n" + host +
                             "Range: bytes=100-199\r\nUser-Agent: Agent/1\r\nCookie: a=1;b=2;\r\n\r\n",
                         ""});
    }
    {
        auto r = make(HttpMethod::Head, "/head");
        // gzip is asked for only through the field, so the head carries it as given and the body
        // would come back undecoded.
        r.headers = {{"Accept", ""}, {"Accept-Encoding", "gzip"}};
        cases.push_back({"HEAD, and no decoding asked of libcurl", r,
                         "HEAD /head HTTP/1.1\r\n" + host + "Accept-Encoding: gzip\r\n\r\n", ""});
    }

    // The peer logs one request per case, so request i belongs to case i; the assertion stops the
    // loop if the count goes off.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        HttpTransfer transfer(cases[i].request);
        const auto& outcome = transfer.run();
        EXPECT_TRUE(outcome.completed()) << cases[i].name << ": " << outcome.message;
        ASSERT_EQ(peer.requests().size(), i + 1) << cases[i].name;
        const std::string sent = peer.requests()[i];
        EXPECT_EQ(headOf(sent), cases[i].head) << cases[i].name;
        // Everything after the head must equal the expected body, so GET and HEAD must send
        // nothing more.
        EXPECT_EQ(sent.substr(headOf(sent).size()), cases[i].body) << cases[i].name;
    }
}

TEST(HttpTransfer, DeliversStatusHeadersAndBody_WithoutDecoding) {
    // The length is given explicitly because the bytes contain a NUL, where a string built from a
    // char pointer alone would stop.
    const std::string gzipLike("\x1f\x8b\x08\x00rest", 8);
    LoopbackHttpPeer peer([&](const std::string&, std::size_t) {
        // A 100 Continue block comes before the final 404, so the header callback sees two status
        // lines.
        return PeerAnswer::reply(
            "HTTP/1.1 100 Continue\r\n\r\n" +
            test_peers::httpResponse(404, gzipLike, {{"Content-Encoding", "gzip"}, {"Etag", "\"v1\""}}));
    });
    HttpTransfer transfer(requestFor(peer.baseUrl() + "/x"));
    std::vector<long> statusLines;
    std::vector<std::string> fieldsSinceLastStatus;
    bool ended = false;
    std::string body;
    transfer.setHeaderCallback([&](const platform::HttpHeaderEvent& event) {
        if (event.kind == platform::HttpHeaderEvent::Kind::StatusLine) {
            statusLines.push_back(event.status);
            // Fields are cleared at each status line, so after the run only the final block's
            // fields remain.
            fieldsSinceLastStatus.clear();
        } else if (event.kind == platform::HttpHeaderEvent::Kind::Field) {
            fieldsSinceLastStatus.push_back(std::string(event.name) + "=" + std::string(event.value));
        } else {
            ended = true;
        }
        return true;
    });
    transfer.setBodyCallback([&](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
    });
    const auto& outcome = transfer.run();
    EXPECT_TRUE(outcome.completed());
    // A 404 is a completed exchange with status 404, not a failure.
    EXPECT_EQ(outcome.status, 404);
    EXPECT_EQ(statusLines, (std::vector<long>{100, 404}));
    EXPECT_TRUE(ended);
    EXPECT_EQ(fieldsSinceLastStatus.front(), "Content-Encoding=gzip");
    // The body arrives as the peer sent it, despite Content-Encoding: gzip.
    EXPECT_EQ(body, gzipLike);
    EXPECT_EQ(outcome.bodyBytes, gzipLike.size());
    // "ETAG" and "etag" both find the Etag field, so the lookup ignores case.
    ASSERT_NE(platform::findHeader(outcome.headers, "ETAG"), nullptr);
    EXPECT_EQ(*platform::findHeader(outcome.headers, "etag"), "\"v1\"");
}

TEST(HttpTransfer, BrokenAnswersAreFailures_NeverAnEndOfStream) {
    struct Case {
        const char* name;
        PeerAnswer answer;
        HttpFailure failure;
        platform::HttpErrorDomain domain;
        int code;
    } cases[] = {
        {"body short of its length", PeerAnswer::reply("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"),
         HttpFailure::PartialBody, platform::HttpErrorDomain::Http, platform::kHttpConnectionDropped},
        {"chunked body cut off", PeerAnswer::reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc"),
         HttpFailure::PartialBody, platform::HttpErrorDomain::Http, platform::kHttpConnectionDropped},
        {"closed without an answer", PeerAnswer::close(), HttpFailure::GotNothing, platform::HttpErrorDomain::Http,
         platform::kHttpConnectionDropped},
        {"not HTTP", PeerAnswer::reply("SSH-2.0-OpenSSH\r\n\r\n"), HttpFailure::BadReply,
         platform::HttpErrorDomain::Http, platform::kHttpBadReply},
    };
    for (const auto& c : cases) {
        // A new peer for each case, so each answer meets a fresh connection.
        LoopbackHttpPeer peer([&](const std::string&, std::size_t) { return c.answer; });
        HttpTransfer transfer(requestFor(peer.baseUrl() + "/"));
        const auto& outcome = transfer.run();
        EXPECT_EQ(outcome.failure, c.failure) << c.name << ": " << outcome.message;
        EXPECT_EQ(outcome.domain, c.domain) << c.name;
        EXPECT_EQ(outcome.code, c.code) << c.name;
    }
}

TEST(HttpTransfer, RefusedConnectionCarriesItsErrno) {
    int port = 0;
    {
        LoopbackHttpPeer closed(answerOk);
        // The port comes from a peer destroyed at the end of this block, so the connection attempt
        // meets a closed port.
        port = closed.port();
    }
    HttpTransfer transfer(requestFor("http://127.0.0.1:" + std::to_string(port) + "/"));
    const auto& outcome = transfer.run();
    EXPECT_EQ(outcome.failure, HttpFailure::Connect);
    EXPECT_EQ(outcome.domain, platform::HttpErrorDomain::Posix);
    EXPECT_EQ(outcome.code, ECONNREFUSED);
}

TEST(HttpTransfer, DeadlineStallCancelAndAbort) {
    LoopbackHttpPeer silent([](const std::string&, std::size_t) { return PeerAnswer::silent(); });
    {
        auto request = requestFor(silent.baseUrl() + "/");
        // With a 300 ms deadline against a silent peer, the run must time out; the 5 s bound shows
        // the deadline, not some longer wait, ended it.
        request.deadline = std::chrono::milliseconds(300);
        HttpTransfer transfer(request);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(transfer.run().failure, HttpFailure::TimedOut);
        EXPECT_EQ(transfer.outcome().domain, platform::HttpErrorDomain::Posix);
        EXPECT_EQ(transfer.outcome().code, ETIMEDOUT);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    }
    {
        // The peer speaks no TLS: the deadline strikes inside the handshake.
        auto request = requestFor("https://127.0.0.1:" + std::to_string(silent.port()) + "/");
        request.deadline = std::chrono::milliseconds(300);
        HttpTransfer transfer(request);
        EXPECT_EQ(transfer.run().failure, HttpFailure::TimedOut);
    }
    {
        auto request = requestFor(silent.baseUrl() + "/");
        // Only the low-speed time is set; the 10 s deadline from requestFor is longer, so the
        // outcome is Stalled, not TimedOut.
        request.lowSpeedTime = std::chrono::seconds(1);
        HttpTransfer transfer(request);
        EXPECT_EQ(transfer.run().failure, HttpFailure::Stalled) << transfer.outcome().message;
        EXPECT_EQ(transfer.outcome().code, ETIMEDOUT);
    }
    {
        HttpTransfer transfer(requestFor(silent.baseUrl() + "/"));
        // The cancel comes from another thread 200 ms into the run, while the peer stays silent.
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            transfer.cancel();
        });
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(transfer.run().failure, HttpFailure::Cancelled);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        canceller.join();
    }
    {
        HttpTransfer transfer(requestFor(silent.baseUrl() + "/"));
        transfer.cancel();  // before it started
        EXPECT_EQ(transfer.run().failure, HttpFailure::Cancelled);
    }
    LoopbackHttpPeer talking([](const std::string&, std::size_t) {
        return PeerAnswer::reply(test_peers::httpResponse(200, std::string(100000, 'b')));
    });
    {
        HttpTransfer transfer(requestFor(talking.baseUrl() + "/"));
        // The body callback returning false on its first chunk ends the exchange as Aborted.
        transfer.setBodyCallback([](const char*, std::size_t) { return false; });
        EXPECT_EQ(transfer.run().failure, HttpFailure::Aborted);
    }
}

TEST(HttpTransfer, StepwisePumpWithPausedBody) {
    // 300000 bytes is large enough to arrive in several chunks, so the paused turns can be
    // counted.
    const std::string payload(300000, 'p');
    LoopbackHttpPeer peer(
        [&](const std::string&, std::size_t) { return PeerAnswer::reply(test_peers::httpResponse(200, payload)); });
    HttpTransfer transfer(requestFor(peer.baseUrl() + "/"));
    std::string body;
    transfer.setBodyCallback([&](const char* data, std::size_t size) {
        body.append(data, size);
        transfer.pauseBody(true);  // one chunk per turn, as a reader with a small buffer would take
        return true;
    });
    transfer.start();
    int turns = 0;
    // pump returns false until the exchange ends. Each turn unpauses, so one more chunk arrives;
    // the 10000-turn bound fails the test instead of looping forever.
    while (!transfer.pump(std::chrono::milliseconds(100))) {
        transfer.pauseBody(false);
        ASSERT_LT(++turns, 10000);
    }
    EXPECT_TRUE(transfer.outcome().completed()) << transfer.outcome().message;
    EXPECT_EQ(body, payload);
    // More than two turns shows the pause held the body back between turns.
    EXPECT_GT(turns, 2);
}

class HttpTransferTls : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The folder and its certificates are made once for the suite and reached through a static
        // pointer.
        folder_ = new std::string(test_support::makeTemporaryFolder("tls-cases"));
        ASSERT_TRUE(test_peers::makeTestCertificates(*folder_));
    }
    static void TearDownTestSuite() {
        test_support::removeTree(*folder_);
        delete folder_;
    }
    static std::string file(const std::string& name) { return *folder_ + "/" + name; }
    static std::string* folder_;
};
std::string* HttpTransferTls::folder_ = nullptr;

// A valid chain must give verify result 0 and status 200. Every other chain must fail as
// TlsCertificate in the Tls domain, with the code equal to the expected verify result.
TEST_F(HttpTransferTls, EachCertificateCaseGivesItsVerifyResult) {
    struct Case {
        const char* chain;
        HttpFailure failure;
        int x509;
    } cases[] = {
        {"valid.pem", HttpFailure::None, 0},
        {"selfsigned.pem", HttpFailure::TlsCertificate, 18},
        {"untrusted-chain.pem", HttpFailure::TlsCertificate, 19},
        {"unknown-ca.pem", HttpFailure::TlsCertificate, 20},
        {"expired.pem", HttpFailure::TlsCertificate, 10},
    };
    for (const auto& c : cases) {
        // A new peer for each chain, always with the same server key.
        LoopbackHttpPeer peer(answerOk, file(c.chain), file("server.key"));
        auto request = requestFor(peer.baseUrl() + "/");
        request.caFile = file("ca.pem");
        HttpTransfer transfer(request);
        const auto& outcome = transfer.run();
        EXPECT_EQ(outcome.failure, c.failure) << c.chain << ": " << outcome.message;
        EXPECT_EQ(outcome.tlsVerifyResult, c.x509) << c.chain;
        if (c.failure == HttpFailure::None) {
            EXPECT_EQ(outcome.status, 200);
        } else {
            EXPECT_EQ(outcome.domain, platform::HttpErrorDomain::Tls);
            EXPECT_EQ(outcome.code, c.x509);
        }
    }
}

TEST_F(HttpTransferTls, TrustsTheFileNamedBySslCertFile) {
    LoopbackHttpPeer peer(answerOk, file("valid.pem"), file("server.key"));
    ::setenv("SSL_CERT_FILE", file("ca.pem").c_str(), 1);
    HttpTransfer trusted(requestFor(peer.baseUrl() + "/"));
    EXPECT_TRUE(trusted.run().completed()) << trusted.outcome().message;
    ::setenv("SSL_CERT_FILE", file("other-ca.pem").c_str(), 1);
    HttpTransfer untrusted(requestFor(peer.baseUrl() + "/"));
    EXPECT_EQ(untrusted.run().failure, HttpFailure::TlsCertificate);
    ::unsetenv("SSL_CERT_FILE");
}

TEST_F(HttpTransferTls, AuthenticatingProxy_PlainAndTunnelled) {
    const std::string proxyFolder = test_support::makeTemporaryFolder("tinyproxy");
    {
        // The proxy demands user and secret.
        test_peers::TinyproxyProcess proxy(proxyFolder, "user", "secret");
        ASSERT_TRUE(proxy.running());
        // The same proxy serves both http and https URLs.
        const auto settings = std::make_shared<const platform::ProxySettings>(proxy.url(), proxy.url(), "");
        LoopbackHttpPeer plain(answerOk);
        LoopbackHttpPeer tls(answerOk, file("valid.pem"), file("server.key"));

        struct Case {
            const char* name;
            std::string url;
            std::string user;
            std::string password;
            HttpFailure failure;
            long status;
            long connectStatus;
        } cases[] = {
            {"plain, no credentials", plain.baseUrl() + "/", "", "", HttpFailure::None, 407, 0},
            {"plain, credentials", plain.baseUrl() + "/", "user", "secret", HttpFailure::None, 200, 0},
            // tinyproxy answers wrong credentials with 401, not with another challenge.
            {"plain, wrong password", plain.baseUrl() + "/", "user", "wrong", HttpFailure::None, 401, 0},
            {"tunnel, no credentials", tls.baseUrl() + "/", "", "", HttpFailure::ProxyAuthRequired, 0, 407},
            {"tunnel, credentials", tls.baseUrl() + "/", "user", "secret", HttpFailure::None, 200, 200},
            {"tunnel, upper-case scheme", "HTTPS" + tls.baseUrl().substr(5) + "/", "user", "secret", HttpFailure::None,
             200, 200},
            {"tunnel, wrong password", tls.baseUrl() + "/", "user", "wrong", HttpFailure::ProxyRefused, 0, 401},
        };
        for (const auto& c : cases) {
            auto request = requestFor(c.url);
            request.proxySettings = settings;
            request.caFile = file("ca.pem");
            request.proxyUserName = c.user;
            request.proxyPassword = c.password;
            HttpTransfer transfer(request);
            std::vector<std::pair<bool, long>> statusLines;
            // Each status line is recorded with whether it answered the tunnel's CONNECT.
            transfer.setHeaderCallback([&](const platform::HttpHeaderEvent& event) {
                if (event.kind == platform::HttpHeaderEvent::Kind::StatusLine) {
                    statusLines.emplace_back(event.proxyTunnel, event.status);
                }
                return true;
            });
            const auto& outcome = transfer.run();
            EXPECT_EQ(outcome.failure, c.failure) << c.name << ": " << outcome.message;
            EXPECT_EQ(outcome.status, c.status) << c.name;
            ASSERT_FALSE(statusLines.empty()) << c.name;
            // The last block is the final answer: the CONNECT's when the tunnel failed.
            EXPECT_EQ(statusLines.back(), std::make_pair(c.status == 0, c.status == 0 ? c.connectStatus : c.status))
                << c.name;
            EXPECT_EQ(outcome.connectStatus, c.connectStatus) << c.name;
            // A plain 407 must carry the proxy's challenge in the answer's headers.
            if (c.status == 407) {
                EXPECT_NE(platform::findHeader(outcome.headers, "Proxy-Authenticate"), nullptr) << c.name;
            }
            // A tunnel refused with 407 reports 407 as its code and keeps the challenge in the
            // CONNECT's headers.
            if (c.connectStatus == 407) {
                EXPECT_EQ(outcome.code, 407) << c.name;
                EXPECT_NE(platform::findHeader(outcome.connectHeaders, "Proxy-Authenticate"), nullptr) << c.name;
            }
        }
        // The server never saw the proxy's credentials.
        for (const auto& sent : plain.requests()) {
            // Through the plain proxy the server gets the forwarded request; none of them may
            // carry Proxy-Authorization.
            EXPECT_EQ(sent.find("Proxy-Authorization"), std::string::npos);
        }
    }
    // The folder is removed only after the proxy, destroyed at the end of the block above, has
    // stopped.
    test_support::removeTree(proxyFolder);
}

// Stored credentials go to a proxy only in answer to its 407, in the same exchange, unless the
// caller knows the proxy asks and offers them at once; plain and through a CONNECT tunnel alike.
TEST_F(HttpTransferTls, ProxyCredentialsGoOnlyInAnswerToAChallengeUnlessOfferedAtOnce) {
    LoopbackHttpPeer plain(answerOk);
    LoopbackHttpPeer tls(answerOk, file("valid.pem"), file("server.key"));
    struct Case {
        const char* name;
        bool proxyAsks;
        bool atOnce;
        // Example, "a proxy that asks": the first request goes without credentials, the 407 comes
        // back, and the second carries them: {false, true}.
        std::vector<bool> offered;  // whether each request the proxy received carried credentials
    } cases[] = {
        {"a proxy that asks nothing", false, false, {false}},
        {"a proxy that asks", true, false, {false, true}},
        {"a proxy known to ask", true, true, {true}},
    };
    for (const bool tunnel : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (tunnel ? ", tunnelled" : ", plain"));
            // A new test server acts as the proxy for each case, asking for user:secret only when
            // the case says it asks.
            test_support::HttpTestServer proxy(
                test_support::HttpTestServer::Options{"", "", 0, c.proxyAsks ? "user:secret" : ""});
            auto request = requestFor((tunnel ? tls.baseUrl() : plain.baseUrl()) + "/");
            request.proxySettings = std::make_shared<const platform::ProxySettings>(proxy.url(""), proxy.url(""), "");
            request.caFile = file("ca.pem");
            request.proxyUserName = "user";
            request.proxyPassword = "secret";
            request.offerProxyCredentialsAtOnce = c.atOnce;
            HttpTransfer transfer(request);
            const auto& outcome = transfer.run();
            EXPECT_TRUE(outcome.completed()) << outcome.message;
            EXPECT_EQ(outcome.status, 200);
            std::vector<bool> offered;
            for (const auto& received : test_support::servedRequests(proxy)) {
                // A tunnelled request reaches the proxy as CONNECT, a plain one as GET.
                EXPECT_EQ(received.method, tunnel ? "CONNECT" : "GET");
                offered.push_back(!received.fields("Proxy-Authorization").empty());
            }
            EXPECT_EQ(offered, c.offered);
        }
    }
}

// A plain keep-alive server that resets the kept connection once the next request on it has
// arrived, then answers that request on a new connection: libcurl retries it there, and the
// exchange completes, leaving the reset's errno on the handle.
class ResetOnReusePeer {
public:
    // Binds port 0 on loopback and reads back the port it was given. If bind, listen or
    // getsockname fails, port_ stays 0.
    ResetOnReusePeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listener_, 4) == 0 &&
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
        // The serving thread starts only after the port is known.
        thread_ = std::thread([this] { serve(); });
    }
    ~ResetOnReusePeer() {
        ::shutdown(listener_, SHUT_RDWR);  // ends a wait in accept
        // Joining waits for serve to return, either after its script or after the shutdown makes
        // accept fail.
        thread_.join();
        ::close(listener_);
    }
    ResetOnReusePeer(const ResetOnReusePeer&) = delete;
    ResetOnReusePeer& operator=(const ResetOnReusePeer&) = delete;

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    // Reads until the end of the head only. It returns false when the peer closes or recv fails,
    // before a full head arrives.
    static bool readRequest(int fd) {
        std::string seen;
        char buffer[4096];
        while (seen.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return false;
            seen.append(buffer, static_cast<size_t>(n));
        }
        return true;
    }
    // Answers "ok" with Content-Length 2; the last answer adds Connection: close so the client
    // keeps nothing.
    static void answer(int fd, bool last) {
        const std::string ok =
            std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n") + (last ? "Connection: close\r\n" : "") + "\r\nok";
        (void)::send(fd, ok.data(), ok.size(), MSG_NOSIGNAL);
    }
    // Script: answer the first request on the kept connection, reset that connection once the
    // second request arrives, then answer the retry on a new connection.
    void serve() {
        const int kept = ::accept(listener_, nullptr, nullptr);
        if (kept < 0) return;
        if (readRequest(kept)) answer(kept, false);
        if (readRequest(kept)) {
            // SO_LINGER on with a zero timeout makes the close send a reset instead of an orderly
            // end.
            const linger reset{1, 0};
            ::setsockopt(kept, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(kept);
        // The retry arrives on this second connection.
        const int fresh = ::accept(listener_, nullptr, nullptr);
        if (fresh < 0) return;
        if (readRequest(fresh)) answer(fresh, true);
        ::close(fresh);
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// libcurl (before 8.8) keeps the errno of a handle's last socket failure, also across the exchanges a
// connection cache runs on its handle: a reset an earlier exchange met and recovered from never
// makes an alert in a later handshake a dropped connection, and a handshake cut off is one still.
TEST_F(HttpTransferTls, AHandshakeIsJudgedByItsOwnSocketErrorNotAnEarlierExchanges) {
    test_support::HttpTestServer server(
        test_support::HttpTestServer::Options{file("valid.pem"), file("server.key"), 0, ""});
    server.setScenario(R"({"path":"/f","body":"bytes"})");
    struct Case {
        const char* fault;
        HttpFailure failure;
    } cases[] = {
        {"alert_after_hello", HttpFailure::Tls},
        {"reset_after_hello", HttpFailure::Receive},
        {"close_after_hello", HttpFailure::Receive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ResetOnReusePeer peer;
        // The cache outlives each transfer within a case, so its handle, with the errno left on
        // it, reaches the handshake below.
        platform::HttpConnectionCache cache;  // closed before the peer ends, which waits for its close
        int leftOnTheHandle = 0;
        // The first request opens the kept connection. The second goes out on it, meets the reset
        // and completes on a new connection.
        for (const char* path : {"/kept", "/reset-then-retried"}) {
            HttpTransfer transfer(requestFor(peer.url(path)), &cache);
            const auto& outcome = transfer.run();
            ASSERT_TRUE(outcome.completed()) << path << ": " << outcome.message;
            // After the second request this holds the errno the reset left on the handle.
            leftOnTheHandle = outcome.osErrno;
        }
        ASSERT_EQ(leftOnTheHandle, ECONNRESET) << "the kept connection was never reset";
        // The next connection the server accepts meets the case's fault during the handshake.
        server.setConnectionFaults(std::string(R"([{"kind":")") + c.fault + R"("}])");
        auto request = requestFor(server.url("/f"));
        request.caFile = file("ca.pem");
        // The same cache runs this exchange, so its handshake runs on the handle that still
        // carries ECONNRESET.
        HttpTransfer transfer(request, &cache);
        const auto& outcome = transfer.run();
        // The alert must read as a TLS failure; a reset or close in the handshake must still read
        // as a receive failure.
        EXPECT_EQ(outcome.failure, c.failure) << outcome.message;
        // No pending faults shows this exchange's handshake met the fault.
        EXPECT_EQ(server.pendingConnectionFaults(), 0);
    }
}

}  // namespace
