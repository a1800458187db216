// The bootstrap state machine: one step of the workflow per worker tick.
#include <unistd.h>

#include <string>
#include <vector>

#include "bootstrapper/app/BootstrapSeams.h"
#include "bootstrapper/app/TestSeams.h"
#include "bootstrapper/app/ZORSessionProxy.h"
#include "bootstrapper/app/ZORWorkflowManager.h"
#include "bootstrapper/support/DEZReporter.h"
#include "bootstrapper/support/ErrorMessages.h"
#include "bootstrapper/support/VOR.h"
#include "bootstrapper/ui/ViewMediator.h"
#include "foundation/locks/ZRVSystemLevelDeploymentLock.h"
#include "foundation/utils/FileUtils.h"
#include "foundation/utils/FolderLookup.h"
#include "foundation/utils/ProcessUtils.h"
#include "foundation/utils/StringUtils.h"
#include "foundation/utils/XMLParser.h"
#include "platform/Bundle.h"
#include "platform/Url.h"

namespace {

// Each text key holds its default after the '=', and text() is handed the whole string, so a
// missing translation can still fall back to the part after it.
constexpr const char* kInstallPackageKey = "$$$/ZOR/InstallPackage=Initializing Installer";
constexpr const char* kInstallUpdateKey = "$$$/ZOR/InstallUpdate=Updating Morvane Studio Packager";
constexpr const char* kDownloadingKey = "$$$/ZOR/DownloadingZAM=Downloading Morvane Studio Packager";
constexpr const char* kInstallKey = "$$$/ZOR/Install=Installing Morvane Studio Packager";
constexpr const char* kLaunchKey = "$$$/ZOR/Launch=Launching Morvane Studio Packager";
constexpr const char* kInternalErrorKey =
    "$$$/ZOR/InternalError=Installer failed to initialize. Please download Zarvo Remedy Kit to detect the problem.";
// Used twice: as the file name handed to the downloader and to build the local path under the
// temporary folder, so both always agree.
constexpr const char* kVersionFileName = "version.xml";
// Appended to the installed folder plus "/MSP" in stepLaunch to reach the executable inside the
// bundle.
constexpr const char* kPackagerExecutable = "/MorvaneStudioPackager.app/Contents/MacOS/MorvaneStudioPackager";
// 0x200000 is 2,097,152 bytes, the segment size handed to the version-file downloader's
// preferences.
constexpr uint32_t kSegmentSize = 0x200000;
// Caps the unknown-size tick count, so the guessed percent stops at 3600 / 36 = 100, which
// transferProgress maps to 70.
constexpr uint32_t kUnknownSizeTickLimit = 3600;
// A root run's own download folder: the local Application Support may be shared with others.
constexpr const char* kRootDownloadFolder = "/Library/Application Support/MSP_ZOR";

// The install curve's step and divisor live as long as the process.
InstallCurve& processInstallCurve() {
    // A function-local static, built on first use and shared by every manager in the process; only
    // resetInstallCurve puts it back to its defaults.
    static InstallCurve curve;
    return curve;
}

// A resource of the bundle that exists and is not a folder.
bool findResourceFile(const std::string& name, std::string& path) {
    // Looked up with the "xml" extension, so callers pass the bare resource name; path is written
    // only once every check has passed.
    const std::optional<std::string> found = platform::bundleResourcePath(name, "xml");
    if (!found) {
        return false;
    }
    bool isDirectory = false;
    if (!ZEZUUtils::FileUtils::PathExists(*found, isDirectory) || isDirectory) {
        return false;
    }
    path = *found;
    return true;
}

// Where the package is downloaded to: the console user's Application Support, but for root a
// folder of its own under the local one, which no other user may change, since root attaches
// and runs what lies there. When another user holds that folder's name, root takes a fresh one
// beside it for this run alone (privateFolder names it: the run removes it at its end).
bool packageFolder(zezu::Logger& logger, std::string& folder, std::string& privateFolder) {
    // A non-root run takes the folder straight from GetDirectoryPath; only root goes through the
    // ownership checks below.
    if (geteuid() != 0) return ZEZUUtils::FileUtils::GetDirectoryPath(12, folder);
    std::string why;
    ZEZUUtils::folders::RootRunFolder found;
    if (!ZEZUUtils::folders::rootRunFolder(kRootDownloadFolder, found, why)) {
        logger.error("", "The folder for the package is refused: %s", why.c_str());
        return false;
    }
    // Leftovers from earlier runs are removed by rootRunFolder itself; they are only logged here.
    for (const std::string& leftover : found.removedLeftovers)
        logger.info("Removed %s, left by an earlier run", leftover.c_str());
    // privateFolder is set only in this case, so it stays empty for the usual folder and the
    // end-of-run removal has nothing to delete.
    if (found.isPrivate) {
        logger.warn("", "%s: the package is downloaded into %s, a folder of this run's own, removed at its end",
                    found.passedOver.c_str(), found.path.c_str());
        privateFolder = found.path;
    }
    folder = found.path;
    return true;
}

bool isRegularFile(const std::string& path) {
    bool isDirectory = false;
    return ZEZUUtils::FileUtils::PathExists(path, isDirectory) && !isDirectory;
}

}  // namespace

