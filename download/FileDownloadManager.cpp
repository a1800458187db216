// The download manager: client operations, segments, and the 10 ms controller loop.
#include "download/FileDownloadManager.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>

#include "download/EngineLogger.h"
#include "download/EngineResults.h"
#include "download/EngineTimings.h"
#include "download/EntityTag.h"
#include "download/ErrorHandler.h"
#include "download/HttpDownloader.h"
#include "download/TestSeams.h"
#include "platform/Url.h"

namespace {

using Result = ManagerResult;
using Code = EngineErrorCode;
using Action = EngineErrorAction;

constexpr const char* kNotInitialized = "download yet not initialized";
constexpr const char* kRunning = "download is in running state. Should be paused before any preference can be set";
constexpr const char* kJobsNotMade = "Failed to create the download jobs for the current file. Some unknown error.";
// deadConnections_ is compared with this after each scan: once more than 100 dead-job cancels pile
// up without a live thread resetting the count, one DeadConnections error is queued and the count
// starts again at 0.
constexpr int32_t kDeadConnectionLimit = 100;

void sleepMs(uint64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// While set, startOver returns true at once and replaces nothing, so a test can hold the engine at
// the moment a start-over is pending.
std::atomic<bool> startOversHeld{false};

}  // namespace

// Stores the flag that startOver reads; it is atomic because the controller thread reads it while
// a test thread writes it.
void engine::testing::holdStartOvers(bool hold) { startOversHeld = hold; }

// close takes managerLock_ and runs cleanup, so destruction stops the threads, joins the
// controller and closes the global data just as an explicit close does.
FileDownloadManager::~FileDownloadManager() { close(); }

uint32_t FileDownloadManager::nowSeconds() { return monotonicSeconds(); }

// The const_cast only fits the void* parameter of notifyIntercepts; the statistics go to
// kEventAdaptiveStatistics intercepts as given.
void FileDownloadManager::reportStatistics(const void* statistics, int length) {
    globalData_.notifyIntercepts(kEventAdaptiveStatistics, const_cast<void*>(statistics), length);
}

int32_t FileDownloadManager::init(const DownloadInput* input) {
    MutexLock lock(managerLock_);
    if (state_ != kManagerStopped || initialized_) {
        DLE_TRACE("FileDownloadManager::init : already initialized");
        return flat(Result::AlreadyInitialized);
    }
    if (input == nullptr) {
        globalData_.setLastError(flat(Code::InvalidInput),
                                 "Input parameter structure contains invalid values as preference", 0, 1);
        return flat(Result::Failed);
    }
    noMetaFile_ = !input->useMetaFile;
    if (!globalData_.init(*input)) return flat(Result::Failed);
    DLE_INFO("The file to be downloaded is %s", platform::urlForLog(input->serverPath).c_str());
    DLE_INFO("Going to download the file at %s/%s", input->targetFolder.c_str(), input->targetFileName.c_str());
    initialized_ = true;
    state_ = kManagerStopped;
    return flat(Result::Ok);
}

// Callers hold managerLock_. It returns Ok when the manager is usable and a nonzero code
// otherwise, which is why callers test the result directly in an if. A paused or stopped download
// is accepted; only a running one is refused.
int32_t FileDownloadManager::refuseUnlessIdle() {
    if (!initialized_) {
        globalData_.setLastError(flat(Code::InvalidInput), kNotInitialized, 0, 1);
        return flat(Result::NotInitialized);
    }
    if (state_ == kManagerRunning) {
        globalData_.setLastError(flat(Code::InvalidInput), kRunning, 0, 1);
        return flat(Result::Running);
    }
    return flat(Result::Ok);
}

// Sets a cookie by sending a request with a throwaway downloader. Failures are classified by a
// local ErrorHandler, and the loop retries, probeRetrySleepMs apart, for as long as the handler
// answers Retry. Any other action ends with OperationFailed and leaves the classified error as the
// last error.
int32_t FileDownloadManager::setCookie(const std::string& url) {
    MutexLock lock(managerLock_);
    if (int32_t refused = refuseUnlessIdle()) return refused;
    if (url.empty()) {
        globalData_.setLastError(flat(Code::InvalidInput),
                                 "cookie target url is empty. So, cannot set cookie from this url", 0, 1);
        return flat(Result::InvalidArgument);
    }
    // The scheme is the session's; the authority goes as written, the target without its "/".
    const platform::Url parts = platform::splitUrl(url);
    const std::string& host = parts.authority;
    std::string path = parts.target();
    // Example: a url whose target is "/a/b" gives path "a/b"; a target without a leading slash is
    // passed on unchanged.
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    DownloadSessionPreference& preference = globalData_.getPreference();
    HttpDownloader downloader(globalData_.getProxyHolder(), &preference);
    // The reason log and redirect wait are the session's shared ones, attached before init, so the
    // cookie request follows the same redirect and logging settings as the download's own
    // requests.
    downloader.setReasonLog(&globalData_.reasonLog());
    downloader.setRedirectPageWait(&globalData_.redirectPageWait());
    downloader.init(globalData_.getProxyHolder(), &preference);
    ErrorHandler handler;
    // There is no attempt counter here: how many intermittent failures get retried is left to the
    // handler's classification.
    for (;;) {
        if (downloader.setCookieFromURL(host, path)) return flat(Result::Ok);
        ErrorRecord record;
        downloader.getLastError(record);
        int action = globalData_.classifyIntoLastError(handler, record);
        if (action != flat(Action::Retry)) {
            DLE_ERROR("failed to init the http downloader to set cookie");
            return flat(Result::OperationFailed);
        }
        DLE_INFO("some intermittent error while setting cookie. Retrying now. Error code is %d and error type is %d",
                 record.nativeCode, record.errorType);
        sleepMs(engineTimings().probeRetrySleepMs);
    }
}

// Asks the server for the file's size and range support through globalData_; either output pointer
// may be null to skip that value. segmentable is 0 when the preference asks for a single stream or
// the server refused ranges.
int32_t FileDownloadManager::getFileInfo(uint64_t* size, uint8_t* segmentable) {
    MutexLock lock(managerLock_);
    if (!initialized_) {
        globalData_.setLastError(flat(Code::InvalidInput), kNotInitialized, 0, 1);
        return flat(Result::NotInitialized);
    }
    if (!globalData_.fetchFileInfo()) return flat(Result::OperationFailed);
    if (size != nullptr) *size = globalData_.fileSize();
    if (segmentable != nullptr)
        *segmentable = (globalData_.getPreference().singleStream || globalData_.rangesRefused()) ? 0 : 1;
    return flat(Result::Ok);
}

// The pool index also serves as the segment's index and its watermark slot, and recorded is the
// byte count the job starts from. Returns false when the pool gives no segment for the index or
// the job cannot be added.
bool FileDownloadManager::createSegmentJob(uint32_t index, uint64_t start, uint32_t size, uint32_t recorded) {
    SegmentPtr segment = globalData_.getSegmentPool().createAndGetSegmentFromPool(index);
    if (!segment) return false;
    segment->setRange(start, size, index);
    return globalData_.createAndAddDownloadingJob(segment, index, recorded, false);
}

// Makes one segment with no range set, covering whatever the server sends. It is used when the
// size is 0 or single-stream is in effect, and remainingJobs becomes 1 only after the job is
// added.
int32_t FileDownloadManager::createSingleSegment() {
    SegmentPool& pool = globalData_.getSegmentPool();
    globalData_.resetWatermarks(1);
    if (!pool.init(1)) return flat(Result::OperationFailed);
    SegmentPtr segment = pool.createAndGetSegmentFromPool(0);
    if (!segment) {
        DLE_ERROR("failed to create a new segment");
        return flat(Result::OperationFailed);
    }
    if (!globalData_.createAndAddDownloadingJob(segment, 0, 0, false)) return flat(Result::OperationFailed);
    DLE_TRACE("number of segments created %d", 1);
    globalData_.remainingJobs = 1;
    return flat(Result::Ok);
}

// Splits bytesToDownload into full segments plus one remainder segment. Example: 10,000,000 bytes
// with segmentSize 4,000,000 give n = 2 and a pool of 3: two 4,000,000-byte segments at start and
// start+4,000,000, and segment 2 of 2,000,000 bytes, so remainingJobs = 3. With no remainder, slot
// n gets no segment.
int32_t FileDownloadManager::createSegments() {
    DownloadSessionPreference& preference = globalData_.getPreference();
    uint64_t bytes = globalData_.bytesToDownload();
    if (bytes == 0 || preference.singleStreamInEffect) return createSingleSegment();
    uint32_t segmentSize = preference.segmentSize;
    DLE_TRACE("Segment Size for current session is %d", static_cast<int>(segmentSize));
    uint64_t n = bytes / segmentSize;
    if (!globalData_.getSegmentPool().init(static_cast<uint32_t>(n + 1))) return flat(Result::OperationFailed);
    globalData_.resetWatermarks(static_cast<uint32_t>(n + 1));
    int32_t result = flat(Result::Ok);
    uint64_t start = globalData_.startAddress();
    for (uint64_t i = 0; i < n; ++i) {
        // A full segment that fails frees its slot and the loop goes on, so later segments are
        // still made, but the call reports OperationFailed. A failing remainder segment returns at
        // once.
        if (!createSegmentJob(static_cast<uint32_t>(i), start + i * segmentSize, segmentSize, 0)) {
            globalData_.getSegmentPool().freeSegmentInPool(static_cast<uint32_t>(i));
            result = flat(Result::OperationFailed);
        }
    }
    uint64_t remainder = bytes - n * segmentSize;
    uint64_t count = n;
    if (remainder != 0) {
        if (!createSegmentJob(static_cast<uint32_t>(n), start + n * segmentSize, static_cast<uint32_t>(remainder), 0)) {
            DLE_ERROR("failed to create the last segment");
            return flat(Result::OperationFailed);
        }
        ++count;
    }
    DLE_TRACE("number of segments created %d", static_cast<int>(count));
    globalData_.remainingJobs = static_cast<int32_t>(count);
    return result;
}

// With no kEventSegmentWritten intercept, a segment recorded as complete is taken as done without
// being read. Otherwise its bytes are read back from the output file at fileOffset and shown to
// the intercepts as a SegmentView. Only a 0 from notifyIntercepts accepts it; a failed allocation
// or read rejects it.
bool FileDownloadManager::completeSegmentStillAccepted(uint32_t index, uint64_t fileOffset, uint32_t size) {
    // The records can outlive their data (a power loss orders nothing): a client that judges
    // segments judges the ones on disk again before they are taken as done.
    if (!globalData_.hasIntercept(kEventSegmentWritten)) return true;
    // At least one byte is allocated, so a zero-size segment still gets a valid buffer pointer.
    std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size == 0 ? 1 : size]);
    if (!bytes || !globalData_.getOutputFile().readAt(fileOffset, bytes.get(), size)) return false;
    SegmentView view{size, index, bytes.get()};
    return globalData_.notifyIntercepts(kEventSegmentWritten, &view, static_cast<int>(sizeof view)) == 0;
}

