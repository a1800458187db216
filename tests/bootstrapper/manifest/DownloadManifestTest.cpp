// The download manifest end to end against the loopback test server serving the sample product.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/manifest/AssetFactory.h"
#include "bootstrapper/manifest/DMGAsset.h"
#include "bootstrapper/manifest/DownloadManifest.h"
#include "bootstrapper/support/ErrorMessages.h"
#include "bootstrapper/support/ZORUtils.h"
#include "foundation/utils/FileUtils.h"
#include "foundation/utils/XMLParser.h"
#include "platform/DiskImageTool.h"
#include "platform/FileSystem.h"
#include "platform/MountTable.h"
#include "platform/ProcessLauncher.h"
#include "tests/download/EngineTestSupport.h"
#include "tests/support/FileContents.h"
#include "tests/support/LogFacadeHome.h"
#include "tests/support/RecordingLogTarget.h"

namespace {

namespace fs = std::filesystem;

// Path of the disk-image tool, set at build time. SetUp exports it through the platform variable,
// so the code under test runs the same tool that the helpers here call directly for attach and
// info.
const std::string kTool = DISK_IMAGE_TOOL;
// Generator script for the sample product. makeProduct runs it with python3; it writes the folder
// the server serves, including manifest.xml, packager.sqfs, notes.bin and scenarios.json.
const std::string kGenerator = SAMPLE_PRODUCT_TOOL;
// Checked as 4 full segments of 65536 plus a last one of 40960: 4 * 65536 + 40960 = 303104. The
// validation cases below build on the same split.
const uint64_t kImageSize = 303104;  // the generator's default image
// Must equal the <asset_size>150000</asset_size> that InvalidManifestsAreRefused edits, so the
// totals below come to 303104 + 150000 = 453104.
const uint64_t kNotesSize = 150000;
// Appended after each asset's own installer arguments; expectedInstallerArguments puts them in the
// same order.
const std::vector<std::string> kSessionArguments = {"--sessionId=S", "--userId=U"};

using test_support::readFile;
using test_support::namesIn;

// Uses lstat, so a symbolic link counts as existing even when its target is gone, and the link
// itself is checked rather than what it points to.
bool exists(const std::string& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0;
}

// Replaces only the first occurrence. When the text is absent it records a non-fatal failure
// naming it and returns the input unchanged, so a case whose edit did not apply shows up instead
// of quietly testing the unedited manifest.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A number the server's JSON gives for a key, -1 when absent.
long long jsonNumber(const std::string& json, const std::string& key) {
    // Matches the first quoted occurrence of the key anywhere in the text, with no regard to
    // nesting.
    const size_t at = json.find("\"" + key + "\"");
    if (at == std::string::npos) return -1;
    // Skips the spaces after the colon. atoll then reads the leading digits and stops at the first
    // other character: for "pending": 0, it yields 0, and a value that is not a number also reads
    // as 0.
    size_t position = json.find(':', at) + 1;
    while (position < json.size() && json[position] == ' ') ++position;
    return std::atoll(json.c_str() + position);
}

// How many logged requests for the path asked for a range starting at first.
int rangeRequests(const std::string& log, const std::string& path, uint64_t first) {
    int count = 0;
    const std::string wantedPath = "\"path\": \"" + path + "\"";
    const std::string wantedRange = "bytes=" + std::to_string(first) + "-";
    // The log is split at each {"id" marker. Each entry runs up to the next marker, and the last
    // one runs to the end of the text.
    size_t start = log.find("{\"id\"");
    while (start != std::string::npos) {
        const size_t next = log.find("{\"id\"", start + 1);
        const std::string entry = log.substr(start, next == std::string::npos ? std::string::npos : next - start);
        // All three must hold: the path, a Range starting at first (for 65536, "bytes=65536-", the
        // second segment's start), and the GET method. A HEAD request with the same range is not
        // counted.
        if (entry.find(wantedPath) != std::string::npos && entry.find(wantedRange) != std::string::npos &&
            entry.find("\"GET\"") != std::string::npos)
            ++count;
        start = next;
    }
    return count;
}

// Returns the tool's attach listing as text whatever the exit status. Tests look for an image path
// in it to tell whether that image is still attached.
std::string toolInfo() {
    std::string output;
    int status = -1;
    platform::runProcessCapturingOutput(kTool, {"info", "-plist"}, output, status);
    return output;
}

// Walks /sys/block for loop devices and compares each device's backing file with the image after
// lexical normalization. The error_code overload keeps a missing /sys/block from throwing; in that
// case the answer is false.
bool loopDeviceBacks(const std::string& image) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/sys/block", error)) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 is a prefix test: only names that start with "loop" go on.
        if (name.rfind("loop", 0) != 0) continue;
        const auto backing = platform::loopBackingFile("/dev/" + name);
        if (backing && fs::path(*backing).lexically_normal() == fs::path(image).lexically_normal()) return true;
    }
    return false;
}

// Each test gets its own temporary environment, shortened engine timings and a log recorder that
// the assertions read. SetUp builds a fresh product and the two download folders inside that
// environment.
class DownloadManifestTest : public testing::Test {
protected:
    void SetUp() override {
        // Exported before any manifest exists, so every disk-image operation in the test finds the
        // tool. TearDown unsets it again.
        setenv(platform::kDiskImageToolVariable, kTool.c_str(), 1);
        assets = environment.base() + "/assets";
        metadata = environment.base() + "/meta";
        fs::create_directories(assets);
        fs::create_directories(metadata);
        // The skip comes before the product is generated, because the product's image is a
        // squashfs file.
        if (!exists("/usr/bin/mksquashfs")) GTEST_SKIP() << "mksquashfs is not installed";
        // The fixture's default product, generated with no options. InstallerOutcomes makes its
        // own variants beside it.
        product = makeProduct("product", {});
    }
    // Unsetting keeps the variable from leaking into later tests in the same process.
    void TearDown() override { unsetenv(platform::kDiskImageToolVariable); }