std::optional<float> InstallCurve::advance(double& installCounter) {
    // Maps the counter onto 70 to 100, continuing where the download's 5 to 70 range ends: counter
    // 0 shows 70, counter 100 shows 73.
    const double shown = installCounter * 0.001 * 30 + 5 + 65;
    std::optional<float> result;
    if (shown < 100) {
        result = static_cast<float>(shown);
    }
    // The step shrinks once the distance left to 100 falls below 30 / divisor. With the defaults,
    // 30 / 1.2 = 25, so the first shrink happens at counter 167 (shown 75.01), giving step 0.833
    // and divisor 1.44. The next shrink waits for shown above about 79.17. The bar therefore slows
    // as it nears 100, until the step drops to 0.005 or below.
    if (step > 0.005 && 30 / divisor > 100 - shown) {
        step = step / 1.2;
        divisor = divisor * 1.2;
    }
    // The counter grows even on ticks that show nothing, so calls past 100 keep returning none.
    installCounter += step;
    return result;
}

void bootstrap_seams::testing::resetInstallCurve() { processInstallCurve() = InstallCurve{}; }

std::string ZORWorkflowManager::versionFileURL(const std::string& zameeurl) {
    // Only the manifest URL's directory is kept, so the version file must sit beside the manifest
    // on the server.
    return platform::directoryOfUrl(zameeurl) + "/" + kVersionFileName;
}

std::optional<float> ZORWorkflowManager::transferProgress(int32_t manifestState, float percent,
                                                          uint32_t& unknownSizeTicks) {
    switch (manifestState) {
        // Manifest states 1 and 2 show fixed early percents before any byte count is known.
        case 1: return 2.5f;
        case 2: return 5.0f;
        case 3: {
            float p = percent;
            if (p < 0) {
                // With no known size, each tick adds 1/36 percent: after 1800 ticks p is 50, which
                // shows 50 * 0.65 + 5 = 37.5.
                p = static_cast<float>(unknownSizeTicks) / 36.0f;
                if (unknownSizeTicks < kUnknownSizeTickLimit) {
                    ++unknownSizeTicks;
                }
            }
            // Squeezes 0 to 100 into 5 to 70, so a known 50 percent also shows 37.5, and the
            // install curve takes over at 70.
            return p * 65 / 100 + 5;
        }
        // Any other state, including 4 (done), leaves the choice to the caller;
        // stepPackageDownload acts on it.
        default: return std::nullopt;
    }
}

std::string ZORWorkflowManager::progressTitleForDownload() {
    // Once an installed copy was found, both the download and the install show the update title.
    return text(session_->productInstalled ? kInstallUpdateKey : kDownloadingKey);
}

std::string ZORWorkflowManager::progressTitleForInstall() {
    return text(session_->productInstalled ? kInstallUpdateKey : kInstallKey);
}