// Resumes from the meta file's per-segment progress, using the same layout as createSegments.
// Complete segments add to acceptedBytes and get no job; partial ones get a buffer refilled from
// disk and a job that continues after the recorded bytes. remainingJobs counts only the jobs made,
// so a file whose segments are all complete leaves 0, and the controller finalises at its first
// running tick.
int32_t FileDownloadManager::createSegmentsFromDisk() {
    DownloadSessionPreference& preference = globalData_.getPreference();
    uint32_t segmentSize = preference.segmentSize;
    uint64_t bytes = globalData_.bytesToDownload();
    uint64_t n = bytes / segmentSize;
    uint64_t remainder = bytes - n * segmentSize;
    DLE_TRACE("num of jobs to be created is %d", static_cast<int>(n));
    if (!globalData_.getSegmentPool().init(static_cast<uint32_t>(n + 1))) return flat(Result::OperationFailed);
    globalData_.resetWatermarks(static_cast<uint32_t>(n + 1));
    uint64_t start = globalData_.startAddress();
    int32_t jobs = 0;
    uint64_t last = remainder != 0 ? n + 1 : n;
    for (uint64_t i = 0; i < last; ++i) {
        uint32_t index = static_cast<uint32_t>(i);
        // Example: 10,000,000 bytes and segmentSize 4,000,000 give n = 2, remainder 2,000,000 and
        // last = 3; indices 0 and 1 expect 4,000,000 recorded bytes and index 2 expects 2,000,000.
        uint32_t size = i < n ? segmentSize : static_cast<uint32_t>(remainder);
        uint32_t recorded = 0;
        // A damaged record discredits the whole meta file: the caller starts afresh.
        if (!globalData_.getMetaFile().readSegmentProgress(index, recorded)) return flat(Result::OperationFailed);
        // Output-file offsets are i * segmentSize from the file's start, while ranges add
        // startAddress. A complete segment that is rejected has its record set back to 0, so a
        // later resume does not accept it unchecked.
        if (recorded == size && !completeSegmentStillAccepted(index, i * segmentSize, size)) {
            DLE_INFO("segment %d on disk is no longer accepted. Downloading it again", static_cast<int>(index));
            recorded = 0;
            globalData_.getMetaFile().writeSegmentProgress(index, 0);
        }
        if (recorded == size) {
            DLE_TRACE("already downloaded bytes for segment %d is %d", static_cast<int>(index),
                      static_cast<int>(recorded));
            globalData_.acceptedBytes += recorded;
            globalData_.watermark(index) = recorded;
            continue;
        }
        // A record beyond the segment's size cannot be trusted: the segment starts over.
        if (recorded > size) recorded = 0;
        SegmentPtr segment = globalData_.getSegmentPool().createAndGetSegmentFromPool(index);
        if (!segment) return flat(Result::OperationFailed);
        segment->setRange(start + i * segmentSize, size, index);
        // Example: 1,500,000 recorded bytes of a 4,000,000-byte segment allocate a 4,000,000-byte
        // buffer, read its first 1,500,000 bytes back from disk and set downloaded to 1,500,000.
        // If that read fails, the segment starts from 0 instead.
        if (recorded > 0) {
            DLE_TRACE("partially downloaded bytes for segment %d is %d", static_cast<int>(index),
                      static_cast<int>(recorded));
            if (!segment->allocateBuffer(size)) return flat(Result::OperationFailed);
            if (!globalData_.getOutputFile().readAt(i * segmentSize, segment->buffer.get(), recorded)) {
                segment->releaseBuffer();
                recorded = 0;
            } else {
                segment->downloaded = recorded;
            }
        }
        // The watermark matches the byte count the job starts from, including 0 after a failed
        // read-back or an untrusted record.
        globalData_.watermark(index) = recorded;
        if (!globalData_.createAndAddDownloadingJob(segment, index, recorded, false))
            return flat(Result::OperationFailed);
        ++jobs;
    }
    // Lets the client see the bytes recovered from disk before any worker runs.
    sendProgress();
    DLE_TRACE("number of jobs created when resuming from disk  are %d", static_cast<int>(jobs));
    globalData_.remainingJobs = jobs;
    return flat(Result::Ok);
}

