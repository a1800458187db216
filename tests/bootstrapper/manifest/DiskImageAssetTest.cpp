// The disk-image asset's clean-up of earlier copies: what this run attached, and a copy mounted
// elsewhere too, are never taken for an earlier run's leftovers; with either mount kind. Its one
// deadline for the whole attach step, and what a tool stopped there leaves.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bootstrapper/manifest/AssetFactory.h"
#include "bootstrapper/manifest/DMGAsset.h"
#include "bootstrapper/support/ZORUtils.h"
#include "foundation/utils/XMLParser.h"
#include "platform/DiskImageTool.h"
#include "platform/ProcessLauncher.h"
#include "tests/support/ChildProcesses.h"
#include "tests/support/FileContents.h"
#include "tests/support/LogFacadeHome.h"
#include "tests/support/RecordingLogTarget.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/ShortDiskImageToolTimeLimit.h"
#include "tests/support/TemporaryEnvironment.h"
#include "tests/support/UserSpaceMounts.h"

namespace {

namespace fs = std::filesystem;

const std::string kTool = DISK_IMAGE_TOOL;
const std::string kGenerator = SAMPLE_PRODUCT_TOOL;

using test_support::namesIn;

int runTool(const std::vector<std::string>& arguments, std::string& output) {
    int status = -1;
    if (!platform::runProcessCapturingErrors(kTool, arguments, output, status)) return -1;
    return status;
}

std::string listing() {
    std::string output;
    int status = -1;
    platform::runProcessCapturingOutput(kTool, {"info", "-plist"}, output, status);
    return output;
}

// The asset an asset element describes, its file at localPath.
std::unique_ptr<AssetBase> assetAt(const std::string& assetText, const std::string& localPath) {
    AssetFactory factory;
    std::unique_ptr<AssetBase> asset = factory.create(assetText);
    EXPECT_TRUE(asset);
    if (asset) asset->setLocalPath(localPath);
    return asset;
}

enum class MountKind { Loop, UserSpace };

class DiskImageAssetTest : public testing::TestWithParam<MountKind> {
protected:
    void SetUp() override {
        if (!fs::exists("/usr/bin/mksquashfs")) GTEST_SKIP() << "mksquashfs is not installed";
        if (GetParam() == MountKind::Loop && geteuid() != 0) GTEST_SKIP() << "only root mounts with a loop device";
        const std::string missing = test_support::missingUserSpaceMounts();
        if (GetParam() == MountKind::UserSpace && !missing.empty()) GTEST_SKIP() << missing;
        variables_.set(platform::kDiskImageToolVariable, kTool);
        variables_.set("BOOTSTRAP_DISK_IMAGE_MOUNT", GetParam() == MountKind::UserSpace ? "fuse" : "");
        assets_ = environment_.base() + "/assets";
        fs::create_directories(assets_);
        product_ = environment_.base() + "/product";
        std::string output;
        int status = -1;
        ASSERT_TRUE(platform::runProcessCapturingOutput("/usr/bin/python3", {kGenerator, product_}, output, status));
        ASSERT_EQ(status, 0) << output;
        ZEZUUtils::XMLParser parser;
        ASSERT_TRUE(parser.initWithXMLPath(product_ + "/manifest.xml"));
        void* list = parser.getNodeListForXQuery("//manifest/asset_list/asset", nullptr);
        ASSERT_NE(list, nullptr);
        ASSERT_TRUE(parser.getXMLStringOfNode(parser.getNodeAtIndexFromNodeList(list, 0), assetText_));
    }
    void copyImage(const std::vector<std::string>& names) {
        for (const std::string& name : names) fs::copy_file(product_ + "/packager.sqfs", assets_ + "/" + name);
    }
    // Attaches with the tool, as an earlier run would have.
    void attach(const std::string& image, const std::string& point) {
        std::string output;
        ASSERT_EQ(runTool({"attach", image, "-readonly", "-quiet", "-mountpoint", point}, output), 0) << output;
    }
    std::unique_ptr<AssetBase> imageAsset(const std::string& localPath) { return assetAt(assetText_, localPath); }