void ZORWorkflowManager::sendEvent(const char* eventName) {
    // Each event carries the session's current state and error kind, so the same event name can be
    // told apart by where the run stood.
    DEZSessionValues values;
    values.errorKind = session_->errorKind;
    values.state = session_->state;
    values.installedVersion = session_->installedVersion;
    values.versionFilePath = session_->versionFilePath;
    session_->copyProxyCredentials(values.proxyUsername, values.proxyPassword);
    // These three are pointers into the session, not copies, so the session must still exist while
    // sendInstallEvent runs.
    values.commandLine = &session_->commandLine;
    values.sessionId = &session_->sessionId;
    values.userId = &session_->userId;
    DEZReporter::getInstance()->sendInstallEvent(eventName, values);
}

bool ZORWorkflowManager::deploymentLocked() {
    bool locked = false;
    for (const int id : bootstrap_locks::kDeploymentLockIds) {
        ZRVSystemLevelDeploymentLock lock(id, lockKeyPath_);
        // isLocked is on the left of ||, so every lock is still queried after one has already
        // reported locked.
        locked = lock.isLocked() || locked;
    }
    return locked;
}

bool ZORWorkflowManager::otherInstancesRunning() {
    // The probe is made fresh on each call, so it reflects the other instances at this tick only.
    ZRVSemaphoreLock probe(bootstrap_locks::kInstanceProbeId, bootstrap_locks::kInstanceProbeUnits, lockKeyPath_);
    return probe.isInUse();
}

void ZORWorkflowManager::stepStateMachine() {
    // Stops the step if it runs on a thread other than the one worker_ is tied to.
    worker_.check("ZORWorkflowManager");
    switch (session_->state) {
        case bootstrap_state::kInitialScreen: stepInitialScreen(); break;
        case bootstrap_state::kBootstrap: stepBootstrap(); break;
        case bootstrap_state::kInstanceLock: stepInstanceLock(); break;
        case bootstrap_state::kSystemCheck: stepSystemCheck(); break;
        case bootstrap_state::kDeploymentLocks: stepDeploymentLocks(); break;
        case bootstrap_state::kInstalledCheck: stepInstalledCheck(); break;
        case bootstrap_state::kVersionFile: stepVersionFile(); break;
        case bootstrap_state::kVersionCompare: stepVersionCompare(); break;
        case bootstrap_state::kPackageStart: stepPackageStart(); break;
        case bootstrap_state::kPackageDownload: stepPackageDownload(); break;
        case bootstrap_state::kLocksAfterDownload: stepLocksAfterDownload(); break;
        case bootstrap_state::kInstall: stepInstall(); break;
        case bootstrap_state::kInstallingNote:
            // No step enters this state; it is kept for its number.
            logger_->info("Installing latest Morvane Studio Packager");
            break;
        case bootstrap_state::kLaunch: stepLaunch(); break;
        case bootstrap_state::kClose: stepClose(); break;
        default:
            // 10, 11, 12 (never entered) and the inert 18.
            break;
    }
}

void ZORWorkflowManager::stepInitialScreen() {
    // The second argument is true here, and in the other progress screens shown at the start of a
    // phase; resumed steps pass false.
    viewMediator_->showProgressScreen("", true);
    logger_->info("initializing screen");
    // No condition: the first tick always moves on, so the progress screen is up before any check
    // can fail.
    session_->state = bootstrap_state::kBootstrap;
}

void ZORWorkflowManager::stepBootstrap() {
    {
        // The session's credentials seed the lookup, and whatever readProxyCredentials leaves in
        // them is written back to the session.
        std::string user;
        std::string password;
        session_->copyProxyCredentials(user, password);
        VOR store;
        store.createLibRef();
        store.readProxyCredentials(user, password);
        store.freeLibRef();
        session_->setProxyCredentials(user, password);
    }
    bool passed = true;
    // An empty temporary folder would put the version file and the manifest at the root.
    if (session_->tempFolderPath.empty()) {
        logger_->error("", "The temporary folder of this run could not be created");
        passed = false;
    }
    // Each resource is looked up, so every one that is missing is reported.
    if (!findResourceFile("systemCheck", session_->systemCheckPath)) {
        logger_->error("", "System Check info xml is not present in the installer. The installer is corrupted.");
        logger_->fatal("", "System check information not available or is Invalid");
        passed = false;
    }
    if (!findResourceFile("productInfo", session_->productInfoPath)) {
        logger_->error("", "Product info xml is not present in the installer. The installer is corrupted.");
        logger_->fatal("", "Product Info information not available or is Invalid");
        passed = false;
    } else if (!session_->productInfo.initWithXMLPath(session_->productInfoPath, true)) {
        passed = false;
    }
    if (passed) {
        logger_->info("Bootstraping Passed");
        session_->state = bootstrap_state::kInstanceLock;
        return;
    }
    logger_->error("", "FAILED to bootstart the MSP_ZOR");
    // The state stays at kBootstrap here; what the user sees next comes from showErrorScreen.
    showErrorScreen(error_kind::kBootstrapFailure);
}