// Sends a local snapshot of globalData_'s progress to kEventProgress intercepts; the pointer they
// receive is valid only during the call.
void FileDownloadManager::sendProgress() {
    ProgressRecord record = globalData_.progressRecord();
    globalData_.notifyIntercepts(kEventProgress, &record, static_cast<int>(sizeof record));
}

// The order matters: a finished controller is joined, the state is checked, the global file data
// is set up, segments and jobs are made, then the serializer and the downloader threads start.
// Only then is state_ set to Running and the controller started. Any failure after setup goes
// through cleanup, which leaves the manager uninitialized.
int32_t FileDownloadManager::start() {
    MutexLock lock(managerLock_);
    DLE_TRACE("Starting download.");
    // Taken before the checks, so the completion log measures the time from this call.
    startTime_ = std::chrono::steady_clock::now();
    if (!initialized_) {
        globalData_.setLastError(flat(Code::InvalidInput), kNotInitialized, 0, 1);
        return flat(Result::NotInitialized);
    }
    // A controller that has terminated may still be finishing the file (state 3 until the rename is done):
    // let it end first, so that the state judged here is its final one.
    int32_t current = state_;
    if (controllerThread_.joinable() && current != kManagerRunning && current != kManagerPauseRequested &&
        current != kManagerPaused) {
        DLE_TRACE("FileDownloadManager::runThisThread thread is already running. Closing it first");
        joinControllerThread();
    }
    if (state_ != kManagerStopped && state_ != kManagerCompleted) {
        globalData_.setLastError(flat(Code::InvalidInput), kRunning, 0, 1);
        return flat(Result::AlreadyInitialized);
    }
    if (!globalData_.initializeFileDownload()) {
        DLE_ERROR("failed to init the global file data for downloading");
        return flat(Result::Failed);
    }
    finished_ = false;
    {
        platform::MutexLock guard(requestLock_);
        // Cleared under the same lock that fetchETAGValueFromServer and cancelOpenRequests use for
        // the flag, so ETag requests of this run are sent again after an earlier stop cancelled
        // them.
        requestsCancelled_ = false;
    }
    // The dead-connection and adaptive counters start from 0 on each run.
    deadConnections_ = 0;
    ticksSinceThreadChange_ = 0;
    DownloadSessionPreference& preference = globalData_.getPreference();
    int32_t result = flat(Result::Ok);
    // A nonzero freshStart makes a new layout; otherwise the download resumes from disk. When that
    // fails, the meta file is rewritten and the download begins anew with freshStart set, so a
    // later restart does not try the discredited records again.
    if (preference.freshStart) {
        result = createSegments();
    } else if (createSegmentsFromDisk() != flat(Result::Ok)) {
        // The failed attempt's jobs refer to segments the fresh attempt replaces.
        globalData_.getJobPool().clear();
        globalData_.acceptedBytes = 0;
        ZAMDFileManager& meta = globalData_.getMetaFile();
        // A meta file that cannot be reset is left as it is; the fresh segments are still made.
        if (!meta.reset()) {
            DLE_TRACE("Failed to reset the zamd file");
        } else {
            std::map<std::string, std::string> values;
            globalData_.buildMetaInfo(values);
            meta.writeZAMDMetaInfoString();
            // The header records the count of full segments, bytes / segmentSize; 10,000,000 /
            // 4,000,000 writes 2.
            meta.writeHeaders(values, globalData_.bytesToDownload() / preference.segmentSize);
        }
        result = createSegments();
        if (result == flat(Result::Ok)) preference.freshStart = 1;
    }
    if (result != flat(Result::Ok)) {
        // Recorded as JobCreationFailed with the Fatal action before cleanup resets the state.
        globalData_.setLastError(flat(Code::JobCreationFailed), kJobsNotMade, 0, 1, flat(Action::Fatal));
        cleanup();
        return flat(Result::OperationFailed);
    }
    serializerThread_ = std::make_unique<WorkerThread>();
    if (!serializerThread_->init(kSerializerWorker, &globalData_.getJobPool())) {
        DLE_ERROR("failed to init file serializer thread");
        cleanup();
        return flat(Result::Failed);
    }
    if (!serializerThread_->start()) {
        cleanup();
        return flat(Result::Failed);
    }
    serializerThread_->run();
    DLE_TRACE("file serializer thread id is %d", 0);
    int32_t remaining = std::max<int32_t>(globalData_.remainingJobs.load(), 0);
    // Example: threadCount 8 with 3 remaining jobs creates 3 threads, while a resume whose
    // segments are all complete has 0 jobs and creates none. A negative remainingJobs counts as 0.
    runThreadCount_ = std::min<uint32_t>(preference.threadCount, static_cast<uint32_t>(remaining));
    runAdaptive_ = preference.adaptiveThreadControl != 0;
    runNewAdaptive_ = preference.newAdaptiveAlgorithm != 0;
    globalData_.resetThreadActivity(runThreadCount_);
    DLE_TRACE("Number of downloader threads are %d", static_cast<int>(runThreadCount_));
    globalData_.notifyIntercepts(kEventStarted, nullptr, 0);
    if (!threadPool_.createThreads(runThreadCount_, &globalData_.getJobPool())) {
        DLE_TRACE("failed to init thread pool");
        cleanup();
        return flat(Result::Failed);
    }
    // Running is set before the thread exists, because controllerLoop would leave at once on
    // reading Stopped.
    state_ = kManagerRunning;
    globalData_.reportedState = kManagerRunning;
    DLE_TRACE("starting the mac thread");
    try {
        // std::thread reports a failed creation by throwing std::system_error; cleanup then stops
        // the threads made above.
        controllerThread_ = std::thread([this] { controllerLoop(); });
    } catch (const std::system_error& error) {
        DLE_ERROR("failed to create the file download thread. Fatal Error. %d", error.code().value());
        cleanup();
        return flat(Result::Failed);
    }
    return flat(Result::Ok);
}