    // Generates a product in a folder named after name under the environment, passing options
    // through to the script. The checks are non-fatal, so the folder path comes back even when
    // generation failed, and the failure is reported.
    std::string makeProduct(const std::string& name, const std::vector<std::string>& options) {
        const std::string folder = environment.base() + "/" + name;
        std::vector<std::string> arguments = {kGenerator, folder};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::string output;
        int status = -1;
        EXPECT_TRUE(platform::runProcessCapturingOutput("/usr/bin/python3", arguments, output, status));
        EXPECT_EQ(status, 0) << output;
        return folder;
    }
    // A new server per call, configured from the product's scenarios.json. Tests then override
    // single paths with setScenario.
    std::unique_ptr<test_support::HttpTestServer> serverFor(const std::string& folder) {
        test_support::HttpTestServer::Options options;
        options.configFile = folder + "/scenarios.json";
        return std::make_unique<test_support::HttpTestServer>(options);
    }
    // Wires the manifest as the run does: the manifest URL on the test server, assets into assets
    // and other files into metadata, no proxy, and the session arguments for installers.
    std::unique_ptr<DownloadManifest> manifestFor(test_support::HttpTestServer& server) {
        auto manifest = std::make_unique<DownloadManifest>();
        manifest->setManifestURL(server.url("/product/manifest.xml"), "");
        manifest->setDownloadFolders(assets, metadata);
        manifest->setProxyCredentials("", "", false);
        manifest->setInstallerArguments(kSessionArguments);
        return manifest;
    }
    // Steps as the worker does until all assets are done or a step fails (then false).
    bool run(DownloadManifest& manifest, const std::function<void()>& eachStep = {}) {
        // A run that makes no progress fails here with its state recorded instead of hanging the
        // suite.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (manifest.getState() != kAllAssetsDone) {
            // Returns false at the first failing step, leaving the manifest in the state where it
            // failed so the caller can inspect it.
            if (!manifest.continueDownload()) return false;
            // Called only after a step that succeeded; BothAssetsInstallAndCleanUp uses it to
            // sample progress.
            if (eachStep) eachStep();
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "no end in state " << manifest.getState();
                return false;
            }
            // The 1 ms pause gives the transfer time to move between polls.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // Steps until the condition holds; false when a step fails first.
    bool stepUntil(DownloadManifest& manifest, const std::function<bool()>& condition) {
        // The condition is tested before each step, so one that already holds takes no step. On
        // timeout this returns false without recording a failure, unlike run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (!manifest.continueDownload() || std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    // The image served from the product, with extra scenario keys.
    std::string imageScenario(const std::string& keys) const {
        // keys is pasted after a comma that is already written, so it must carry no leading comma.
        // imageScenario(R"("etag":"\"v1\"")") gives
        // {"path":"/product/packager.sqfs","body_file":"<product>/packager.sqfs","etag":"\"v1\""}.
        return R"({"path":"/product/packager.sqfs","body_file":")" + product + R"(/packager.sqfs",)" + keys + "}";
    }
    // Steps until the image's transfer has written bytes.
    bool stepIntoTheImage(DownloadManifest& manifest) {
        return stepUntil(manifest, [&] {
            // Waiting for bytes written, and not only for the downloading state, makes sure a
            // pause or republish lands in the middle of the image's transfer.
            return manifest.getState() == kAssetDownloading && manifest.getDownloader().getBytesDownloaded() > 0;
        });
    }
    // After a retried image: the whole file at its own path, no second copy, the product installed.
    void expectOneWholeImageInstalled() {
        EXPECT_EQ(readFile(assets + "/packager.sqfs"), readFile(product + "/packager.sqfs"));
        // Exactly these two names: neither a numbered copy such as packager(1).sqfs nor a leftover
        // partial file is allowed.
        EXPECT_EQ(namesIn(assets), (std::vector<std::string>{"notes.bin", "packager.sqfs"})) << "one copy, same path";
        EXPECT_TRUE(fs::is_directory(installedFolder() + "/MSP"));
    }
    std::string installedFolder() {
        std::string folder;
        // The result is normalized so it compares equal to paths the code under test builds.
        EXPECT_TRUE(ZEZUUtils::FileUtils::GetDirectoryPath(24, folder));
        std::string text = fs::path(folder).lexically_normal().string();
        while (text.size() > 1 && text.back() == '/') text.pop_back();
        return text;
    }
    // The XML of the product's disk-image asset, the manifest's first; "" when it cannot be read.
    std::string imageAssetText() {
        ZEZUUtils::XMLParser parser;
        std::string text;
        // Reads the product's manifest directly, not the downloaded copy, so it works without a
        // server.
        if (!parser.initWithXMLPath(product + "/manifest.xml")) return "";
        void* list = parser.getNodeListForXQuery("//manifest/asset_list/asset", nullptr);
        // The first node of the asset list is the disk image in the sample product. A missing list
        // or an unreadable node gives "".
        if (list == nullptr || !parser.getXMLStringOfNode(parser.getNodeAtIndexFromNodeList(list, 0), text)) return "";
        return text;
    }
    // Nothing installed, downloaded or saved by an earlier case.
    void startAfresh() {
        // The installed folder goes too, so an MSP folder from an earlier case cannot make a later
        // case pass.
        test_support::removeTree(installedFolder());
        test_support::removeTree(assets);
        test_support::removeTree(metadata);
        fs::create_directories(assets);
        fs::create_directories(metadata);
    }
    // The disk-image cases need a user that may mount.
    bool cannotMount() {
        // Probes with a real attach of the product image. When it works, the image is detached
        // again and the mount tests run.
        const std::string point = environment.base() + "/probe-mount";
        std::string output;
        int status = -1;
        platform::runProcessCapturingOutput(
            kTool, {"attach", product + "/packager.sqfs", "-readonly", "-quiet", "-mountpoint", point}, output, status);
        if (status == 0) {
            ZEZUUtils::FileUtils::UnmountDmgAtPath(point);
            return false;
        }
        // After a failed probe only a non-root user skips. Root goes on, so a failing attach
        // surfaces as a test failure rather than a skip.
        return geteuid() != 0;
    }
    std::string expectedInstallerArguments(const std::vector<std::string>& own) {
        std::string bytes;
        // Each argument ends with a NUL byte, the asset's own first and then the session ones. For
        // {"a"} this gives "a\0--sessionId=S\0--userId=U\0", the bytes the sample installer
        // writes.
        for (const std::string& argument : own) bytes += argument + '\0';
        for (const std::string& argument : kSessionArguments) bytes += argument + '\0';
        return bytes;
    }

    // Holds the base folder and the mount root, and its destructor removes the temporary tree
    // after the test body and its locals are gone.
    test_support::TemporaryEnvironment environment;
    // Kept alive for the whole test, so the engine's timings stay short while it retries and
    // waits.
    engine_test::ShortEngineTimings timings;
    // Records every log line written during the test; cases that loop clear it first.
    test_support::RecordingLogTarget log;
    std::string assets;
    std::string metadata;
    std::string product;
};

TEST_F(DownloadManifestTest, BothAssetsInstallAndCleanUp) {
    if (cannotMount()) GTEST_SKIP() << "this user cannot mount images here";
    auto server = serverFor(product);
    auto manifest = manifestFor(*server);
    // Before the first step nothing is known about the total, and -1 stands for "unknown".
    EXPECT_EQ(manifest->getProgressPercent(), -1.0f);
    std::vector<float> progress;
    bool unknownWhileManifest = true;
    ASSERT_TRUE(run(*manifest, [&] {
        const float percent = manifest->getProgressPercent();
        // Any known percentage seen while the manifest itself is still downloading clears the
        // flag.
        if (manifest->getState() == kManifestDownloading && percent != -1.0f) unknownWhileManifest = false;
        // Only known values are collected, so the -1 "unknown" does not break the ordering check.
        if (percent >= 0) progress.push_back(percent);
    }));
    EXPECT_TRUE(unknownWhileManifest) << "no total before the manifest is read";
    // Progress may stand still but never goes back, across both assets.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    ASSERT_FALSE(progress.empty());
    EXPECT_LE(progress.back(), 100.0f);
    // Both totals are the sum of the two assets, 303104 + 150000 = 453104; the manifest file and
    // the validation files are not counted.
    EXPECT_EQ(manifest->getTotalBytes(), kImageSize + kNotesSize);
    EXPECT_EQ(manifest->getBytesDone(), kImageSize + kNotesSize);
    EXPECT_EQ(manifest->getAssetCount(), 2u);
    EXPECT_EQ(manifest->getManifestVersion(), "1.0");
    // Once all assets are done, a further step succeeds and leaves the state unchanged.
    EXPECT_TRUE(manifest->continueDownload()) << "after the end a step does nothing";
    EXPECT_EQ(manifest->getState(), kAllAssetsDone);
    bool fatal = true;
    // With no error, isFatalError returns false; the flag's value is not checked here.
    EXPECT_FALSE(manifest->isFatalError(fatal));

    const std::string installed = installedFolder();
    EXPECT_TRUE(fs::is_directory(installed + "/MSP"));
    EXPECT_TRUE(exists(installed + "/MSP/MorvaneStudioPackager.app/Contents/MacOS/MorvaneStudioPackager"));
    // The own arguments hold a space, quotes, $HOME and $(id). The written bytes match them
    // exactly, so no shell expanded or split them on the way to the installer.
    EXPECT_EQ(readFile(installed + "/installer-arguments"),
              expectedInstallerArguments({"--mode=silent", "two words \"quoted\" $HOME;$(id)"}));
    EXPECT_EQ(readFile(assets + "/notes.bin"), readFile(product + "/notes.bin"));
    const std::string image = assets + "/packager.sqfs";
    EXPECT_EQ(readFile(image), readFile(product + "/packager.sqfs"));
    // The image stays attached while the manifest object lives.
    EXPECT_NE(toolInfo().find(image), std::string::npos) << "mounted while the manifest lives";

    // Destroying the manifest detaches the image, removes the mount root, frees the loop device
    // and deletes the image file.
    manifest.reset();
    EXPECT_EQ(toolInfo().find(image), std::string::npos);
    EXPECT_FALSE(exists(environment.mountRoot()));
    EXPECT_FALSE(loopDeviceBacks(image));
    EXPECT_FALSE(exists(image));
    // The plain asset's file stays after the manifest is destroyed, unlike the disk image's.
    EXPECT_TRUE(exists(assets + "/notes.bin")) << "a plain asset leaves its file";
    EXPECT_FALSE(log.contains(zezu::WARN, "mount folder"));
}

TEST_F(DownloadManifestTest, SegmentCorruptOnceIsFetchedAgain) {
    if (cannotMount()) GTEST_SKIP() << "this user cannot mount images here";
    auto server = serverFor(product);
    server->setScenario(R"({"path":"/product/packager.sqfs","body_file":")" + product +
                        R"(/packager.sqfs","etag":"\"v1\"","faults":[{"kind":"corrupt","offset":70000,"times":1}]})");
    auto manifest = manifestFor(*server);
    ASSERT_TRUE(run(*manifest));
    // Two GETs starting at 65536: the rejected one and the refetch.
    EXPECT_EQ(rangeRequests(server->requestLog(), "/product/packager.sqfs", 65536), 2);
    EXPECT_TRUE(log.contains(zezu::ERROR, "Segment 1 of size 65536 is Invalid"));
    EXPECT_TRUE(fs::is_directory(installedFolder() + "/MSP"));
}