void ZORWorkflowManager::stepInstanceLock() {
    // One unit only: a second run can't acquire it while this one holds it.
    auto lock = std::make_unique<ZRVSemaphoreLock>(bootstrap_locks::kInstanceLockId, 1, lockKeyPath_);
    if (lock->acquire()) {
        instanceLock_ = std::move(lock);
        // Clears the instance-running screen an earlier tick may have shown before the lock was
        // freed.
        showErrorScreen(error_kind::kNone);
        session_->state = bootstrap_state::kSystemCheck;
        logger_->info("MSP_ZOR lock acquired");
        return;
    }
    // The guard shows the screen once; later ticks retry the lock silently until it is free.
    if (session_->errorKind != error_kind::kInstanceRunning) {
        showErrorScreen(error_kind::kInstanceRunning);
    }
}

void ZORWorkflowManager::stepSystemCheck() {
    // The requirements must load before checkOSVersion, and a load failure is fatal rather than
    // "OS too old".
    if (!systemCheck_.loadRequirements(session_->systemCheckPath, true)) {
        logger_->fatal("", "System check information not available or is Invalid");
        logger_->error("", "Unknown error during system requirements check");
        // With no requirement loaded the OS check means nothing.
        showErrorScreen(error_kind::kFatal, "", false);
        return;
    }
    if (systemCheck_.checkOSVersion()) {
        logger_->info("System requirements check passed");
        session_->state = bootstrap_state::kDeploymentLocks;
        return;
    }
    logger_->fatal("", "System check failed");
    logger_->error("", "FAILED to meet the system requirements");
    showErrorScreen(error_kind::kOSTooOld);
}

void ZORWorkflowManager::stepDeploymentLocks() {
    // One pause per tick, so the grace period below is 20 ticks of lockPollMicroseconds_ each.
    bootstrap_seams::sleepMicroseconds(lockPollMicroseconds_);
    // Counts down from 20 and never below 0: the first locked tick leaves 19, and the error screen
    // can first appear on the 20th locked tick. The countdown is not reset, so a later relock in
    // this state shows the screen at once.
    if (lockWaitCountdown_ >= 1) {
        --lockWaitCountdown_;
    }
    if (deploymentLocked()) {
        // A busy deployment lock is reported before other instances, and the kind check keeps the
        // screen from being shown again each tick.
        if (session_->errorKind != error_kind::kDeploymentLocked && lockWaitCountdown_ <= 0) {
            showErrorScreen(error_kind::kDeploymentLocked);
        }
        return;
    }
    if (otherInstancesRunning()) {
        if (session_->errorKind != error_kind::kOtherInstances && lockWaitCountdown_ <= 0) {
            showErrorScreen(error_kind::kOtherInstances);
        }
        return;
    }
    // Clears any lock screen shown earlier before the progress screen replaces it.
    showErrorScreen(error_kind::kNone);
    session_->state = bootstrap_state::kInstalledCheck;
    viewMediator_->showProgressScreen(text(kInstallPackageKey), true);
    logger_->info("deployment lock check passed");
}