// Shared by a client pause and by a UserActionable error. The first compare-exchange lets only one
// caller move Running to PauseRequested, and threadControlLock_ keeps thread adjustments,
// start-overs and resumes from running between that change and the pausing of the workers. Returns
// false when the download was not running.
bool FileDownloadManager::pauseThreads() {
    platform::MutexLock control(threadControlLock_);
    int32_t running = kManagerRunning;
    if (!state_.compare_exchange_strong(running, kManagerPauseRequested)) return false;
    threadPool_.pauseAll();
    if (serializerThread_) serializerThread_->pause();
    int32_t requested = kManagerPauseRequested;
    // The controller may have marked it paused already; a stop meanwhile keeps its own state.
    if (state_.compare_exchange_strong(requested, kManagerPaused) || state_ == kManagerPaused)
        globalData_.reportedState = kManagerPaused;
    return true;
}

// After a successful pause, globalData_.resetAcceptedBytes runs; a download that is not running
// returns NothingToDo and nothing changes.
int32_t FileDownloadManager::pause() {
    MutexLock lock(managerLock_);
    if (!initialized_) {
        globalData_.setLastError(flat(Code::InvalidInput), kNotInitialized, 0, 1);
        return flat(Result::NotInitialized);
    }
    if (state_ != kManagerRunning) {
        DLE_TRACE("DLE is not running. so, cannot pause it now");
        return flat(Result::NothingToDo);
    }
    if (!pauseThreads()) return flat(Result::NothingToDo);
    globalData_.resetAcceptedBytes();
    return flat(Result::Ok);
}