    test_support::TemporaryEnvironment environment_;
    // Declared after the environment: its mounts go before its folder does.
    test_support::UserSpaceMountCleanup cleanup_{environment_.base()};
    test_support::ScopedEnvironment variables_;
    test_support::RecordingLogTarget log_;
    std::string assets_;
    std::string product_;
    std::string assetText_;
};

// A manifest's earlier image asset of the same name is attached at the mount root by this run:
// a later asset's step never deletes its file, and so never has its mount detached as stale.
TEST_P(DiskImageAssetTest, AFileThisRunAttachedIsNeverDeletedByALaterAsset) {
    copyImage({"packager.sqfs"});
    auto first = imageAsset(assets_ + "/packager.sqfs");
    ASSERT_TRUE(first);
    int32_t type = 0;
    int32_t result = 0;
    ASSERT_EQ(first->runActions(type, result), kActionDone);
    ASSERT_EQ(dynamic_cast<DMGAsset*>(first.get())->getExtractedPath(), environment_.mountRoot());

    copyImage({"packager(1).sqfs", "packager(2).sqfs"});
    auto second = imageAsset(assets_ + "/packager(1).sqfs");
    ASSERT_TRUE(second);
    second->runActions(type, result);
    EXPECT_TRUE(fs::exists(assets_ + "/packager.sqfs"));
    EXPECT_EQ(log_.countContaining(zezu::INFO, "left by an earlier run"), 1) << "only packager(2).sqfs";
    std::string attachedAt;
    const std::string info = listing();
    ASSERT_TRUE(ZORUtils::mountPointFromInfo(info, assets_ + "/packager.sqfs", attachedAt)) << info;
    EXPECT_EQ(attachedAt, environment_.mountRoot()) << "the first asset's mount is still there";

    second.reset();
    first.reset();
    EXPECT_EQ(listing().find(assets_), std::string::npos) << "the first asset detached its image";
}

// Copies an earlier run left: one attached at the mount root and also elsewhere, and another
// name (a hard link) of a file attached elsewhere, are kept; one attached nowhere goes.
TEST_P(DiskImageAssetTest, ACopyAttachedElsewhereTooIsKept) {
    if (geteuid() != 0) GTEST_SKIP() << "a second mount of one file needs mount(8) as root";
    const std::string elsewhere = environment_.base() + "/elsewhere";
    const std::string linked = environment_.base() + "/linked";
    fs::create_directories(elsewhere);
    copyImage({"packager.sqfs", "packager(1).sqfs", "packager(2).sqfs", "packager(4).sqfs"});
    attach(assets_ + "/packager.sqfs", environment_.mountRoot());
    // The tool attaches a file once; the kernel lists a loop mount made beside it all the same.
    std::string output;
    int status = -1;
    ASSERT_TRUE(platform::runProcessCapturingErrors(
        "/bin/mount", {"-t", "squashfs", "-o", "loop,ro", assets_ + "/packager.sqfs", elsewhere}, output, status));
    ASSERT_EQ(status, 0) << output;
    attach(assets_ + "/packager(2).sqfs", linked);
    // packager(4).sqfs is attached nowhere: it goes.
    fs::create_hard_link(assets_ + "/packager(2).sqfs", assets_ + "/packager(3).sqfs");

    auto asset = imageAsset(assets_ + "/packager(1).sqfs");
    ASSERT_TRUE(asset);
    int32_t type = 0;
    int32_t result = 0;
    asset->runActions(type, result);
    EXPECT_EQ(namesIn(assets_),
              (std::vector<std::string>{"packager(1).sqfs", "packager(2).sqfs", "packager(3).sqfs", "packager.sqfs"}));
    EXPECT_EQ(log_.countContaining(zezu::INFO, "left by an earlier run"), 1);
}

INSTANTIATE_TEST_SUITE_P(MountKinds, DiskImageAssetTest, testing::Values(MountKind::Loop, MountKind::UserSpace),
                         [](const testing::TestParamInfo<MountKind>& info) {
                             return info.param == MountKind::Loop ? "Loop" : "UserSpace";
                         });

// A disk-image asset whose file is at localPath, with its one extract action.
std::unique_ptr<AssetBase> plainImageAsset(const std::string& localPath) {
    return assetAt("<asset><asset_type>DMG</asset_type><validation_data>packager.sqfs.xml</validation_data>"
                   "<asset_path>packager.sqfs</asset_path><sequence_no>1</sequence_no><asset_size>5</asset_size>"
                   "<actions><action><name>extract</name><sequence_no>1</sequence_no></action></actions></asset>",
                   localPath);
}

using test_support::ShortDiskImageToolTimeLimit;

// The attach step against scripted tools that record each verb they are called with.
class DiskImageStepTest : public testing::Test {
protected:
    void SetUp() override {
        image_ = environment_.base() + "/assets/packager.sqfs";
        fs::create_directories(environment_.base() + "/assets");
        std::ofstream(image_) << "image";
        tool_ = environment_.base() + "/diskimage";
        calls_ = environment_.base() + "/calls";
        variables_.set(platform::kDiskImageToolVariable, tool_);
    }
    // A tool whose verbs run body after recording their name.
    void writeTool(const std::string& body) {
        std::ofstream(tool_) << "#!/bin/sh\necho \"$1\" >> \"" << calls_ << "\"\n" << body;
        fs::permissions(tool_, fs::perms::owner_all);
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> verbs;
        std::istringstream in(test_support::readFile(calls_));
        for (std::string verb; std::getline(in, verb);) verbs.push_back(verb);
        return verbs;
    }
    // Runs the asset's extract; its outcome, the result code it left and how long it took.
    struct Extracted {
        int outcome = -1;
        int32_t result = 0;
        std::chrono::steady_clock::duration took{};
    };
    Extracted extract(AssetBase& asset) {
        Extracted extracted;
        int32_t type = 0;
        const auto started = std::chrono::steady_clock::now();
        extracted.outcome = asset.runActions(type, extracted.result);
        extracted.took = std::chrono::steady_clock::now() - started;
        return extracted;
    }