void ZORWorkflowManager::stepInstalledCheck() {
    std::string folder;
    if (!ZEZUUtils::FileUtils::GetDirectoryPath(24, folder)) {
        logger_->error("", "The folder of the installed packager could not be found");
        showErrorScreen(error_kind::kBootstrapFailure);
        return;
    }
    folder += "/MSP";
    bool isDirectory = false;
    // Both a folder and a readable installed version are needed; a folder without a version counts
    // as not installed and leads to a fresh download.
    if (ZEZUUtils::FileUtils::PathExists(folder, isDirectory) && isDirectory &&
        versionComparator_.getInstalledVersion(folder, session_->installedVersion)) {
        logger_->info("MSP already present");
        session_->state = bootstrap_state::kVersionFile;
        session_->subState = 1;
        session_->productInstalled = true;
        return;
    }
    // No installed copy: the version file is skipped and the package is fetched straight away.
    logger_->info("MSP not present so downloading is initiatied");
    session_->state = bootstrap_state::kPackageStart;
    session_->productInstalled = false;
}

void ZORWorkflowManager::stepVersionFile() {
    // Built from the same folder and name that downloadFileSync receives below, so it names the
    // file the download writes.
    const std::string localPath = session_->tempFolderPath + "/" + kVersionFileName;
    switch (session_->subState) {
        // Sub-step 6 shows the progress screen again before rejoining the normal start at sub-step
        // 1.
        case 6: viewMediator_->showProgressScreen(text(kInstallPackageKey), false); [[fallthrough]];
        case 1: {
            viewMediator_->enableQuitButton(false);
            // Closed and reconfigured on each start or restart, so the cookie and the latest proxy
            // credentials apply to the next request.
            fileDownloader_.close();
            std::string user;
            std::string password;
            session_->copyProxyCredentials(user, password);
            fileDownloader_.setCookie(session_->productInfo.getCookie());
            fileDownloader_.setDownloadPreference(kSegmentSize, user, password);
            session_->subState = 2;
            [[fallthrough]];
        }
        case 2: {
            logger_->info("****Downloading MSP version info file****");
            // Removed first, so a failed download can't leave an older version file to be parsed
            // later.
            ZEZUUtils::FileUtils::DeleteFileAtPath(localPath, false);
            const std::string url = versionFileURL(session_->productInfo.getZameeURL());
            if (fileDownloader_.downloadFileSync(url, session_->tempFolderPath, kVersionFileName)) {
                session_->versionFilePath = localPath;
                session_->subState = 7;
            } else {
                // The sub-step stays at 2 unless reportFailure changes it, so nothing advances
                // after a failure.
                reportFailure(fileDownloader_.getErrorType(), fileDownloader_.getExtendedErrorCode());
            }
            break;
        }
        // A separate tick clears any error screen before leaving the state and resetting the
        // sub-step to 0.
        case 7:
            showErrorScreen(error_kind::kNone);
            session_->subState = 0;
            session_->state = bootstrap_state::kVersionCompare;
            break;
        // Sub-steps such as 0 or 5 do nothing, so the state waits here until something else sets
        // the sub-step.
        default: break;
    }
}

void ZORWorkflowManager::stepVersionCompare() {
    ZEZUUtils::XMLParser parser;
    std::string downloaded;
    if (!parser.initWithXMLPath(session_->versionFilePath) ||
        !parser.stringValueForXQuery(MSPVersionComparator::kVersionQuery, downloaded)) {
        logger_->error("", "Failed to get MSP version from downloaded version.xml.");
        // An unreadable version file doesn't block the run: the installed copy is launched as it
        // is.
        session_->state = bootstrap_state::kLaunch;
        return;
    }
    // compare is true when the downloaded version calls for an update; otherwise the installed
    // copy is launched.
    if (versionComparator_.compare(session_->installedVersion, downloaded)) {
        logger_->info("Latest Morvane Studio Packager needs to be updated on the machine");
        session_->state = bootstrap_state::kPackageStart;
        return;
    }
    session_->state = bootstrap_state::kLaunch;
}