// initialized_ is read before managerLock_ is taken. Only a paused or pausing download is resumed;
// any other state returns Ok with nothing done.
int32_t FileDownloadManager::resume() {
    if (!initialized_) {
        globalData_.setLastError(flat(Code::InvalidInput), kNotInitialized, 0, 1);
        return flat(Result::NotInitialized);
    }
    MutexLock lock(managerLock_);
    int32_t current = state_;
    if (current != kManagerPauseRequested && current != kManagerPaused) {
        DLE_TRACE("dle is not paused. So, no need to resume");
        return flat(Result::Ok);
    }
    // Only while paused: workers never read the proxy settings while they are replaced.
    globalData_.initProxy();
    // A resume is a new try: a failure it meets again says why again.
    globalData_.reasonLog().clear();
    std::string stored = globalData_.responseValue("ETag");
    // Example: a stored W/"v1" and a fetched "v1" compare equal under sameEntityTag, so the resume
    // goes on, while a fetched "v2" reports a changed file and the download stays paused. A failed
    // fetch also leaves it paused, with the error that the fetch classified.
    if (!stored.empty()) {
        std::string fetched;
        if (!fetchETAGValueFromServer(fetched)) return flat(Result::OperationFailed);
        if (!sameEntityTag(fetched, stored)) {
            globalData_.reportChangedFile(fetched);
            DLE_TRACE(
                "The new ETAG (%s) is different from the previous ETAG value (%s). So, the current download is invalid.",
                fetched.c_str(), stored.c_str());
            globalData_.setLastError(flat(Code::FileChanged),
                                     "The file has changed on the server. Please close this workflow and try again.", 0,
                                     1, flat(Action::FileChanged));
            return flat(Result::FileChanged);
        }
    }
    // resumeActive wakes only the threads the adaptive controller left active, so a damped thread
    // count survives a pause.
    platform::MutexLock control(threadControlLock_);
    state_ = kManagerRunning;
    threadPool_.resumeActive();
    if (serializerThread_) serializerThread_->run();
    globalData_.reportedState = kManagerRunning;
    return flat(Result::Ok);
}

// Runs without managerLock_, since the controller thread calls it from processErrors, finalise and
// a failed start-over; terminateLock_ keeps it from running while startOver rebuilds the segments.
// Stopping is set first, so the controller loop and sleepUnlessStopping end. The state ends as
// Stopped, and a failed globalData_ close is reported as OperationFailed.
int32_t FileDownloadManager::terminate() {
    if (!initialized_) return flat(Result::NotInitialized);
    platform::MutexLock guard(terminateLock_);
    state_ = kManagerStopping;
    threadPool_.closeAll();
    if (serializerThread_) {
        if (!serializerThread_->stop()) DLE_TRACE("Failed to terminate the file serializer thread.");
        DLE_TRACE("waiting to terminate file serializer job");
        serializerThread_->terminate();
    }
    int32_t result = flat(Result::Ok);
    if (!globalData_.close()) {
        DLE_ERROR("failed to close the download global data");
        result = flat(Result::OperationFailed);
    }
    state_ = kManagerStopped;
    globalData_.reportedState = kManagerStopped;
    return result;
}

void FileDownloadManager::joinControllerThread() {
    // The controller never joins itself.
    if (controllerThread_.joinable() && controllerThread_.get_id() != std::this_thread::get_id())
        controllerThread_.join();
}

// Stopping a running or paused download ends its threads, cancels ETag requests in flight, joins
// the controller and removes the partial output through cleanOutput. A file the controller
// completed in the meantime is kept.
int32_t FileDownloadManager::stop() {
    MutexLock lock(managerLock_);
    if (!initialized_) {
        globalData_.setLastError(flat(Code::InvalidInput), kNotInitialized, 0, 1);
        return flat(Result::NotInitialized);
    }
    if (state_ == kManagerStopped) {
        DLE_TRACE("already stopped. No need to stop now");
        return flat(Result::NothingToDo);
    }
    // A finished file is never cleaned away.
    if (state_ == kManagerCompleted) {
        joinControllerThread();
        return flat(Result::Ok);
    }
    int32_t result = terminate();
    if (result < 0) {
        DLE_TRACE("failed to stop the file downloader");
        return result;
    }
    // The controller may be waiting on a server that never answers.
    cancelOpenRequests();
    joinControllerThread();
    // finalise sets Completed after its own terminate, so a controller that was finishing the file
    // when the stop came may have completed it by the time it is joined.
    if (state_ == kManagerCompleted) return flat(Result::Ok);
    globalData_.cleanOutput();
    state_ = kManagerStopped;
    globalData_.reportedState = kManagerStopped;
    return flat(Result::Ok);
}

// Runs from close, the destructor and the failure paths of start. The Completed, Stopped, Stopping
// and FinalisationFailed states are not terminated again. Afterwards the manager is Stopped and
// uninitialized whatever its state was, so init must be called again before other operations.
void FileDownloadManager::cleanup() {
    if (initialized_) {
        int32_t current = state_;
        if (current != kManagerCompleted && current != kManagerStopped && current != kManagerStopping &&
            current != kManagerFinalisationFailed) {
            DLE_TRACE("download is not complete and hence stopping the download now");
            terminate();
        }
        // The loop has ended or ends now; it may still use the serializer until joined.
        if (state_ == kManagerStopping || state_ == kManagerRunning) state_ = kManagerStopped;
        cancelOpenRequests();
        joinControllerThread();
        threadPool_.closeAll();
        if (serializerThread_) {
            serializerThread_->terminate();
            // reset destroys the serializer after terminate, so a later start makes a new one.
            serializerThread_.reset();
        }
        globalData_.close();
        globalData_.markUninitialized();
    }
    state_ = kManagerStopped;
    globalData_.reportedState = kManagerStopped;
    initialized_ = false;
}

int32_t FileDownloadManager::close() {
    MutexLock lock(managerLock_);
    cleanup();
    return flat(Result::Ok);
}

// A null preference is accepted and changes nothing.
int32_t FileDownloadManager::setPreference(const DownloadPreference* preference) {
    MutexLock lock(managerLock_);
    if (int32_t refused = refuseUnlessIdle()) return refused;
    if (preference != nullptr) globalData_.setPreference(*preference);
    return flat(Result::Ok);
}

// Takes no lock and checks no initialization: it copies out the last error globalData_ holds,
// whichever thread recorded it.
int32_t FileDownloadManager::getLastError(DownloadErrorInfo* info) {
    if (info != nullptr) *info = globalData_.getLastError();
    return flat(Result::Ok);
}