TEST_F(DownloadManifestTest, SegmentCorruptForGoodFailsTheStep) {
    auto server = serverFor(product);
    // times -1 corrupts every serving, so refetching never yields a valid segment.
    server->setScenario(R"({"path":"/product/packager.sqfs","body_file":")" + product +
                        R"(/packager.sqfs","etag":"\"v1\"","faults":[{"kind":"corrupt","offset":70000,"times":-1}]})");
    auto manifest = manifestFor(*server);
    EXPECT_FALSE(run(*manifest));
    // The failure leaves the manifest in the state of the failed step.
    EXPECT_EQ(manifest->getState(), kAssetDownloading);
    // The engine's error type for the ended transfer, checked only as this exact value.
    EXPECT_EQ(manifest->getErrorType(), -60);
    bool fatal = false;
    EXPECT_TRUE(manifest->isFatalError(fatal));
    EXPECT_TRUE(fatal);
    EXPECT_TRUE(log.contains(zezu::WARN, "Asset file could not be downloaded"));

    ZORUtils utils;
    std::string text;
    int errorType = manifest->getErrorType();
    int code = manifest->getExtendedErrorCode();
    bool resolvedFatal = false;
    bool link = false;
    // Resolves the error the way the run would show it to the user, by the error type and extended
    // code through the dictionary.
    resolveDownloadError(text, errorType, code, utils.dictionaryHandle(), resolvedFatal, link);
    EXPECT_NE(text.find("A12E5"), std::string::npos) << text;
    EXPECT_TRUE(resolvedFatal);
    // The run ends before any action, so neither the product nor the installer's arguments file
    // appears.
    EXPECT_FALSE(exists(installedFolder() + "/MSP"));
    EXPECT_FALSE(exists(installedFolder() + "/installer-arguments"));
}

// A server that ignores ranges sends the image as one stream; its pieces are still checked
// segment by segment, and a rejected one restarts the stream.
TEST_F(DownloadManifestTest, ServerWithoutRangesStillChecksEverySegment) {
    // rejected is how many times segment 1 must be logged as invalid in that case.
    const struct {
        const char* name;
        const char* keys;
        int rejected;
    } cases[] = {
        {"whole", R"("ranges":false)", 0},
        // The range probe, answered whole, lets the fault through first.
        {"corrupt once", R"("ranges":false,"faults":[{"kind":"corrupt","offset":70000,"times":1,"skip":1}])", 1},
    };
    // Each case gets fresh folders, a cleared log and its own server, so counts from one case do
    // not reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        test_support::removeTree(assets);
        test_support::removeTree(metadata);
        fs::create_directories(assets);
        fs::create_directories(metadata);
        auto server = serverFor(product);
        server->setScenario(R"({"path":"/product/packager.sqfs","body_file":")" + product +
                            R"(/packager.sqfs","etag":"\"v1\"",)" + c.keys + "}");
        auto manifest = manifestFor(*server);
        // Stops once actions begin: the image is already fully downloaded then, and no mount
        // permission is needed.
        ASSERT_TRUE(stepUntil(*manifest, [&] { return manifest->getState() == kRunningActions; }));
        EXPECT_EQ(readFile(assets + "/packager.sqfs"), readFile(product + "/packager.sqfs"));
        // Only the image, the manifest's first asset, is done at this point: 303104 bytes.
        EXPECT_EQ(manifest->getBytesDone(), kImageSize);
        EXPECT_EQ(log.countContaining(zezu::ERROR, "Segment 1 of size 65536 is Invalid"), c.rejected);
        // Even after a rejection no ranged GET from 65536 is made; the download starts again as a
        // whole stream.
        EXPECT_EQ(rangeRequests(server->requestLog(), "/product/packager.sqfs", 65536), 0) << "one stream";
    }
}