void ZORWorkflowManager::stepPackageStart() {
    logger_->info("Downloading Morvane Studio Packager Enterprise Edition");
    std::string assetFolder;
    // On root runs this may also set privateDownloadFolder_, which closeDownloads later removes.
    if (!packageFolder(*logger_, assetFolder, privateDownloadFolder_)) {
        logger_->error("", "The folder for the package could not be found");
        showErrorScreen(error_kind::kBootstrapFailure);
        return;
    }
    viewMediator_->enableQuitButton(false);
    // Assets go to the package folder and working files to the run's temporary folder.
    downloadManifest_.setManifestURL(session_->productInfo.getZameeURL(), session_->productInfo.getCookie());
    downloadManifest_.setDownloadFolders(assetFolder, session_->tempFolderPath);
    std::string user;
    std::string password;
    session_->copyProxyCredentials(user, password);
    downloadManifest_.setProxyCredentials(user, password, false);
    session_->subState = 1;

    std::vector<std::string> arguments;
    // A command-line sessionId is used when the session has none, and a fresh GUID when neither
    // gives one, so the installer always gets one.
    if (session_->sessionId.empty()) {
        session_->commandLine.getValueForArgument("sessionId", session_->sessionId);
    }
    if (session_->sessionId.empty()) {
        StringUtils::GUIDString(session_->sessionId);
    }
    arguments.push_back("--sessionId=" + session_->sessionId);
    if (session_->userId.empty()) {
        session_->commandLine.getValueForArgument("userId", session_->userId);
    }
    // userId is passed on only when the session or the command line provides it.
    if (!session_->userId.empty()) {
        arguments.push_back("--userId=" + session_->userId);
    }
    downloadManifest_.setInstallerArguments(arguments);
    session_->state = bootstrap_state::kPackageDownload;
}

void ZORWorkflowManager::stepPackageDownload() {
    std::string title;
    switch (session_->subState) {
        case 1:
        case 2:
            // The title and the start event are produced only on the entry tick; later ticks enter
            // at sub-step 3 with an empty title.
            title = progressTitleForDownload();
            sendEvent("MSP_BOOTSTRAP_DL_START");
            session_->subState = 3;
            [[fallthrough]];
        case 3: {
            viewMediator_->showProgressScreen(title, true);
            if (!downloadManifest_.continueDownload()) {
                handleResult();
                break;
            }
            // Kept in the member so the state last seen by this step is still at hand after this
            // tick.
            lastManifestState_ = downloadManifest_.getState();
            if (lastManifestState_ == 3) {
                viewMediator_->enableQuitButton(true);
            }
            const float percent = lastManifestState_ == 3 ? downloadManifest_.getProgressPercent() : 0.0f;
            // States 1 to 3 update the bar. Any other state falls through the branches below:
            // state 4 ends the download, 6 and 7 leave the quit button alone, and the rest disable
            // it.
            if (const std::optional<float> shown = transferProgress(lastManifestState_, percent, unknownSizeTicks_)) {
                viewMediator_->updateProgressPercent(*shown);
            } else if (lastManifestState_ == 4) {
                sendEvent("MSP_BOOTSTRAP_DL_END");
                session_->state = bootstrap_state::kLocksAfterDownload;
            } else if (lastManifestState_ != 6 && lastManifestState_ != 7) {
                viewMediator_->enableQuitButton(false);
            }
            break;
        }
        case 4:
            // No step sets this sub-step; kept for its number.
            if (downloadManifest_.pause()) {
                session_->subState = 5;
            } else {
                handleResult();
            }
            break;
        case 6: {
            viewMediator_->showProgressScreen(progressTitleForDownload(), false);
            std::string user;
            std::string password;
            session_->copyProxyCredentials(user, password);
            // The true flag comes with resuming after the user gave new credentials, before resume
            // and the return to the transfer sub-step.
            downloadManifest_.setProxyCredentials(user, password, true);
            downloadManifest_.resume();
            session_->subState = 3;
            break;
        }
        case 7:
            // No step sets this sub-step; kept for its number.
            session_->state = bootstrap_state::kLocksAfterDownload;
            break;
        default: break;
    }
}