// Intercepts may be added in any state, without managerLock_.
int32_t FileDownloadManager::addDLEIntercept(int type, IDleIntercept* intercept) {
    globalData_.addDLEIntercept(type, intercept);
    return flat(Result::Ok);
}

// Fetches the ETag with a throwaway downloader. While the request is in flight the downloader is
// listed in openRequests_ so a stop can cancel it, and it is removed before it goes out of scope.
// An init or send failure is classified into the last error; an answer without an ETag returns
// false and records nothing.
bool FileDownloadManager::fetchETAGValueFromServer(std::string& etag) {
    DownloadSessionPreference& preference = globalData_.getPreference();
    HttpDownloader downloader(globalData_.getProxyHolder(), &preference);
    downloader.setReasonLog(&globalData_.reasonLog());
    downloader.setRedirectPageWait(&globalData_.redirectPageWait());
    ErrorHandler handler;
    ErrorRecord record;
    if (!downloader.init(globalData_.getProxyHolder(), &preference)) {
        DLE_TRACE("fetchETAGValueFromServer: failed to init the http downloader to get the ETAG value");
        downloader.getLastError(record);
        globalData_.classifyIntoLastError(handler, record);
        return false;
    }
    {
        platform::MutexLock guard(requestLock_);
        // If a cancel came first, the request is not sent; the flag stays set until start clears
        // it.
        if (requestsCancelled_) return false;
        openRequests_.push_back(&downloader);
    }
    bool sent = downloader.createAndSendRequest(preference.path);
    {
        platform::MutexLock guard(requestLock_);
        openRequests_.erase(std::find(openRequests_.begin(), openRequests_.end(), &downloader));
    }
    if (!sent) {
        DLE_TRACE("fetchETAGValueFromServer: failed to create and send the new request to get the ETAG value");
        downloader.getLastError(record);
        globalData_.classifyIntoLastError(handler, record);
        return false;
    }
    downloader.getResponseHeaderValue("ETag", etag);
    if (etag.empty()) {
        DLE_TRACE("fetchETAGValueFromServer: failed to get the ETAG value from the head request");
        return false;
    }
    return true;
}

// Sets the flag and cancels each request in flight under requestLock_, so every request is either
// cancelled here or refused before it is sent.
void FileDownloadManager::cancelOpenRequests() {
    platform::MutexLock guard(requestLock_);
    requestsCancelled_ = true;
    for (HttpDownloader* request : openRequests_) request->cancel();
}

// True only when the server answered with an ETag that differs from the stored one under the weak
// comparison. The last error is restored afterwards, so a failed fetch does not replace the error
// being handled.
bool FileDownloadManager::hasETagChanged() {
    std::string stored = globalData_.responseValue("ETag");
    if (stored.empty()) return false;
    // An unreachable server or a missing ETag says nothing about the file: keep the partial download.
    DownloadErrorInfo saved = globalData_.getLastError();
    std::string fetched;
    bool ok = fetchETAGValueFromServer(fetched);
    globalData_.setLastError(saved);
    if (!ok || sameEntityTag(fetched, stored)) return false;
    globalData_.reportChangedFile(fetched);
    return true;
}

// Waits in 10 ms steps and returns early once a stop is under way. Example: 25 ms sleeps 10, 10
// and 5; 0 ms returns at once.
void FileDownloadManager::sleepUnlessStopping(uint64_t milliseconds) {
    const uint64_t step = 10;
    for (uint64_t waited = 0; waited < milliseconds; waited += step) {
        int32_t current = state_;
        if (current == kManagerStopping || current == kManagerStopped) return;
        sleepMs(std::min(step, milliseconds - waited));
    }
}

// Setting finished_ here makes controllerLoop leave after its current pass; the error is recorded
// before the intercepts hear of it.
void FileDownloadManager::endWithError(DownloadErrorInfo& error) {
    globalData_.reportedState = kManagerError;
    globalData_.setLastError(error);
    state_ = kManagerError;
    finished_ = true;
    globalData_.notifyIntercepts(kEventError, &error, static_cast<int>(sizeof error));
}

// Replaces every segment while globalData_ reports a start-over pending. Locks are taken in the
// order terminateLock_, then threadControlLock_. Returns true when held by the test seam or when
// the download is no longer running, and false only when new segments cannot be made, with the
// workers left paused.
bool FileDownloadManager::startOver() {
    if (startOversHeld.load()) return true;
    // A stop waits until the segments are made again; a client's pause until the threads run again.
    platform::MutexLock guard(terminateLock_);
    platform::MutexLock control(threadControlLock_);
    if (state_ != kManagerRunning) return true;
    // Every job out of its segment and every piece written or dropped before anything is replaced.
    threadPool_.pauseAll();
    if (serializerThread_ && serializerThread_->pause()) {
        while (serializerThread_->state() == kThreadPauseRequested) sleepMs(engineTimings().controllerTickMs);
    }
    globalData_.prepareStartOver();
    if (createSegments() != flat(Result::Ok)) return false;
    threadPool_.resumeActive();
    if (serializerThread_) serializerThread_->run();
    return true;
}

