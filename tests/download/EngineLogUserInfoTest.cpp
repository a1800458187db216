// A URL's user name and password reach the server but never the engine's log, at any level,
// whatever the download does: segments of either size, a gzip single stream, a refused password,
// a URL that names no file, or whose user info breaks it (refused: its host would be the user name).
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "tests/download/EngineTestSupport.h"
#include "tests/support/FileContents.h"
#include "tests/support/GzipBytes.h"
#include "tests/support/LoopbackHttpPeer.h"
#include "tests/support/ScopedEnvironment.h"

namespace {

using namespace engine_test;

constexpr const char* kUser = "url-user";
constexpr const char* kPassword = "Pw-of-the-url-17";
constexpr const char* kTail = "tail-of-the-pw-29";  // what follows a character that breaks the URL

enum class Outcome {
    Completes,
    Fails,        // the server refuses the password
    InitRefused,  // init gives -1: the URL names no file, or its user info breaks it
};

struct UserInfoRow {
    const char* name;
    std::string userInfo;  // what the URL carries before its "@"
    std::string path;      // "/f.bin", or another path of the server
    Outcome outcome;
    uint32_t segmentSize = 0;
    bool gzip = false;
};

void PrintTo(const UserInfoRow& row, std::ostream* out) { *out << row.name; }

const std::string kUserInfo = std::string(kUser) + ":" + kPassword;

const UserInfoRow kRows[] = {
    {"SegmentsOfTheDefaultSize", kUserInfo, "/f.bin", Outcome::Completes, 2 * 1024 * 1024},
    {"SmallSegments", kUserInfo, "/f.bin", Outcome::Completes, 65536},
    {"GzipSingleStream", kUserInfo, "/f.bin", Outcome::Completes, 0, true},
    {"RefusedPassword", std::string(kUser) + ":wrong-" + kPassword, "/f.bin", Outcome::Fails},
    {"NoFileNameInTheUrl", kUserInfo, "/", Outcome::InitRefused},
    // A "#", "/" or "?" in the password breaks the URL: its host would be "url-user", its port not a
    // number, and the rest of the password part of the path a request would carry there.
    {"PasswordWithAHashBreaksTheUrl", std::string(kUser) + ":" + kPassword + "#" + kTail, "/f.bin",
     Outcome::InitRefused},
    {"PasswordWithASlashBreaksTheUrl", std::string(kUser) + ":" + kPassword + "/" + kTail, "/f.bin",
     Outcome::InitRefused},
    {"PasswordWithAQuestionMarkBreaksTheUrl", std::string(kUser) + ":" + kPassword + "?" + kTail, "/f.bin",
     Outcome::InitRefused},
};

class EngineLogUserInfoTest : public testing::TestWithParam<UserInfoRow> {
protected:
    static test_support::HttpTestServer::Options serverOptions() {
        test_support::HttpTestServer::Options options;
        options.basicAuth = kUserInfo;
        return options;
    }

    std::string logsFolder() const { return environment.home() + "/Library/Logs"; }

    // Every log file under the Logs folder, each as one text.
    std::vector<std::pair<std::string, std::string>> logFiles() const {
        std::vector<std::pair<std::string, std::string>> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(logsFolder())) {
            if (entry.is_regular_file() && entry.path().extension() == ".log")
                files.emplace_back(entry.path().string(), test_support::readFile(entry.path().string()));
        }
        return files;
    }

    test_support::TemporaryEnvironment environment;
    ShortEngineTimings timings;
    test_support::HttpTestServer server{serverOptions()};
    const std::string folder = environment.base() + "/out";
};

TEST_P(EngineLogUserInfoTest, NoLogLineHoldsTheUserInfo) {
    const UserInfoRow& row = GetParam();
    // Every line the engine writes, TRACE included.
    std::filesystem::create_directories(logsFolder());
    ASSERT_TRUE(test_support::writeFile(logsFolder() + "/DOZ.trace", ""));
    const std::string bytes = test_support::mostlyZeros(5 * 1024 * 1024 + 777, 5);
    const std::string body = environment.base() + "/body.bin";
    ASSERT_TRUE(test_support::writeFile(body, row.gzip ? test_support::gzipMember(bytes) : bytes));
    std::string scenario = R"({"path":"/f.bin","body_file":")" + body + R"(","etag":"\"v1\"")";
    if (row.gzip) scenario += R"(,"ranges":false,"headers":{"Content-Encoding":"gzip"})";
    server.setScenario(scenario + "}");

    const std::string plain = server.url(row.path);
    const size_t hostStart = plain.find("://") + 3;
    // Where a URL broken by its user info would send its requests: the host is the user name, so
    // they go through a proxy that answers every request itself.
    test_peers::LoopbackHttpPeer proxy([](const std::string&, std::size_t) {
        return test_peers::PeerAnswer::reply(test_peers::httpResponse(502, ""));
    });
    const bool broken = row.userInfo.find(kTail) != std::string::npos;
    test_support::ScopedEnvironment proxyEnvironment;
    if (broken) {
        proxyEnvironment.set("http_proxy", proxy.baseUrl());
        proxyEnvironment.set("no_proxy", "");
    }
    {
        EngineSession session;
        DownloadInput in;
        in.serverPath = plain.substr(0, hostStart) + row.userInfo + "@" + plain.substr(hostStart);
        in.targetFolder = folder;
        if (row.segmentSize != 0) in.preference.segmentSize = row.segmentSize;
        in.preference.threadCount = 4;
        const int32_t initialised = session.handle->init(&in);
        EXPECT_EQ(initialised, row.outcome == Outcome::InitRefused ? -1 : 0);
        const bool starts =
            row.outcome == Outcome::Completes || row.outcome == Outcome::Fails || (broken && initialised == 0);
        if (starts && session.handle->start() == 0) {
            ASSERT_TRUE(session.recorder.waitForEnd(std::chrono::seconds(60)));
        }
        if (row.outcome == Outcome::Completes) {
            EXPECT_EQ(session.recorder.errors(), 0) << session.recorder.error().message;
            EXPECT_TRUE(test_support::readFile(folder + "/f.bin") == bytes) << "the file differs";
        } else {
            EXPECT_EQ(session.recorder.count(kEventFileComplete), 0);
        }
    }

    const auto files = logFiles();
    ASSERT_FALSE(files.empty());
    bool namesTheUrl = false;
    for (const auto& [path, text] : files) {
        SCOPED_TRACE(path);
        EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
        EXPECT_EQ(text.find(kTail), std::string::npos) << text;
        EXPECT_EQ(text.find(std::string(kUser) + ":"), std::string::npos) << text;
        namesTheUrl = namesTheUrl || text.find("127.0.0.1:" + std::to_string(server.port())) != std::string::npos;
    }
    EXPECT_TRUE(namesTheUrl) << "the log names the URL, without its user info";
    for (const std::string& request : proxy.requests())
        ADD_FAILURE() << "a request went to a host the URL does not name: " << request;
}

INSTANTIATE_TEST_SUITE_P(Downloads, EngineLogUserInfoTest, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<UserInfoRow>& info) { return info.param.name; });

}  // namespace