// A server that ignores ranges and sends the image without a length, its body ending where it
// closes: a stream cut short, at a segment's end or inside one, is a dropped one and fetched again;
// cut for good it fails the step. Never is a short file the asset, whether the HEAD gave the
// length or not.
TEST_F(DownloadManifestTest, StreamCutShortIsNeverTheAsset) {
    // Asked once, before the cases, because only the cases that arrive whole go on to install, and
    // only when mounting works.
    const bool mountable = !cannotMount();
    // 3 * 65536 = 196608, the end of the third segment. The cut at boundary + 3000 = 199608 lands
    // inside the fourth.
    const uint64_t boundary = 3 * 65536;
    const struct {
        const char* name;
        bool sizedHead;
        uint64_t cut;
        int times;  // -1: every stream is cut
    } cases[] = {
        {"at a segment's end once, sized HEAD", true, boundary, 1},
        {"inside a segment once, sized HEAD", true, boundary + 3000, 1},
        {"at a segment's end for good, sized HEAD", true, boundary, -1},
        {"at a segment's end once, no length anywhere", false, boundary, 1},
        {"inside a segment once, no length anywhere", false, boundary + 3000, 1},
        {"at a segment's end for good, no length anywhere", false, boundary, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        startAfresh();
        auto server = serverFor(product);
        // A sized HEAD brings the range probe, which the fault lets through.
        std::string faults = R"({"kind":"close_delimited","after_bytes":)" + std::to_string(c.cut) + R"(,"times":)" +
                             std::to_string(c.times) + (c.sizedHead ? R"(,"skip":1})" : "}");
        // Without a sized HEAD, every HEAD is also close-delimited, so no response ever gives a
        // length.
        if (!c.sizedHead) faults += R"(,{"kind":"close_delimited","methods":["HEAD"],"times":-1})";
        server->setScenario(imageScenario(R"("etag":"\"v1\"","ranges":false,"faults":[)" + faults + "]"));
        auto manifest = manifestFor(*server);
        // The comparison relies on the state values growing as the run moves on.
        const bool downloaded = stepUntil(*manifest, [&] { return manifest->getState() >= kRunningActions; });
        const std::string image = assets + "/packager.sqfs";
        if (c.times == 1) {
            EXPECT_TRUE(downloaded);
            EXPECT_TRUE(readFile(image) == readFile(product + "/packager.sqfs")) << "the image arrives whole";
            EXPECT_EQ(manifest->getBytesDone(), kImageSize);
            // No fault is left pending, so the cut did happen once and the whole image came from a
            // later stream.
            EXPECT_EQ(jsonNumber(server->info("/product/packager.sqfs"), "pending"), 0) << "the stream was cut";
            if (downloaded && mountable) {
                EXPECT_TRUE(run(*manifest));
                EXPECT_TRUE(fs::is_directory(installedFolder() + "/MSP"));
            }
        } else {
            EXPECT_FALSE(downloaded);
            EXPECT_EQ(manifest->getState(), kAssetDownloading);
            bool fatal = true;
            EXPECT_TRUE(manifest->isFatalError(fatal));
            // Nothing counts as done, and neither a short file nor a partial one stands in for the
            // image.
            EXPECT_EQ(manifest->getBytesDone(), 0u);
            EXPECT_FALSE(exists(image)) << "no short file where the asset belongs";
            // A further step neither succeeds in moving past downloading nor gets there.
            EXPECT_FALSE(manifest->continueDownload() && manifest->getState() > kAssetDownloading);
            EXPECT_FALSE(exists(installedFolder() + "/MSP"));
            EXPECT_FALSE(exists(installedFolder() + "/installer-arguments"));
        }
    }
}

// A stream that goes on past the asset's size is another file: the run fails at once, with
// no segment rejected and refetched first, and nothing is left where the asset belongs. A
// Content-Encoding the engine does not decode changes nothing: the body is stored as it comes.
TEST_F(DownloadManifestTest, StreamLongerThanTheAssetIsNeverTheAsset) {
    // The served body is the image followed by 100000 extra bytes, 403104 bytes in all, against
    // the 303104 the manifest states.
    const std::string longer = environment.base() + "/longer.sqfs";
    ASSERT_TRUE(test_support::writeFile(longer, readFile(product + "/packager.sqfs") + std::string(100000, 'x')));
    // An empty string means no Content-Encoding header at all.
    for (const std::string encoding : {"", "identity", "x-foo"}) {
        SCOPED_TRACE("Content-Encoding: " + encoding);
        startAfresh();
        auto server = serverFor(product);
        // The fragment ends with a comma so it can sit before the "etag" key in the JSON.
        const std::string header = encoding.empty() ? "" : R"("headers":{"Content-Encoding":")" + encoding + R"("},)";
        // Both HEAD and GET are close-delimited every time, so the extra length shows only once
        // the stream passes 303104 bytes.
        server->setScenario(R"({"path":"/product/packager.sqfs","body_file":")" + longer + R"(",)" + header +
                            R"("etag":"\"v1\"","ranges":false,"faults":[)"
                            R"({"kind":"close_delimited","methods":["HEAD","GET"],"times":-1}]})");
        auto manifest = manifestFor(*server);
        EXPECT_FALSE(stepUntil(*manifest, [&] { return manifest->getState() >= kRunningActions; }));
        EXPECT_EQ(manifest->getState(), kAssetDownloading);
        bool fatal = false;
        EXPECT_TRUE(manifest->isFatalError(fatal));
        EXPECT_TRUE(fatal);
        // The size probe, the one stream and the ETag asked after the failure.
        EXPECT_LE(jsonNumber(server->info("/product/packager.sqfs"), "requests"), 3) << "the stream was fetched again";
        EXPECT_FALSE(exists(assets + "/packager.sqfs"));
        EXPECT_FALSE(exists(installedFolder() + "/MSP"));
    }
}

TEST_F(DownloadManifestTest, InvalidManifestsAreRefused) {
    const std::string original = readFile(product + "/manifest.xml");
    // Matches the notes asset's type followed by its sequence number 2, with the indentation the
    // generator writes. replaced reports it when the text does not match.
    const std::string binary = "<asset_type>BINARY</asset_type>\n      <sequence_no>2</sequence_no>";
    // Both markers are searched in the unedited manifest, so the cut below removes only what lies
    // between them.
    const size_t listStart = original.find("<asset_list>");
    const size_t listEnd = original.find("</asset_list>");
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"unparsable", original.substr(0, original.size() / 2)},
        {"no version", replaced(original, "<version>1.0</version>", "")},
        {"empty version", replaced(original, "<version>1.0</version>", "<version></version>")},
        {"no asset node", original.substr(0, listStart) + "<asset_list></asset_list>" + original.substr(listEnd + 13)},
        {"unknown asset type", replaced(original, "<asset_type>BINARY</asset_type>", "<asset_type>ZIP</asset_type>")},
        {"asset size 0", replaced(original, "<asset_size>150000</asset_size>", "<asset_size>0</asset_size>")},
        {"asset size not a number",
         replaced(original, "<asset_size>150000</asset_size>", "<asset_size>x</asset_size>")},
        {"sizes adding up beyond 64 bits",
         replaced(original, "<asset_size>150000</asset_size>", "<asset_size>18446744073709551615</asset_size>")},
        {"duplicate sequence numbers",
         replaced(original, binary, "<asset_type>BINARY</asset_type>\n      <sequence_no>1</sequence_no>")},
        {"duplicate action numbers", replaced(original, "<type>msp</type>\n          <sequence_no>2</sequence_no>",
                                              "<type>msp</type>\n          <sequence_no>1</sequence_no>")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto server = serverFor(product);
        const std::string body = environment.base() + "/bad-manifest.xml";
        // The broken text is served under the manifest's own path with its own ETag; the rest of
        // the product stays as generated.
        std::ofstream(body, std::ios::binary) << c.text;
        server->setScenario(R"({"path":"/product/manifest.xml","body_file":")" + body + R"(","etag":"\"bad\""})");
        auto manifest = manifestFor(*server);
        EXPECT_FALSE(run(*manifest));
        // The run stops while still in the manifest stage.
        EXPECT_EQ(manifest->getState(), kManifestDownloading);
        bool fatal = false;
        EXPECT_TRUE(manifest->isFatalError(fatal));
        EXPECT_TRUE(fatal);
        EXPECT_TRUE(log.contains(zezu::WARN, "Manifest file is invalid"));
        // A refused manifest leaves no assets and no total behind.
        EXPECT_EQ(manifest->getAssetCount(), 0u);
        EXPECT_EQ(manifest->getTotalBytes(), 0u);
        // No request for the validation file is made, so refusal comes before the next stage
        // starts.
        EXPECT_EQ(jsonNumber(server->info("/product/packager.sqfs.xml"), "requests"), 0);
    }
}

TEST_F(DownloadManifestTest, SavedManifestReadsAsTheDownloadedOne) {
    DownloadManifest manifest;
    // Reads a file on disk directly, with no server and no download step.
    ASSERT_TRUE(manifest.readManifestFile(product + "/manifest.xml"));
    EXPECT_EQ(manifest.getManifestVersion(), "1.0");
    EXPECT_EQ(manifest.getAssetCount(), 2u);
    EXPECT_EQ(manifest.getTotalBytes(),
              fs::file_size(product + "/packager.sqfs") + fs::file_size(product + "/notes.bin"));
    // Reading alone selects no current asset.
    EXPECT_EQ(manifest.getCurrentAsset(), nullptr);

    // A refused file leaves nothing of the one read before it.
    const std::string damaged = environment.base() + "/damaged-manifest.xml";
    std::ofstream(damaged, std::ios::binary)
        << replaced(readFile(product + "/manifest.xml"), "<asset_size>150000</asset_size>",
                    "<asset_size>18446744073709551615</asset_size>");
    // The overflowing size makes this read fail after the good one above succeeded.
    EXPECT_FALSE(manifest.readManifestFile(damaged));
    EXPECT_EQ(manifest.getAssetCount(), 0u);
    EXPECT_EQ(manifest.getTotalBytes(), 0u);
    // A path that does not exist is refused as well.
    EXPECT_FALSE(manifest.readManifestFile(environment.base() + "/missing.xml"));
}