// Handles at most one queued error per call, using the action globalData_ classified for it. Any
// result other than None first resets the accepted bytes.
void FileDownloadManager::processErrors() {
    DownloadErrorInfo info;
    int type = 0;
    const std::optional<Action> action = engineErrorActionFromFlat(globalData_.processNextError(info, type));
    if (action == Action::None) return;
    globalData_.resetAcceptedBytes();
    // An action the family does not name does nothing more.
    switch (action.value_or(Action::None)) {
        case Action::UserActionable:
            // Pauses as a client pause would and clears the queued errors of this type; the client
            // resumes the download later.
            pauseThreads();
            globalData_.clearErrors(type);
            globalData_.setLastError(info);
            globalData_.notifyIntercepts(kEventError, &info, static_cast<int>(sizeof info));
            break;
        case Action::Retry:
            // Only logged; the download goes on as it is.
            DLE_INFO("some intermittent error. Retrying now. Error code is %d and error type is %d",
                     info.extendedErrorCode, info.errorType);
            break;
        case Action::Fatal:
            terminate();
            // Not done for single-stream requests. Otherwise the ETag is fetched again, and a
            // changed file turns the fatal error into FileChanged with the output cleaned away; an
            // unchanged or unreachable server keeps the partial download and the original error.
            if (!globalData_.singleStreamRequested() && hasETagChanged()) {
                globalData_.cleanOutput();
                info.errorType = flat(Code::FileChanged);
                info.action = flat(Action::FileChanged);
                info.retryable = 0;
                info.message = "Bits have changed on the server. All files should be downloaded again now";
            }
            DLE_TRACE("Fatal error has occurred. Error code is %d and error type is %d", info.extendedErrorCode,
                      info.errorType);
            endWithError(info);
            break;
        case Action::FatalClean:
            DLE_TRACE(
                "Fatal termination error has occurred. Error code is %d and error type is %d. Downloaded files would be cleaned now",
                info.extendedErrorCode, info.errorType);
            terminate();
            globalData_.cleanOutput();
            endWithError(info);
            break;
        case Action::RetryLater:
            // Example: retryDelaySeconds 30 waits 30,000 ms and a negative value waits not at all;
            // a stop during the wait cuts it short.
            sleepUnlessStopping(static_cast<uint64_t>(std::max(info.retryDelaySeconds, 0)) * 1000);
            DLE_INFO("some intermittent error. Retrying now (after wait). Error code is %d and error type is %d",
                     info.extendedErrorCode, info.errorType);
            {
                platform::MutexLock control(threadControlLock_);
                // A client pause or stop during the wait stands.
                if (state_ == kManagerRunning) threadPool_.resumeActive();
            }
            break;
        case Action::RetryLimit:
            // The limit turns a retryable error into a final one: retryable is cleared before the
            // client hears of it.
            info.retryable = 0;
            DLE_TRACE(
                "Number of retry exceeds the limit. The error is considered as fatal now. The error type is %d and error code is %d",
                info.errorType, info.extendedErrorCode);
            terminate();
            endWithError(info);
            break;
        default: break;
    }
}

// Runs once per 100 ticks. For each busy thread, idle time is measured from its last activity, or
// from its start when it has none yet, and a clock reading earlier than that counts as 0. Example:
// with limit 101, last 1000 and now 1102, idle is 102, so the job is cancelled and counted; a
// thread with real activity inside the limit resets the count, one with only a start time does
// not.
void FileDownloadManager::checkDeadConnections() {
    uint32_t now = monotonicSeconds();
    uint32_t limit = engineTimings().deadConnectionSeconds;
    for (auto& [number, activity] : globalData_.threadActivity()) {
        if (!activity->busy) continue;
        uint32_t lastActivity = activity->lastActivityTime;
        uint32_t last = lastActivity != 0 ? lastActivity : activity->startTime.load();
        uint32_t idle = now >= last ? now - last : 0;
        if (idle < limit) {
            if (lastActivity != 0) deadConnections_ = 0;
            continue;
        }
        DLE_INFO(
            "Canceling the job for thread %d. The thread seems to be hanged since no activity for the last %ld seconds. time reported is %ld",
            static_cast<int>(number), static_cast<long>(idle), static_cast<long>(last));
        threadPool_.cancelThreadJob(number);
        ++deadConnections_;
    }
    if (deadConnections_ > kDeadConnectionLimit) {
        DLE_INFO("dead connections count reached maximum limit of %d", kDeadConnectionLimit);
        ErrorRecord record;
        record.errorType = flat(EngineErrorType::DeadConnections);
        record.nativeCode = 503;
        record.message =
            "Dead connections maximum limit reached. Either the server is not responding or the network bandwidth is too low. Try after some time.";
        globalData_.addError(record);
        deadConnections_ = 0;
    }
}

// Sends one summary first (serialization queue length, active threads, download queue length),
// then one status for each thread known to globalData_, each as a local record valid during the
// notify call.
void FileDownloadManager::reportThreadStatus() {
    JobPoolContainer& jobs = globalData_.getJobPool();
    ThreadSummary summary{jobs.getJobCount(kSerializationQueue), threadPool_.getActiveCount(),
                          jobs.getJobCount(kDownloadQueue)};
    globalData_.notifyIntercepts(kEventThreadSummary, &summary, static_cast<int>(sizeof summary));
    for (auto& [number, activity] : globalData_.threadActivity()) {
        ThreadStatus status{number, static_cast<uint32_t>(threadPool_.threadState(number)),
                            activity->bytesReceived.load()};
        globalData_.notifyIntercepts(kEventThreadStatus, &status, static_cast<int>(sizeof status));
    }
}

// Each call adds one throughput sample, but a decision is taken only after more than active / 4 +
// 4 calls since the last valid one. Example: 8 active threads need 7 calls and 2 need 5. Damping
// keeps at least one thread and exciting stops at runThreadCount_; at either bound the controller
// is set back to Nop.
void FileDownloadManager::adjustThreadCount(AdaptiveThreadController& adaptive) {
    uint32_t active = threadPool_.getActiveCount();
    ++ticksSinceThreadChange_;
    adaptive.addSample();
    adaptive.reportStatistics();
    if (!runAdaptive_ || ticksSinceThreadChange_ <= active / 4 + 4) return;
    bool valid = false;
    int32_t decision = adaptive.evaluate(valid);
    if (!valid) return;
    ticksSinceThreadChange_ = 0;
    // The state is checked under threadControlLock_, so a pause or start-over between the
    // evaluation and the change does not get a thread started or stopped behind it.
    platform::MutexLock control(threadControlLock_);
    if (state_ != kManagerRunning) return;
    if (decision == kAdaptiveDamp) {
        if (active >= 2) {
            DLE_INFO("decrementing the thread count. now the active thread count is %d", static_cast<int>(active - 1));
            threadPool_.deactivateThread();
        } else {
            adaptive.setState(kAdaptiveNop);
        }
    } else if (decision == kAdaptiveExcite) {
        if (active < runThreadCount_) {
            DLE_INFO("incrementing the thread. now the active thread count is %d", static_cast<int>(active + 1));
            threadPool_.activateNextThread();
        } else {
            adaptive.setState(kAdaptiveNop);
        }
    }
}