void ZORWorkflowManager::stepLocksAfterDownload() {
    // Checked again because another deployment may have started during the download; unlike the
    // first check there is no grace period or pause.
    if (deploymentLocked()) {
        if (session_->errorKind != error_kind::kDeploymentLocked) {
            showErrorScreen(error_kind::kDeploymentLocked);
        }
        return;
    }
    if (otherInstancesRunning()) {
        if (session_->errorKind != error_kind::kOtherInstances) {
            showErrorScreen(error_kind::kOtherInstances);
        }
        return;
    }
    // Clears any lock screen before the install screen and its start event.
    showErrorScreen(error_kind::kNone);
    viewMediator_->showProgressScreen(progressTitleForInstall(), true);
    sendEvent("MSP_BOOTSTRAP_INSTALL_START");
    session_->state = bootstrap_state::kInstall;
    logger_->info("post download deployment lock check passed");
    logger_->info("Extracting and installing Morvane Studio Packager");
}

void ZORWorkflowManager::stepInstall() {
    viewMediator_->enableQuitButton(false);
    // True only on the state's first tick, since the counter grows on every call to advance.
    const bool firstStep = installCounter_ == 0;
    if (const std::optional<float> shown = processInstallCurve().advance(installCounter_)) {
        viewMediator_->updateProgressPercent(*shown);
    }
    if (firstStep) {
        viewMediator_->updateProgressTitle(progressTitleForInstall());
    }
    // The same manifest keeps being driven here; its state 7 marks the install as finished.
    if (!downloadManifest_.continueDownload()) {
        handleResult();
        return;
    }
    lastManifestState_ = downloadManifest_.getState();
    // 99.99 is shown before the pause, so the bar reads almost full while closing.
    if (lastManifestState_ == 7) {
        sendEvent("MSP_BOOTSTRAP_INSTALL_END");
        viewMediator_->updateProgressPercent(99.99f);
        bootstrap_seams::sleepMicroseconds(finishPauseMicroseconds_);
        session_->state = bootstrap_state::kClose;
        session_->subState = 0;
    }
}

void ZORWorkflowManager::stepLaunch() {
    logger_->info("Launching Morvane Studio Packager");
    std::string folder;
    bool launched = false;
    // Launch is tried only when the installed folder is found and the executable exists as a
    // regular file.
    if (ZEZUUtils::FileUtils::GetDirectoryPath(24, folder)) {
        const std::string executable = folder + "/MSP" + kPackagerExecutable;
        unsigned long processId = 0;
        unsigned long exitStatus = 0;
        launched = isRegularFile(executable) &&
                   ZEZUUtils::ProcessUtils::LaunchProcess(executable, {}, processId, false, exitStatus, true, 0);
    }
    // On success the next tick closes; the pause gives the launch title time to be seen.
    if (launched) {
        viewMediator_->updateProgressTitle(text(kLaunchKey));
        viewMediator_->updateProgressPercent(99.5f);
        bootstrap_seams::sleepMicroseconds(finishPauseMicroseconds_);
        session_->state = bootstrap_state::kClose;
    } else {
        logger_->fatal("", "Failed to launch MSP. Some Internal Error");
        // Not showErrorScreen(6): that would show the A12E2 text.
        viewMediator_->showFatalErrorScreen(text(kInternalErrorKey), true);
        // kInert is skipped by stepStateMachine, so the run stays on the fatal screen with no
        // further steps.
        session_->errorKind = error_kind::kBootstrapFailure;
        session_->state = bootstrap_state::kInert;
    }
    // Runs on both paths, so the user can always quit from the final screen.
    viewMediator_->enableQuitButton(true);
}

void ZORWorkflowManager::stepClose() {
    // Saves the proxy credentials only when asked, using the same library calls as the read in
    // stepBootstrap.
    if (session_->rememberCredentials.load()) {
        std::string user;
        std::string password;
        session_->copyProxyCredentials(user, password);
        VOR store;
        store.createLibRef();
        store.writeProxyCredentials(user, password);
        store.freeLibRef();
    }
    // Released and dropped so a later run can take the instance lock; a failed release is only
    // logged.
    if (instanceLock_) {
        if (!instanceLock_->release()) {
            logger_->error("", "Failed to release semaphore lock");
        }
        instanceLock_.reset();
    }
    viewMediator_->closeUI();
    // Cleared last, after the UI is closed; isRunning reports it as false from then on.
    running_.store(false);
}