TEST_F(DownloadManifestTest, InvalidValidationFilesStopBeforeTheAsset) {
    ValidatorFactory factory;
    // The product's real validation file supplies genuine signatures, so every case differs from a
    // valid file only in the part it changes.
    std::unique_ptr<ValidatorBase> real = factory.create(product + "/packager.sqfs.xml");
    ASSERT_TRUE(real);
    const auto& signatures = real->getSignatures();
    // Five signatures, one for each segment of 4 * 65536 + 40960 = 303104 bytes.
    ASSERT_EQ(signatures.size(), 5u);
    // A validation file of the image: segment size, count, last size and (number, signature) pairs.
    struct Numbered {
        std::string number;
        std::string signature;
    };
    // An empty number omits the segmentNumber attribute, and an empty signature writes a
    // self-closing <segment/>.
    const auto text = [](const std::string& algorithm, const std::string& size, const std::string& count,
                         const std::string& last, const std::vector<Numbered>& segments) {
        std::ostringstream out;
        out << "<validationInfo><segmentSize>" << size << "</segmentSize><version>1.0</version><algorithm>" << algorithm
            << "</algorithm><segmentCount>" << count << "</segmentCount><lastSegmentSize>" << last
            << "</lastSegmentSize><segments>";
        for (const Numbered& s : segments) {
            out << "<segment";
            if (!s.number.empty()) out << " segmentNumber=\"" << s.number << "\"";
            out << (s.signature.empty() ? "/>" : ">" + s.signature + "</segment>");
        }
        out << "</segments></validationInfo>";
        return out.str();
    };
    // Pairs each given number with the real signature at the same position. at() throws if more
    // numbers are given than the five signatures.
    const auto segments = [&](std::vector<std::string> numbers) {
        std::vector<Numbered> list;
        for (size_t i = 0; i < numbers.size(); ++i)
            list.push_back({numbers[i], signatures.at(static_cast<uint32_t>(i))});
        return list;
    };
    const std::vector<std::string> good = {"1", "2", "3", "4", "5"};
    std::vector<Numbered> emptyLast = segments(good);
    // Only the last segment loses its signature; its number stays.
    emptyLast.back().signature.clear();
    const struct {
        const char* name;
        std::string body;
        const char* warning;
    } cases[] = {
        {"unknown algorithm", text("TYPE2", "65536", "5", "40960", segments(good)),
         "Validation data for asset sequence number 1 could not be initialized"},
        {"segment size 65535", text("TYPE1", "65535", "5", "40964", segments(good)), "could not be initialized"},
        {"segment size 4194305", text("TYPE1", "4194305", "1", "303104", segments({"1"})), "could not be initialized"},
        {"count mismatch", text("TYPE1", "65536", "6", "40960", segments(good)), "could not be initialized"},
        {"duplicate number", text("TYPE1", "65536", "5", "40960", segments({"1", "1", "3", "4", "5"})),
         "could not be initialized"},
        {"missing number", text("TYPE1", "65536", "5", "40960", segments({"1", "2", "", "4", "5"})),
         "could not be initialized"},
        {"out of range number", text("TYPE1", "65536", "5", "40960", segments({"1", "2", "3", "4", "9"})),
         "could not be initialized"},
        {"number -1", text("TYPE1", "65536", "5", "40960", segments({"1", "2", "3", "-1", "5"})),
         "could not be initialized"},
        {"empty segment", text("TYPE1", "65536", "5", "40960", emptyLast), "could not be initialized"},
        {"total unlike the asset size", text("TYPE1", "65536", "5", "40959", segments(good)),
         "The size of asset does not match with the size in the validator"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        auto server = serverFor(product);
        const std::string body = environment.base() + "/bad-validation.xml";
        std::ofstream(body, std::ios::binary) << c.body;
        // Only the image's validation file is replaced; the manifest is served as generated.
        server->setScenario(R"({"path":"/product/packager.sqfs.xml","body_file":")" + body + R"(","etag":"\"bad\""})");
        auto manifest = manifestFor(*server);
        EXPECT_FALSE(run(*manifest));
        // The run stops while in the validation stage.
        EXPECT_EQ(manifest->getState(), kValidationDownloading);
        bool fatal = false;
        EXPECT_TRUE(manifest->isFatalError(fatal));
        EXPECT_TRUE(fatal);
        // The message is accepted at either level.
        EXPECT_TRUE(log.contains(zezu::WARN, c.warning) || log.contains(zezu::FATAL, c.warning));
        // No request for the image body reaches the server: validation data is checked before the
        // asset is fetched.
        EXPECT_EQ(jsonNumber(server->info("/product/packager.sqfs"), "requests"), 0) << "no asset body served";
    }
}

TEST_F(DownloadManifestTest, AssetOfAnotherLengthIsRefused) {
    auto server = serverFor(product);
    // "far too short" is 13 bytes against the 303104 the manifest states, and the run stops on the
    // size reported by the server.
    server->setScenario(R"({"path":"/product/packager.sqfs","body":"far too short","etag":"\"short\""})");
    auto manifest = manifestFor(*server);
    EXPECT_FALSE(run(*manifest));
    bool fatal = false;
    EXPECT_TRUE(manifest->isFatalError(fatal));
    EXPECT_TRUE(fatal);
    EXPECT_TRUE(log.contains(zezu::WARN, "Remote file size is not same as the expected size of the file."));
    // After this refusal the download client is closed and left idle, not started.
    EXPECT_EQ(manifest->getDownloader().getStatus(), kDownloaderIdle) << "the client is closed";
    EXPECT_FALSE(manifest->getDownloader().isStarted());
    // The refusal comes from the size check, not from the engine, so no engine error type is set.
    EXPECT_EQ(manifest->getErrorType(), 0) << "no engine error to show";
    EXPECT_FALSE(manifest->continueDownload() && manifest->getState() > kAssetDownloading);
}