// Runs on the controller thread once no jobs remain. terminate ends every worker and closes the
// global data before the file is decoded or renamed to its target. On success the meta file is
// deleted and the state becomes Completed; on failure the state becomes FinalisationFailed and the
// intercepts get the last error.
void FileDownloadManager::finalise() {
    if (initialized_) sendProgress();
    reportThreadStatus();
    finished_ = true;
    terminate();
    DownloadSessionPreference& preference = globalData_.getPreference();
    bool ok;
    if (globalData_.decodesBody(globalData_.responseValue("Content-Encoding"))) {
        DLE_INFO("gzip encoding received in respose header. Going to unzip...");
        ok = globalData_.decompressOutputFile("");
    } else {
        DLE_INFO("No encoding received in respose header. Going to rename...");
        ok = globalData_.renameOutputFile("");
    }
    if (ok) {
        // Only now: a failed finish keeps the partial download resumable.
        if (!globalData_.getMetaFile().deleteFile())
            DLE_TRACE("[WARN]: Failed to delete the zamd file. May be due to some unclosed handle.");
        std::string finished = globalData_.targetPath("");
        state_ = kManagerCompleted;
        globalData_.reportedState = kManagerCompleted;
        // The path is passed without a terminating zero; its length is finished.size().
        globalData_.notifyIntercepts(kEventFileComplete, finished.data(), static_cast<int>(finished.size()));
        double milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - startTime_).count();
        DLE_INFO("File download complete: %s size: %llu Bytes, Time Taken:%lf milliseconds ",
                 platform::urlForLog(preference.serverPath).c_str(),
                 static_cast<unsigned long long>(globalData_.acceptedBytes.load()), milliseconds);
    } else {
        DLE_ERROR("An error has occurred while renaming the temporary named downloaded file.");
        globalData_.reportedState = kManagerFinalisationFailed;
        DownloadErrorInfo error = globalData_.getLastError();
        state_ = kManagerFinalisationFailed;
        globalData_.notifyIntercepts(kEventError, &error, static_cast<int>(sizeof error));
    }
    if (initialized_) sendProgress();
}

// Runs on its own thread from start until the state is Stopped or Stopping or finished_ is set.
// Each pass sleeps one controllerTickMs tick, and tick counts 1 to 99 and then 0, so within every
// 100 ticks progress goes out five times, thread status once, errors are processed twice and dead
// connections checked once.
void FileDownloadManager::controllerLoop() {
    AdaptiveThreadController adaptive(*this);
    DownloadSessionPreference& preference = globalData_.getPreference();
    const EngineTimings& timings = engineTimings();
    {
        platform::MutexLock control(threadControlLock_);
        if (state_ == kManagerRunning) {
            if (runAdaptive_) {
                // With adaptive control the run starts with half the threads, rounded up: a
                // runThreadCount_ of 5 activates 3 (i = 0, 2, 4). Otherwise all of them start.
                for (uint32_t i = 0; i < runThreadCount_; i += 2) threadPool_.activateNextThread();
            } else {
                threadPool_.runAll();
            }
        }
    }
    uint32_t tick = 0;
    bool singleStream = preference.singleStreamInEffect != 0;
    for (;;) {
        int32_t current = state_;
        if (current == kManagerStopped || current == kManagerStopping) break;
        tick = (tick + 1) % 100;
        sleepMs(timings.controllerTickMs);
        if (tick % 20 == 0 && initialized_) sendProgress();
        if (tick == 10) reportThreadStatus();
        current = state_;
        // The controller completes a pause itself when pauseThreads has not yet moved
        // PauseRequested on; whichever moves it first sets the reported state.
        if (current == kManagerPauseRequested) {
            if (state_.compare_exchange_strong(current, kManagerPaused)) globalData_.reportedState = kManagerPaused;
        } else if (current == kManagerPaused) {
            sleepMs(timings.idlePollMs);
        } else if (current == kManagerRunning) {
            // Read before the start-over flag: the segment that brings it to 0 was answered after
            // the flag was set, so a file is never finished from bytes of the tag being replaced.
            const int32_t remaining = globalData_.remainingJobs.load();
            if (globalData_.startOverPending()) {
                if (!startOver()) {
                    DownloadErrorInfo error;
                    error.errorType = flat(Code::JobCreationFailed);
                    error.message = kJobsNotMade;
                    error.retryable = 1;
                    error.action = flat(Action::Fatal);
                    terminate();
                    endWithError(error);
                }
            } else if (remaining > 0) {
                if (tick == 0 || tick == 50) processErrors();
                if (tick == 20 && !finished_ && !singleStream) checkDeadConnections();
                if (!singleStream && state_ == kManagerRunning) {
                    // The new algorithm adjusts at ticks 33, 66 and 99, three times per 100 ticks,
                    // and the old one once, at tick 50.
                    bool adjust = runNewAdaptive_ ? (tick == 33 || tick == 66 || tick == 99) : tick == 50;
                    if (adjust) adjustThreadCount(adaptive);
                }
            } else {
                // A remaining count of 0 or less ends the run through finalise, and the finished_
                // flag set there ends the loop below.
                finalise();
            }
        }
        current = state_;
        if (current == kManagerStopped || current == kManagerStopping || finished_) break;
    }
}