    test_support::TemporaryEnvironment environment_;
    test_support::UserSpaceMountCleanup cleanup_{environment_.base()};
    test_support::ScopedEnvironment variables_;
    test_support::RecordingLogTarget log_;
    std::string image_;
    std::string tool_;
    std::string calls_;
};

// The listing, the attach and the look-up after a failed attach share one deadline: a tool that
// hangs, or runs that each end in time but together overrun it, fail the image by then, and no
// run of the tool follows one stopped there. The action's result is the tool's status: killed.
TEST_F(DiskImageStepTest, TheWholeStepEndsWithinTheToolsTimeLimit) {
    constexpr std::chrono::milliseconds kLimit{2000};
    const struct {
        const char* what;
        std::string body;
        std::vector<std::string> calls;
    } cases[] = {
        {"every run hangs", "exec sleep 600\n", {"info"}},
        {"each run takes 60 % of the limit", "sleep 1.2\nexit 1\n", {"info", "attach"}},
    };
    const ShortDiskImageToolTimeLimit limit(kLimit);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(calls_);
        log_.clear();
        writeTool(c.body);
        auto asset = plainImageAsset(image_);
        ASSERT_TRUE(asset);
        const Extracted extracted = extract(*asset);
        EXPECT_EQ(extracted.outcome, kActionFailed);
        EXPECT_EQ(extracted.result, 128 + SIGKILL);
        EXPECT_LT(extracted.took, kLimit + std::chrono::milliseconds(1500));
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(log_.countContaining(zezu::WARN, "could not be attached: the disk-image tool did not end within 2 s"),
                  1)
            << log_.dump();
    }
}

// A tool stopped while a process it started still runs leaves no process of its group. Here its
// helper's attach went through (squashfuse leaves the group as it daemonises) with records of its
// own, as a tool killed before writing its record leaves it: the next attach still succeeds.
TEST_F(DiskImageStepTest, AToolStoppedWithItsHelperLeavesNoProcessAndTheNextAttachSucceeds) {
    if (!fs::exists("/usr/bin/mksquashfs")) GTEST_SKIP() << "mksquashfs is not installed";
    if (const std::string missing = test_support::missingUserSpaceMounts(); !missing.empty()) GTEST_SKIP() << missing;
    variables_.set("BOOTSTRAP_DISK_IMAGE_MOUNT", "fuse");
    const std::string product = environment_.base() + "/product";
    std::string output;
    int status = -1;
    ASSERT_TRUE(platform::runProcessCapturingOutput("/usr/bin/python3", {kGenerator, product}, output, status));
    ASSERT_EQ(status, 0) << output;
    fs::remove(image_);
    fs::copy_file(product + "/packager.sqfs", image_);
    const std::string helper = environment_.base() + "/helper";
    writeTool("case \"$1\" in\n"
              "  attach) BOOTSTRAP_DISK_IMAGE_STATE=\"" +
              environment_.base() + "/other-records\" \"" + kTool +
              "\" \"$@\" || exit 1\n"
              "          sleep 600 & echo $! > \"" +
              helper +
              "\"; wait ;;\n"
              "  *) exec \"" +
              kTool +
              "\" \"$@\" ;;\n"
              "esac\n");
    {
        const ShortDiskImageToolTimeLimit limit(std::chrono::seconds(5));
        auto stopped = plainImageAsset(image_);
        ASSERT_TRUE(stopped);
        // The helper's pid is in its file once the attach went through: the limit is the test's wait.
        const Extracted extracted = extract(*stopped);
        EXPECT_EQ(extracted.outcome, kActionFailed);
        EXPECT_EQ(calls(), (std::vector<std::string>{"info", "attach"}));
        const pid_t pid = static_cast<pid_t>(std::atol(test_support::readFile(helper).c_str()));
        ASSERT_GT(pid, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (test_support::processRuns(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(test_support::processRuns(pid)) << "the tool's helper outlived it";
        ::kill(pid, SIGKILL);
        EXPECT_FALSE(test_support::squashfuseProcessesUnder(environment_.base()).empty())
            << "its squashfuse, out of the group, stays with a mount no record names";
    }
    // The stopped asset took its file with it, as every asset does.
    fs::copy_file(product + "/packager.sqfs", image_, fs::copy_options::overwrite_existing);
    variables_.set(platform::kDiskImageToolVariable, kTool);
    auto next = plainImageAsset(image_);
    ASSERT_TRUE(next);
    const Extracted extracted = extract(*next);
    EXPECT_EQ(extracted.outcome, kActionDone) << log_.dump(zezu::WARN);
    EXPECT_EQ(dynamic_cast<DMGAsset*>(next.get())->getExtractedPath(), environment_.mountRoot());
}

}  // namespace