TEST_F(DownloadManifestTest, InstallerOutcomes) {
    if (cannotMount()) GTEST_SKIP() << "this user cannot mount images here";
    const std::vector<std::string> ownArguments = {"--mode=silent", "two words \"quoted\" $HOME;$(id)"};
    const struct {
        const char* name;
        std::vector<std::string> options;
        // The killed case expects 128 + 9 = 137, the code for a process ended by signal 9.
        int32_t result;  // 0: the install succeeds
        const char* textPart;
        bool ran;  // the installer wrote its arguments
    } cases[] = {
        {"exit 0", {}, 0, nullptr, true},
        {"exit 3", {"--installer-exit", "3"}, 3, "A12E1", true},
        {"exit 10", {"--installer-exit", "10"}, 10, "failed to install", true},
        {"killed", {"--installer-signal", "9"}, 128 + 9, "A12E1", true},
        {"missing", {"--executable", "/Installer/missing"}, 1, nullptr, false},
        {"parent component", {"--executable", "/Installer/../../x"}, 1, nullptr, false},
        {"link out of the image", {"--executable", "/Installer/escape"}, 1, nullptr, false},
        {"not executable", {"--executable", "/Installer/readme.txt"}, 2, nullptr, false},
    };
    // index gives each variant its own product folder: variant0, variant1 and so on.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        const std::string installed = installedFolder();
        // The installed tree and both download folders are cleared so that the ran check sees only
        // this case's installer.
        test_support::removeTree(installed);
        test_support::removeTree(assets);
        test_support::removeTree(metadata);
        fs::create_directories(assets);
        fs::create_directories(metadata);
        const std::string folder = makeProduct("variant" + std::to_string(index++), c.options);
        auto server = serverFor(folder);
        auto manifest = manifestFor(*server);
        // Steps until the actions finish, or until a step fails while they run.
        const bool ok = stepUntil(*manifest, [&] { return manifest->getState() >= kActionsDone; });
        int32_t type = -1;
        int32_t result = -1;
        // Type and result of the last action run, read in both the success and the failure cases.
        manifest->getLastActionInfo(type, result);
        if (c.result == 0) {
            EXPECT_TRUE(ok);
            EXPECT_EQ(manifest->getState(), kActionsDone);
            EXPECT_TRUE(fs::is_directory(installed + "/MSP"));
        } else {
            EXPECT_FALSE(ok);
            EXPECT_EQ(manifest->getState(), kRunningActions);
            bool fatal = false;
            EXPECT_TRUE(manifest->isFatalError(fatal));
            EXPECT_TRUE(fatal);
            EXPECT_EQ(type, static_cast<int32_t>(kInstallActionType));
            EXPECT_EQ(result, c.result);
            EXPECT_FALSE(exists(installed + "/MSP"));
            ZORUtils utils;
            std::string text;
            int actionType = type;
            int code = result;
            bool link = false;
            int supportCalls = 0;
            // Builds the text the user would see for this action failure.
            resolveInstallError(text, actionType, code, utils.dictionaryHandle(), link, [&] { ++supportCalls; });
            EXPECT_FALSE(text.empty());
            if (c.textPart != nullptr) {
                EXPECT_NE(text.find(c.textPart), std::string::npos) << text;
            }
        }
        if (c.ran) {
            EXPECT_EQ(readFile(installed + "/installer-arguments"), expectedInstallerArguments(ownArguments));
        } else {
            EXPECT_FALSE(exists(installed + "/installer-arguments"));
        }
        // Destroying the manifest must take the mount root away, whether the install succeeded or
        // not.
        manifest.reset();
        EXPECT_FALSE(exists(environment.mountRoot()));
    }
}

TEST_F(DownloadManifestTest, ImageAttachedAlreadyIsUsedWhereItIs) {
    if (cannotMount()) GTEST_SKIP() << "this user cannot mount images here";
    const std::string image = assets + "/packager.sqfs";
    fs::copy_file(product + "/packager.sqfs", image);
    // The name includes a space, so the mount point path is passed through with it intact.
    const std::string own = environment.base() + "/own mount";
    std::string output;
    int status = -1;
    ASSERT_TRUE(platform::runProcessCapturingOutput(kTool, {"attach", image, "-readonly", "-quiet", "-mountpoint", own},
                                                    output, status));
    ASSERT_EQ(status, 0) << output;

    // The asset is built straight from its XML without a manifest or server; the image file is
    // already in place.
    const std::string assetText = imageAssetText();
    ASSERT_FALSE(assetText.empty());
    AssetFactory factory;
    factory.setInstallerArguments(kSessionArguments);
    std::unique_ptr<AssetBase> asset = factory.create(assetText);
    ASSERT_TRUE(asset);
    asset->setLocalPath(image);
    int32_t type = 0;
    int32_t result = 0;
    ASSERT_EQ(asset->runActions(type, result), kActionDone);
    auto* disk = dynamic_cast<DMGAsset*>(asset.get());
    ASSERT_NE(disk, nullptr);
    // The asset reuses the mount that already holds the image instead of attaching it a second
    // time.
    EXPECT_EQ(disk->getExtractedPath(), own);
    EXPECT_TRUE(fs::is_directory(installedFolder() + "/MSP"));
    // Because the existing mount is used, the mount root is never created.
    EXPECT_FALSE(exists(environment.mountRoot()));

    asset.reset();
    // Destroying the asset detaches even a mount it did not make.
    EXPECT_EQ(toolInfo().find(image), std::string::npos) << "the mount is detached";
    // The mount folder this asset did not create stays, empty after the detach.
    EXPECT_TRUE(fs::is_directory(own)) << "a folder this asset did not make is left";
    EXPECT_TRUE(namesIn(own).empty());
    EXPECT_FALSE(exists(image));
}

// Copies of the image an earlier run left beside this run's (the one it left attached at the
// mount root included) go before the attach; what is attached elsewhere, or is no plain file
// of that name, stays.
TEST_F(DownloadManifestTest, EarlierCopiesOfTheImageGoBeforeItIsAttached) {
    if (cannotMount()) GTEST_SKIP() << "this user cannot mount images here";
    const std::string served = product + "/packager.sqfs";
    // Plain files under the image's name, under numbered names and under a .partial name, plus the
    // notes asset's file.
    for (const char* name : {"packager.sqfs", "packager(1).sqfs", "packager(2).sqfs", "packager(3).sqfs",
                             "packager.sqfs.partial", "notes.bin"})
        fs::copy_file(served, assets + "/" + name);
    // A link and a directory under numbered names, to show that only plain files count as earlier
    // copies.
    fs::create_symlink(served, assets + "/packager(4).sqfs");
    fs::create_directories(assets + "/packager(5).sqfs");
    const std::string elsewhere = environment.base() + "/elsewhere";
    // Whatever stays attached goes before the temporary folder does.
    struct Detach {
        std::vector<std::string> points;
        ~Detach() {
            // MNT_DETACH unmounts lazily, so cleanup does not fail on a busy mount. This runs when
            // the test body ends, before the fixture's temporary tree is removed.
            for (const std::string& point : points) umount2(point.c_str(), MNT_DETACH);
        }
    } detach{{elsewhere, environment.mountRoot()}};
    // packager.sqfs is attached at the mount root, as an earlier run would have left it;
    // packager(2).sqfs is attached at a folder of its own.
    for (const auto& [name, point] : {std::pair<std::string, std::string>{"packager.sqfs", environment.mountRoot()},
                                      {"packager(2).sqfs", elsewhere}}) {
        std::string output;
        int status = -1;
        ASSERT_TRUE(platform::runProcessCapturingOutput(
            kTool, {"attach", assets + "/" + name, "-readonly", "-quiet", "-mountpoint", point}, output, status));
        ASSERT_EQ(status, 0) << output;
    }

    const std::string assetText = imageAssetText();
    ASSERT_FALSE(assetText.empty());
    AssetFactory factory;
    std::unique_ptr<AssetBase> asset = factory.create(assetText);
    ASSERT_TRUE(asset);
    // This run's own copy is the first numbered one.
    asset->setLocalPath(assets + "/packager(1).sqfs");
    int32_t type = 0;
    int32_t result = 0;
    ASSERT_EQ(asset->runActions(type, result), kActionDone);
    // The mount root, freed of the earlier attach, holds this run's image.
    EXPECT_EQ(dynamic_cast<DMGAsset*>(asset.get())->getExtractedPath(), environment.mountRoot());
    // Removed are packager.sqfs (the earlier attach at the root) and packager(3).sqfs. packager(2)
    // is attached elsewhere, (4) is a link, (5) a directory, and the .partial file is not a copy.
    EXPECT_EQ(namesIn(assets),
              (std::vector<std::string>{"notes.bin", "packager(1).sqfs", "packager(2).sqfs", "packager(4).sqfs",
                                        "packager(5).sqfs", "packager.sqfs.partial"}));
    // One log line for each of the two removed copies.
    EXPECT_EQ(log.countContaining(zezu::INFO, "left by an earlier run"), 2);
    EXPECT_NE(toolInfo().find(assets + "/packager(2).sqfs"), std::string::npos);
    asset.reset();
    // This run's own mount goes away when the asset does.
    EXPECT_EQ(toolInfo().find(assets + "/packager(1).sqfs"), std::string::npos) << "the mount is detached";
}

