// The disk-image tool's test fixtures and helpers.
#include "tests/tools/DiskImageToolFixture.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/DiskImageTool.h"
#include "platform/MountTable.h"
#include "platform/ProcessLauncher.h"
#include "tests/support/UserSpaceMounts.h"

namespace diskimage_tests {

namespace fs = std::filesystem;

// Runs the disk-image tool as a child and checks what it leaves behind. tool, toolErrors and
// toolErrorsWithin capture its standard output or standard error under a time limit. The "as other
// user" helpers go through setpriv as nobody only when running as root. Listings are read as plist
// XML with pugixml, images are built with mksquashfs, and mounts are judged from the current mount
// table. The fixtures point the tool's state and executable variables at per-test paths in SetUp
// and lazily detach leftover mounts in TearDown; the user-space fixture layers the fuse mode on
// top and clears its mounts before the base teardown.
const std::string kTool = DISK_IMAGE_TOOL;

// A timeout is recorded as a non-fatal failure; the run is still returned, so callers go on to
// check started and status themselves.
ToolRun tool(const std::vector<std::string>& arguments) {
    ToolRun run;
    run.started =
        platform::runProcessCapturingOutput(kTool, arguments, run.output, run.status, kVerbLimit, run.timedOut);
    EXPECT_FALSE(run.timedOut) << "the tool did not end within " << kVerbLimit.count() << " s";
    return run;
}

ToolRun toolErrors(const std::vector<std::string>& arguments) { return toolErrorsWithin(arguments); }

// Like tool, but captures standard error and uses the caller's limit, which is reported in
// milliseconds.
ToolRun toolErrorsWithin(const std::vector<std::string>& arguments, std::chrono::milliseconds limit) {
    ToolRun run;
    run.started = platform::runProcessCapturingErrors(kTool, arguments, run.output, run.status, limit, run.timedOut);
    EXPECT_FALSE(run.timedOut) << "the tool did not end within " << limit.count() << " ms";
    return run;
}

namespace {

// asNobody spells this same id out in its setpriv arguments, so the two must stay in agreement.
constexpr uid_t kNobody = 65534;
constexpr const char* kSetpriv = "/usr/bin/setpriv";

// setpriv's arguments that run program as nobody, then program's own.
std::vector<std::string> asNobody(const std::string& program, const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {"--reuid=65534", "--regid=65534", "--clear-groups", program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return all;
}

}  // namespace

// When not root, this returns the test's own uid, so callers comparing it with geteuid() take
// their direct path.
uid_t otherLocalUser() { return geteuid() == 0 ? kNobody : geteuid(); }

// As root, the file is read by head running as nobody. A failed start or a nonzero exit gives "",
// and the trailing newline is dropped so the result matches what helloAt's getline returns.
std::string helloAtAsOtherUser(const std::string& mountPoint) {
    if (geteuid() != 0) return helloAt(mountPoint);
    std::string text;
    int status = -1;
    bool timedOut = false;
    if (!platform::runProcessCapturingOutput(kSetpriv,
                                             asNobody("/usr/bin/head", {"-n", "1", mountPoint + "/hello.txt"}), text,
                                             status, kVerbLimit, timedOut) ||
        status != 0)
        return "";
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Missing user-space support is reported before device problems. For a non-root user, access()
// tests that user's real rights.
std::string otherUserCannotMount() {
    if (const std::string missing = test_support::missingUserSpaceMounts(); !missing.empty()) return missing;
    struct stat st {};
    if (stat("/dev/fuse", &st) != 0) return "this machine has no /dev/fuse";
    if (geteuid() != 0) {
        if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not open to this user";
        return "";
    }
    // nobody is in no group of the device's, so only its mode for others counts.
    if ((st.st_mode & (S_IROTH | S_IWOTH)) != (S_IROTH | S_IWOTH)) return "/dev/fuse is not open to nobody";
    return "";
}

// The first matching key wins, and its value is the next sibling element whatever its kind. A
// missing key yields a null node, whose child_value() is "".
std::string stringFor(pugi::xml_node dict, const char* key) {
    for (auto k = dict.child("key"); k; k = k.next_sibling("key"))
        if (std::strcmp(k.child_value(), key) == 0) return k.next_sibling().child_value();
    return "";
}

// On a miss this returns a null node, and child() on a null node is null again, so a caller's loop
// over it simply never runs.
pugi::xml_node valueFor(pugi::xml_node dict, const char* key) {
    for (auto k = dict.child("key"); k; k = k.next_sibling("key"))
        if (std::strcmp(k.child_value(), key) == 0) return k.next_sibling();
    return {};
}

// The checks are non-fatal expectations, so a bad or empty listing yields an empty vector. Only
// entries whose image-path equals image exactly count, and an entity with no mount-point adds "".
std::vector<std::string> mountPointsOf(const std::string& image) {
    ToolRun run = tool({"info", "-plist"});
    EXPECT_TRUE(run.started);
    EXPECT_EQ(run.status, 0);
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(run.output.c_str())) << run.output;
    auto images = valueFor(document.child("plist").child("dict"), "images");
    EXPECT_STREQ(images.name(), "array") << run.output;
    std::vector<std::string> points;
    for (auto entry = images.child("dict"); entry; entry = entry.next_sibling("dict")) {
        if (stringFor(entry, "image-path") != image) continue;
        for (auto entity = valueFor(entry, "system-entities").child("dict"); entity;
             entity = entity.next_sibling("dict"))
            points.push_back(stringFor(entity, "mount-point"));
    }
    return points;
}

// The source folder is named after the image, so several images under one base keep separate
// contents, and -noappend replaces any image already at that path.
std::string makeImage(const std::string& base, const std::string& name, const std::string& text) {
    const std::string source = base + "/source of " + name;
    fs::create_directories(source);
    std::ofstream(source + "/hello.txt") << text;
    const std::string image = base + "/" + name;
    int status = -1;
    std::string ignored;
    if (!platform::runProcessCapturingOutput("/usr/bin/mksquashfs",
                                             {source, image, "-quiet", "-noappend", "-no-progress"}, ignored, status) ||
        status != 0)
        return "";
    return image;
}

// If the file cannot be opened, the line stays empty and "" is returned.
std::string helloAt(const std::string& mountPoint) {
    std::ifstream in(mountPoint + "/hello.txt");
    std::string text;
    std::getline(in, text);
    return text;
}

bool attached(const std::string& image, const std::string& point) {
    ToolRun run = tool({"attach", image, "-quiet", "-mountpoint", point});
    EXPECT_TRUE(run.started);
    return run.status == 0;
}

// The first entry at point decides. Its type must begin with "fuse", since rfind at position 0 is
// a prefix test.
bool userSpaceMountAt(const std::string& point) {
    for (const auto& entry : platform::currentMounts())
        if (entry.mountPoint == point) return entry.fileSystemType.rfind("fuse", 0) == 0;
    return false;
}

bool mountedAt(const std::string& point) {
    for (const auto& entry : platform::currentMounts())
        if (entry.mountPoint == point) return true;
    return false;
}

// Each test's records live under its own base, and kDiskImageToolVariable makes the code under
// test launch the built tool.
void DiskImageToolTest::SetUp() {
    setenv("BOOTSTRAP_DISK_IMAGE_STATE", (env_.base() + "/state").c_str(), 1);
    setenv(platform::kDiskImageToolVariable, kTool.c_str(), 1);
    mountPoint_ = env_.base() + "/mount point";
}

// MNT_DETACH lets busy mounts go lazily, and a failure where nothing is mounted is ignored.
void DiskImageToolTest::TearDown() {
    // Only what a failed test left mounted.
    for (const std::string& point : mountedPoints_) umount2(point.c_str(), MNT_DETACH);
    umount2(mountPoint_.c_str(), MNT_DETACH);
    unsetenv("BOOTSTRAP_DISK_IMAGE_STATE");
    unsetenv(platform::kDiskImageToolVariable);
}

ToolRun DiskImageToolTest::toolErrorsAsOtherUser(const std::vector<std::string>& arguments,
                                                 std::chrono::milliseconds limit) {
    if (geteuid() != 0) return toolErrorsWithin(arguments, limit);
    // The reachable copy is made once per test and reused by later calls.
    if (!reachableTool_) reachableTool_.emplace(std::vector<std::string>{kTool});
    ToolRun run;
    run.started = platform::runProcessCapturingErrors(kSetpriv, asNobody(reachableTool_->of(kTool), arguments),
                                                      run.output, run.status, limit, run.timedOut);
    return run;
}

// Base setup runs first; gtest still runs TearDown after a skip here, so the variables are unset
// either way.
void DiskImageToolUserSpaceTest::SetUp() {
    DiskImageToolTest::SetUp();
    setenv("BOOTSTRAP_DISK_IMAGE_MOUNT", "fuse", 1);
    if (!fs::exists("/usr/bin/mksquashfs")) GTEST_SKIP() << "mksquashfs is not installed";
    if (const std::string missing = test_support::missingUserSpaceMounts(); !missing.empty()) GTEST_SKIP() << missing;
}

void DiskImageToolUserSpaceTest::TearDown() {
    // Mounts and their processes go before the base teardown unsets the variables.
    test_support::detachEverythingUnder(env_.base());
    unsetenv("BOOTSTRAP_DISK_IMAGE_MOUNT");
    DiskImageToolTest::TearDown();
}

bool DiskImageToolUserSpaceTest::attachedInUserSpace(const std::string& image, const std::string& point) {
    ToolRun run = toolErrors({"attach", image, "-quiet", "-mountpoint", point});
    EXPECT_TRUE(run.started);
    if (run.status != 0) {
        // A non-root failure returns false quietly, so the macros can skip; as root it counts as a
        // test failure.
        if (geteuid() != 0) return false;
        ADD_FAILURE() << "the attach at " << point << " failed: " << run.output;
        return false;
    }
    EXPECT_TRUE(userSpaceMountAt(point)) << "not attached with squashfuse";
    return true;
}

bool DiskImageToolUserSpaceTest::probeAttachesInUserSpace() {
    const std::string probe = makeImage(env_.base(), "probe.sqfs");
    if (probe.empty()) {
        ADD_FAILURE() << "the probe image could not be made";
        return false;
    }
    if (!attachedInUserSpace(probe, mountPoint_)) return false;
    const ToolRun detach = toolErrors({"detach", mountPoint_, "-quiet"});
    EXPECT_EQ(detach.status, 0) << detach.output;
    fs::remove(probe);
    // The result is whether the detach succeeded, since a failed attach has already returned
    // false.
    return detach.status == 0;
}

}  // namespace diskimage_tests
