// One whole headless run in-process: product, server, sink, locks, folders, hooks and window.
#include "tests/bootstrapper/app/WholeRun.h"
#include "bootstrapper/app/TestSeams.h"
#include "bootstrapper/support/TestSeams.h"
#include "platform/TestSeams.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bootstrapper/app/BootstrapSeams.h"
#include "bootstrapper/support/ZAMEEUtilities.h"
#include "bootstrapper/ui/WindowTexts.h"
#include "foundation/locks/SystemVSemaphoreSet.h"
#include "platform/ProcessLauncher.h"
#include "platform/UserFolders.h"
#include "tests/bootstrapper/app/RunLog.h"
#include "tests/support/FileContents.h"
#include "tests/support/LogFacadeHome.h"
#include "tests/support/ProjectFolders.h"

namespace fs = std::filesystem;

namespace test_support {
namespace {

// The four semaphore sets a run can create under its key file: the instance lock, its probe and
// both deployment locks. removeLockSets deletes each one by this list, in the constructor before
// the run starts and again in the destructor.
const int kLockIds[] = {bootstrap_locks::kInstanceLockId, bootstrap_locks::kInstanceProbeId,
                        bootstrap_locks::kDeploymentLockIds[0], bootstrap_locks::kDeploymentLockIds[1]};

// The sample product's tool is a Python script taken from the source tree and run through
// /usr/bin/python3 by runTool. The next two tools come from the build tree, so these tests need a
// finished build.
std::string sampleProductTool() { return projectSourceDir() + "/tools/make-sample-product"; }
std::string stringTableCompiler() { return projectBinaryDir() + "/tools/stringtable/stringtable"; }
std::string bundledDiskImageTool() { return projectBinaryDir() + "/MSPInstaller.app/Contents/MacOS/diskimage"; }

using test_support::readFile;

// The value of <eventParam name="key">value</eventParam> in an event body.
std::string propertyValue(const std::string& body, const std::string& key) {
    const std::string open = "name=\"" + key + "\">";
    const size_t at = body.find(open);
    if (at == std::string::npos) {
        return "";
    }
    const size_t start = at + open.size();
    const size_t end = body.find("</eventParam>", start);
    return end == std::string::npos ? "" : body.substr(start, end - start);
}

// Numbers the runs in this process, so two runs that share one environment still get separate
// run-N folders. It is atomic, so runs built on different threads never take the same number.
std::atomic<int> runNumber{0};

}  // namespace

// With no shared environment a fresh one is made. A shared one keeps its home but this run still
// gets its own base_ folder. The seams set below are process-wide and capture this; the destructor
// puts each of them back to empty.
WholeRun::WholeRun(std::shared_ptr<TemporaryEnvironment> shared)
    : environment_(shared ? std::move(shared) : std::make_shared<TemporaryEnvironment>()) {
    base_ = environment_->base() + "/run-" + std::to_string(++runNumber);
    fs::create_directories(base_ + "/mnt");
    fs::create_directories(base_ + "/tmp");
    fs::create_directories(base_ + "/session-state");
    keyFile_ = base_ + "/lock-key";
    // The key file must exist before the variables point at it and before removeLockSets, which
    // keys every set on this path.
    std::ofstream(keyFile_) << "lock key of one run\n";
    product_ = base_ + "/product";
    resources_ = base_ + "/resources";

    // The variables go through the ScopedEnvironment, so each is put back when variables_ is reset
    // as the destructor's last step.
    variables_->set("BOOTSTRAP_LOCK_KEY_PATH", keyFile_);
    variables_->set("BOOTSTRAP_MOUNT_ROOT", mountRoot());
    variables_->set("BOOTSTRAP_DISK_IMAGE_STATE", diskImageState());
    variables_->set("BOOTSTRAP_DISK_IMAGE_TOOL", bundledDiskImageTool());
    variables_->set("BOOTSTRAP_RESOURCES_FOLDER", resources_);
    // Clears any sets left under this key path, so the run starts with no lock held.
    removeLockSets();

    // An empty session-state folder: the console user is this process's user.
    platform::testing::setSessionStateFolder(base_ + "/session-state");
    ZAMEEUtilities::testing::setTempFolderBase(base_ + "/tmp");
    bootstrap_seams::testing::resetInstallCurve();
    // Records each requested sleep in place of sleeping. The mutex is released before sleepHook_
    // runs, so a hook that calls sleeps() does not block on mutex_. sleepHook_ itself is read on
    // the worker without the mutex, so onSleep belongs before start.
    bootstrap_seams::testing::setSleep([this](uint32_t microseconds) {
        {
            platform::MutexLock lock(mutex_);
            sleeps_.push_back(microseconds);
        }
        if (sleepHook_) {
            sleepHook_(microseconds);
        }
    });
    // Records each URL in place of opening it; openedLinks copies the list under the same mutex.
    bootstrap_seams::testing::setLinkOpener([this](const std::string& url) {
        platform::MutexLock lock(mutex_);
        links_.push_back(url);
    });
}

std::vector<std::string> WholeRun::projectFilesItStarts() {
    return {sampleProductTool(), stringTableCompiler(), HttpTestServer::script(), bundledDiskImageTool()};
}

// abort runs first, so the worker is shut down before the seams that capture this are cleared. The
// variables go last, so the environment is put back only after everything that reads it is gone.
WholeRun::~WholeRun() {
    abort();
    bootstrap_seams::testing::setSleep({});
    bootstrap_seams::testing::setLinkOpener({});
    ZAMEEUtilities::testing::setTempFolderBase("");
    platform::testing::setSessionStateFolder("");
    removeLockSets();
    server_.reset();
    variables_.reset();
}

void WholeRun::removeLockSets() {
    for (const int id : kLockIds) {
        foundation::SystemVSemaphoreSet::removeKey(keyFile_, id);
    }
}

// Runs the tool with the caller's arguments followed by --stringtable and the compiler's path. A
// non-zero exit fails the test and prints the tool's captured output.
void WholeRun::runTool(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = {sampleProductTool()};
    all.insert(all.end(), arguments.begin(), arguments.end());
    all.push_back("--stringtable");
    all.push_back(stringTableCompiler());
    std::string output;
    int status = -1;
    ASSERT_TRUE(platform::runProcessCapturingOutput("/usr/bin/python3", all, output, status));
    ASSERT_EQ(status, 0) << output;
}

// Runs the tool twice. The first pass writes the product, including the scenarios.json the server
// loads. The second pass writes the resources and needs the server's URL, which exists only once
// the server has started.
void WholeRun::makeProduct(const ProductOptions& options, HttpTestServer::Options serverOptions) {
    std::vector<std::string> arguments = {product_};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    runTool(arguments);
    serverOptions.configFile = product_ + "/scenarios.json";
    serverOptions.basicAuth = options.userInfo;
    server_ = std::make_unique<HttpTestServer>(serverOptions);
    // A sink scenario at kSinkPath keeps every event POST, which events(), eventProperty() and
    // eventSessionId() read back.
    server_->setScenario(std::string(R"({"path":")") + kSinkPath + R"(","sink":true})");
    const auto withUserInfo = [&options](const std::string& url) {
        const size_t host = url.find("://") + 3;
        return options.userInfo.empty() ? url : url.substr(0, host) + options.userInfo + "@" + url.substr(host);
    };
    variables_->set("BOOTSTRAP_EVENT_SERVICE_URL", withUserInfo(server_->url("")));

    arguments.push_back("--resources");
    arguments.push_back(resources_);
    arguments.push_back("--base-url");
    arguments.push_back(withUserInfo(server_->url("/product")));
    // An empty systemCheck leaves the tool's own default.
    if (!options.systemCheck.empty()) {
        arguments.push_back("--system-check");
        arguments.push_back(options.systemCheck);
    }
    runTool(arguments);
}

// argv follows the C convention: a program name first and a null pointer last. The pointers point
// into argumentTexts, which lives until the end of start. The window is registered as the
// controller before facade_->start(), so the worker's first view calls reach it.
void WholeRun::start(const std::vector<std::string>& arguments) {
    facade_ = ZORApplicationFacade::getInstance();
    ASSERT_TRUE(facade_->init());
    std::vector<std::string> argumentTexts = {"bootstrapper"};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argumentTexts) {
        argv.push_back(text.data());
    }
    argv.push_back(nullptr);
    facade_->getSessionProxy()->parseCommandLine(static_cast<int>(argumentTexts.size()), argv.data());
    // Resolved before the worker starts: afterwards only the worker reads the dictionary.
    const WindowTexts texts = WindowTexts::resolve(&facade_->getSessionProxy()->utils);
    window_ = std::make_unique<HeadlessWindow>(*facade_->getViewMediator(), texts, kWait);
    facade_->getSessionProxy()->viewHandles.controller = window_.get();
    ASSERT_TRUE(facade_->start());
}

// abort runs whether or not the close request came, so a failed wait never leaves the worker
// running.
bool WholeRun::finish() {
    if (facade_ == nullptr) {
        return false;
    }
    const bool closed = window_ && window_->waitForClose(kWait);
    if (!closed) {
        ADD_FAILURE() << "the run never asked to close:\n" << (window_ ? window_->describeCalls() : "no window");
    }
    abort();
    return closed;
}

// Setting facade_ to null makes a second call, such as the destructor's after finish, a no-op.
void WholeRun::abort() {
    if (facade_ == nullptr) {
        return;
    }
    // A dialog still up returns without an answer, so the join cannot hang.
    if (window_) {
        window_->closeWindowSide();
    }
    ZORApplicationFacade::shutdown();
    facade_ = nullptr;
}

// Replaces the two values the constructor pointed at this run's own folders, so this run attaches
// where the earlier one did and reads its records.
void WholeRun::shareDiskImagesWith(const WholeRun& earlier) {
    variables_->set("BOOTSTRAP_MOUNT_ROOT", earlier.mountRoot());
    variables_->set("BOOTSTRAP_DISK_IMAGE_STATE", earlier.diskImageState());
}

std::string WholeRun::packagerFolder() const {
    return environment_->localRoot() + "/Applications/Utilities/Zarvo Application Manager";
}

// Root downloads into a folder of its own under the local root; any other user downloads under the
// environment's home.
std::string WholeRun::downloadFolder() const {
    return geteuid() == 0 ? environment_->localRoot() + "/Library/Application Support/MSP_ZOR"
                          : environment_->home() + "/Library/Application Support";
}

std::vector<std::string> WholeRun::logLines() const { return readLines(programLogPath(environment_->home())); }

// Gives one entry per posted body, in posting order. A body without EventName gives "", so the
// indexes line up with eventProperty.
std::vector<std::string> WholeRun::events() {
    std::vector<std::string> names;
    for (const std::string& body : server_->postedBodies(kSinkPath)) {
        names.push_back(propertyValue(body, "EventName"));
    }
    return names;
}

std::vector<std::string> WholeRun::eventProperty(const std::string& name) {
    std::vector<std::string> values;
    for (const std::string& body : server_->postedBodies(kSinkPath)) {
        values.push_back(propertyValue(body, name));
    }
    return values;
}

// For example, bodies with SessionId "abc" and "abc" give "abc". "abc" then "def" gives "", a body
// without the property gives "", and no bodies give "".
std::string WholeRun::eventSessionId() {
    std::string id;
    for (const std::string& body : server_->postedBodies(kSinkPath)) {
        const std::string value = propertyValue(body, "SessionId");
        if (value.empty() || (!id.empty() && value != id)) {
            return "";
        }
        id = value;
    }
    return id;
}

// Each argument ends with a NUL byte. For example, "a\0\0b\0" gives {"a", "", "b"}; any text after
// the last NUL is dropped.
std::vector<std::string> WholeRun::installerArguments() const {
    const std::string text = readFile(packagerFolder() + "/installer-arguments");
    std::vector<std::string> arguments;
    std::string current;
    for (const char c : text) {
        if (c == '\0') {
            arguments.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return arguments;
}

// Returns a copy under the lock, so the test thread can read while the worker appends.
std::vector<uint32_t> WholeRun::sleeps() const {
    platform::MutexLock lock(mutex_);
    return sleeps_;
}

std::vector<std::string> WholeRun::openedLinks() const {
    platform::MutexLock lock(mutex_);
    return links_;
}

// A Warning screen whose text does not contain textPart keeps the wait going until kWait runs out.
bool WholeRun::waitForWarning(const std::string& textPart) {
    return window_->waitFor(
        [&textPart](const ScreenModel& m, const auto&) {
            return m.screen() == ScreenModel::Screen::Warning && m.errorText().find(textPart) != std::string::npos;
        },
        kWait);
}

bool WholeRun::waitForFatal(const std::string& textPart) {
    return window_->waitFor(
        [&textPart](const ScreenModel& m, const auto&) {
            return m.screen() == ScreenModel::Screen::Fatal && m.errorText().find(textPart) != std::string::npos;
        },
        kWait);
}

bool WholeRun::waitForDialog(ScreenModel::Dialog dialog) {
    return window_->waitFor([dialog](const ScreenModel& m, const auto&) { return m.dialog() == dialog; }, kWait);
}

// Only calls of kind Window with this exact name count; a match is any argument that contains
// argumentPart.
bool WholeRun::shown(const std::string& callName, const std::string& argumentPart) const {
    for (const WindowCall& call : window_->calls()) {
        if (call.kind != WindowCall::Kind::Window || call.name != callName) {
            continue;
        }
        for (const std::string& argument : call.arguments) {
            if (argument.find(argumentPart) != std::string::npos) {
                return true;
            }
        }
    }
    return false;
}

void WholeRun::preinstall(const std::string& version, bool withExecutable) {
    const std::string msp = packagerFolder() + "/MSP";
    fs::create_directories(msp);
    std::ofstream(msp + "/version.xml") << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<MSP><Macintosh><Version>"
                                        << version << "</Version></Macintosh></MSP>\n";
    if (!withExecutable) {
        return;
    }
    const std::string folder = msp + "/MorvaneStudioPackager.app/Contents/MacOS";
    fs::create_directories(folder);
    const std::string executable = folder + "/MorvaneStudioPackager";
    // The script writes its arguments NUL-separated into launched.partial and then renames it to
    // launched. A waiter such as waitForFile therefore never reads a half-written list.
    std::ofstream(executable) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"" << msp
                              << "/launched.partial\"\nmv \"" << msp << "/launched.partial\" \"" << msp
                              << "/launched\"\n";
    // owner_all gives the owner read, write and execute, so the run can start the script.
    fs::permissions(executable, fs::perms::owner_all);
}

// The answer is worked out once and cached in the statics for every later call. Root is answered
// yes without a probe. Any other user builds a one-file squashfs image and tries to attach it with
// the bundled tool; a failed attach, including one caused by a failed image build, gives no with a
// reason.
bool canMountImages(std::string& reason) {
    static int answer = -1;
    static std::string why;
    if (answer < 0) {
        answer = 1;
        if (geteuid() != 0) {
            const std::string folder = makeTemporaryFolder("mount-probe");
            fs::create_directories(folder + "/source");
            fs::create_directories(folder + "/mnt");
            std::ofstream(folder + "/source/probe.txt") << "probe";
            std::string output;
            int status = -1;
            platform::runProcessCapturingOutput(
                "/usr/bin/mksquashfs",
                {folder + "/source", folder + "/probe.sqfs", "-quiet", "-noappend", "-no-progress"}, output, status);
            const std::string tool = bundledDiskImageTool();
            int attach = -1;
            platform::runProcessCapturingOutput(
                tool, {"attach", folder + "/probe.sqfs", "-readonly", "-quiet", "-mountpoint", folder + "/mnt"}, output,
                attach);
            if (attach == 0) {
                // On success the probe image is detached again before its folder is removed.
                platform::runProcessCapturingOutput(tool, {"detach", folder + "/mnt", "-quiet"}, output, status);
            } else {
                answer = 0;
                why = "this user cannot mount images here";
            }
            removeTree(folder);
        }
    }
    reason = why;
    return answer == 1;
}

}  // namespace test_support