// Another user may plant the mount root in a shared folder, or hold its name: nothing is mounted
// there or through it. The image is attached at a fresh mount root of the run's own beside it,
// which goes after the detach; what held the name stays as it was.
TEST_F(DownloadManifestTest, AMountRootThisUserDoesNotHoldAloneIsPassedOver) {
    if (cannotMount()) GTEST_SKIP() << "this user cannot mount images here";
    // Parses the product's manifest to get the first asset's XML, the disk image.
    ZEZUUtils::XMLParser parser;
    ASSERT_TRUE(parser.initWithXMLPath(product + "/manifest.xml"));
    void* list = parser.getNodeListForXQuery("//manifest/asset_list/asset", nullptr);
    std::string assetText;
    ASSERT_TRUE(parser.getXMLStringOfNode(parser.getNodeAtIndexFromNodeList(list, 0), assetText));
    const std::string target = environment.base() + "/target";
    const std::string root = environment.mountRoot();
    // A run's own mount roots are named after the shared root, then the effective user id. For a
    // root named mnt and uid 1000, the prefix is "mnt-1000-".
    const std::string ownPrefix = fs::path(root).filename().string() + "-" + std::to_string(geteuid()) + "-";
    // Lists the names in the environment's base folder that carry this user's prefix.
    const auto ownRoots = [&] {
        std::vector<std::string> found;
        for (const std::string& name : namesIn(environment.base()))
            if (name.rfind(ownPrefix, 0) == 0) found.push_back(name);
        return found;
    };
    const struct {
        const char* name;
        std::function<bool()> plant;  // false: not possible for this user
        const char* reason;
    } cases[] = {
        {"a link to a folder", [&] { return symlink(target.c_str(), root.c_str()) == 0; }, "is a symbolic link"},
        {"a file", [&] { return static_cast<bool>(std::ofstream(root) << "planted"); }, "is not a folder"},
        {"a folder of this user's others may write",
         [&] { return mkdir(root.c_str(), 0755) == 0 && chmod(root.c_str(), 0777) == 0; },
         "may be written by other users"},
        {"another user's folder",
         [&] { return geteuid() == 0 && mkdir(root.c_str(), 0755) == 0 && chown(root.c_str(), 65534, 65534) == 0; },
         "belongs to another user, nobody (uid 65534)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // Each case starts with no root, an empty link target and no installed product.
        fs::remove_all(root);
        fs::remove_all(target);
        fs::remove_all(installedFolder());
        fs::create_directories(target);
        const std::string image = assets + "/packager.sqfs";
        // The image is restored for every case, because destroying the previous case's asset
        // deleted it.
        fs::copy_file(product + "/packager.sqfs", image, fs::copy_options::overwrite_existing);
        // A case this user cannot plant is skipped, not failed.
        if (!c.plant()) continue;
        // A snapshot of what holds the name, compared after the asset is gone.
        const std::string planted = test_support::describeTree(root);
        AssetFactory factory;
        std::unique_ptr<AssetBase> asset = factory.create(assetText);
        ASSERT_TRUE(asset);
        asset->setLocalPath(image);
        int32_t type = 0;
        int32_t result = 0;
        EXPECT_EQ(asset->runActions(type, result), kActionDone);
        auto* disk = dynamic_cast<DMGAsset*>(asset.get());
        ASSERT_NE(disk, nullptr);
        ASSERT_TRUE(disk->isMounted());
        const std::vector<std::string> own = ownRoots();
        // Exactly one mount root of the run's own exists beside the shared one.
        ASSERT_EQ(own.size(), 1u);
        EXPECT_TRUE(platform::isTemporaryName(own[0], ownPrefix)) << own[0];
        EXPECT_EQ(disk->getExtractedPath(), environment.base() + "/" + own[0]);
        EXPECT_NE(toolInfo().find(disk->getExtractedPath()), std::string::npos);
        EXPECT_TRUE(fs::is_directory(installedFolder() + "/MSP")) << "the install ran from the run's own root";
        EXPECT_TRUE(namesIn(target).empty()) << "nothing mounted through the link";
        // The warning names the planted path, its reason and the root actually used, and it is
        // logged exactly once.
        EXPECT_EQ(log.countContaining(zezu::WARN,
                                      root + " " + c.reason + ": the image is attached at " + disk->getExtractedPath()),
                  1);

        asset.reset();
        EXPECT_EQ(toolInfo().find(image), std::string::npos);
        // The run's own root is gone once the image has been detached.
        EXPECT_EQ(ownRoots(), std::vector<std::string>{}) << "the run's own mount root goes after the detach";
        EXPECT_EQ(test_support::describeTree(root), planted) << "what held the name was changed";
        EXPECT_FALSE(exists(image));
    }
    // The last case's planted root is removed, since the loop clears it only at the start of each
    // case.
    fs::remove_all(root);
}

TEST_F(DownloadManifestTest, TakenNamesGetANumber) {
    const std::string stale = "not the served manifest";
    // A file already holds the manifest's name in the metadata folder.
    std::ofstream(metadata + "/manifest.xml", std::ios::binary) << stale;
    auto server = serverFor(product);
    auto manifest = manifestFor(*server);
    // Stopping at the validation stage is enough: the manifest has been downloaded and parsed by
    // then.
    ASSERT_TRUE(stepUntil(*manifest, [&] { return manifest->getState() == kValidationDownloading; }));
    // The taken name leads the download to the first free numbered name.
    EXPECT_EQ(manifest->getManifestPath(), metadata + "/manifest(1).xml");
    EXPECT_EQ(readFile(metadata + "/manifest(1).xml"), readFile(product + "/manifest.xml"));
    EXPECT_EQ(readFile(metadata + "/manifest.xml"), stale) << "the file that was there is left alone";
    EXPECT_EQ(manifest->getAssetCount(), 2u) << "the numbered copy is the one parsed";
    // The validation file's name is free, so it keeps its plain name.
    EXPECT_EQ(manifest->getValidationPath(), metadata + "/packager.sqfs.xml");
}

TEST_F(DownloadManifestTest, FailedStartRetriesTheSameFile) {
    if (cannotMount()) GTEST_SKIP() << "this user cannot mount images here";
    const struct {
        const char* name;
        std::function<bool(DownloadManifest&)> when;
        std::string file;
        bool inAssetFolder;
        int32_t state;
    } cases[] = {
        {"manifest", [](DownloadManifest&) { return true; }, "manifest.xml", false, kManifestDownloading},
        {"first validation file",
         [](DownloadManifest& m) {
             return m.getState() == kManifestDownloading && m.getDownloader().getStatus() == kDownloaderComplete;
         },
         "packager.sqfs.xml", false, kValidationDownloading},
        {"first asset",
         [](DownloadManifest& m) {
             return m.getState() == kValidationDownloading && m.getDownloader().getStatus() == kDownloaderComplete;
         },
         "packager.sqfs", true, kAssetDownloading},
        {"second validation file", [](DownloadManifest& m) { return m.getState() == kActionsDone; }, "notes.bin.xml",
         false, kValidationDownloading},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startAfresh();
        auto server = serverFor(product);
        auto manifest = manifestFor(*server);
        ASSERT_TRUE(stepUntil(*manifest, [&] { return c.when(*manifest); }));
        // The total as known at this point, which is 0 before the manifest has been read.
        const uint64_t total = manifest->getTotalBytes();
        const std::string home = c.inAssetFolder ? assets : metadata;
        // A non-empty directory at the file's .zamdownload name keeps the download from starting.
        const std::string inTheWay = home + "/" + c.file + ".zamdownload";
        fs::create_directories(inTheWay + "/occupant");

        EXPECT_FALSE(manifest->continueDownload());
        EXPECT_EQ(manifest->getState(), c.state);
        bool fatal = true;
        EXPECT_TRUE(manifest->isFatalError(fatal));
        // A failed start releases the client: it is neither started nor left in any state but
        // idle.
        EXPECT_FALSE(manifest->getDownloader().isStarted());
        EXPECT_EQ(manifest->getDownloader().getStatus(), kDownloaderIdle) << "the client is released";
        // Unlike the size refusal above, a start failure sets an error type.
        EXPECT_NE(manifest->getErrorType(), 0);
        // Still blocked: the retry fails the same way, marked, and changes nothing.
        EXPECT_FALSE(manifest->continueDownload());
        EXPECT_EQ(manifest->getState(), c.state);
        EXPECT_TRUE(manifest->isFatalError(fatal)) << "a failed start is a marked failure";
        EXPECT_FALSE(manifest->getDownloader().isStarted());

        test_support::removeTree(inTheWay);
        // resume succeeds once the blocking directory is gone, and run then goes on from the same
        // stage.
        EXPECT_TRUE(manifest->resume());
        ASSERT_TRUE(run(*manifest));
        EXPECT_EQ(manifest->getTotalBytes(), kImageSize + kNotesSize);
        // Compared only when the total was already known before the failure, so it did not change
        // on the way.
        if (total != 0) {
            EXPECT_EQ(manifest->getTotalBytes(), total);
        }
        EXPECT_EQ(manifest->getBytesDone(), kImageSize + kNotesSize) << "no asset skipped";
        // No numbered name in either folder, so the retry reused the file name it had already
        // chosen.
        for (const std::string& name : namesIn(metadata)) EXPECT_EQ(name.find("(1)"), std::string::npos) << name;
        for (const std::string& name : namesIn(assets)) EXPECT_EQ(name.find("(1)"), std::string::npos) << name;
        EXPECT_EQ(readFile(home + "/" + c.file), readFile(product + "/" + c.file));
        EXPECT_TRUE(fs::is_directory(installedFolder() + "/MSP"));
        manifest.reset();
        // After the manifest is gone only the plain asset's file stays; the image is deleted with
        // its mount.
        EXPECT_EQ(namesIn(assets), std::vector<std::string>{"notes.bin"});
    }
}

TEST_F(DownloadManifestTest, EngineFatalEndIsRetriedThroughResume) {
    if (cannotMount()) GTEST_SKIP() << "this user cannot mount images here";
    auto server = serverFor(product);
    // The range probe passes, then one segment's GET meets a 404; the HEAD keeps the ETag.
    server->setScenario(imageScenario(R"("etag":"\"v1\"","script_methods":["GET"],"statuses":["ok","ok",404])"));
    auto manifest = manifestFor(*server);
    EXPECT_FALSE(run(*manifest));
    EXPECT_EQ(manifest->getState(), kAssetDownloading);
    // The same error type the synchronous download of an absent file gives in
    // VersionFileDownloadsSynchronously.
    EXPECT_EQ(manifest->getErrorType(), -4);
    EXPECT_EQ(manifest->getDownloader().getStatus(), kDownloaderFatalError);
    // After the engine has ended fatally there is no running transfer, so pause fails.
    EXPECT_FALSE(manifest->pause());

    EXPECT_TRUE(manifest->resume());
    // resume does not restart the client at once; the next step starts the image again.
    EXPECT_FALSE(manifest->getDownloader().isStarted());
    ASSERT_TRUE(run(*manifest));
    expectOneWholeImageInstalled();
}

TEST_F(DownloadManifestTest, PauseResumeAndCloseTheTransferInFlight) {
    auto server = serverFor(product);
    // The throttle keeps the image transfer in flight long enough to pause it.
    server->setScenario(imageScenario(R"("etag":"\"v1\"","throttle":100000)"));
    auto manifest = manifestFor(*server);
    // Before any transfer has started there is nothing to pause.
    EXPECT_FALSE(manifest->pause()) << "nothing downloading yet";
    ASSERT_TRUE(stepIntoTheImage(*manifest));
    const float percent = manifest->getProgressPercent();
    EXPECT_GT(percent, 0.0f);
    // The percentage stays below the image's share of the total: 100 * 303104 / 453104, about
    // 66.9.
    EXPECT_LT(percent, 100.0f * kImageSize / (kImageSize + kNotesSize));
    ASSERT_TRUE(manifest->pause());
    EXPECT_EQ(manifest->getDownloader().getStatus(), kDownloaderPaused);
    // A step during a pause succeeds without moving on.
    EXPECT_TRUE(manifest->continueDownload()) << "a paused download is no failure";
    // A second pause on an already paused download returns false.
    EXPECT_FALSE(manifest->pause());
    ASSERT_TRUE(manifest->resume());
    EXPECT_EQ(manifest->getDownloader().getStatus(), kDownloaderDownloading);
    EXPECT_FALSE(manifest->resume()) << "a running download has nothing to resume";

    // What the run's shutdown calls: the client's close and nothing else.
    EXPECT_TRUE(manifest->closeDownload());
    EXPECT_EQ(manifest->getDownloader().getStatus(), kDownloaderIdle);
    EXPECT_EQ(manifest->getState(), kAssetDownloading);
    EXPECT_EQ(manifest->getAssetCount(), 2u);
    // With the client already closed, a second close returns false.
    EXPECT_FALSE(manifest->closeDownload());
}

TEST_F(DownloadManifestTest, FileChangedWhilePausedIsFetchedAfresh) {
    if (cannotMount()) GTEST_SKIP() << "this user cannot mount images here";
    auto server = serverFor(product);
    server->setScenario(imageScenario(R"("etag":"\"v1\"","throttle":100000)"));
    auto manifest = manifestFor(*server);
    ASSERT_TRUE(stepIntoTheImage(*manifest));
    ASSERT_TRUE(manifest->pause());
    // Republished under a new ETag: the paused download cannot go on, and a retry must not wait
    // on it for ever.
    server->setScenario(imageScenario(R"("etag":"\"v2\"")"));
    // resume succeeds but does not restart the client; the next step fetches the image afresh.
    EXPECT_TRUE(manifest->resume());
    EXPECT_FALSE(manifest->getDownloader().isStarted());
    ASSERT_TRUE(run(*manifest));
    expectOneWholeImageInstalled();
}

TEST_F(DownloadManifestTest, VersionFileDownloadsSynchronously) {
    auto server = serverFor(product);
    // A downloader used on its own, without a manifest.
    FileDownloader downloader;
    downloader.setDownloadPreference(0x200000, "", "");
    // downloadFileSync returns only after the file is written, so the contents can be compared
    // right away.
    ASSERT_TRUE(downloader.downloadFileSync(server->url("/product/version.xml"), metadata, "version.xml"));
    EXPECT_EQ(readFile(metadata + "/version.xml"), readFile(product + "/version.xml"));
    // The downloader is closed between the two requests, and the second call still makes its own
    // request.
    downloader.close();
    EXPECT_FALSE(downloader.downloadFileSync(server->url("/product/absent.xml"), metadata, "absent.xml"));
    // A missing file gives error type -4, the same as the 404 in
    // EngineFatalEndIsRetriedThroughResume.
    EXPECT_EQ(downloader.getErrorType(), -4);
}

}  // namespace
