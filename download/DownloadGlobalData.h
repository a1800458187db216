// The state every thread of one download shares, and the decisions taken once per start.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "download/DownloadErrorInfo.h"
#include "download/DownloadInput.h"
#include "download/DownloadPreference.h"
#include "download/EntityTag.h"
#include "download/ErrorHandler.h"
#include "download/ErrorRecord.h"
#include "download/FileHandler.h"
#include "download/IDleIntercept.h"
#include "download/JobPoolContainer.h"
#include "download/Mutex.h"
#include "download/ProxySettingsHolder.h"
#include "download/ReasonLog.h"
#include "download/RedirectPageWait.h"
#include "download/Segment.h"
#include "download/ZAMDFileManager.h"
#include "platform/Mutex.h"
#include "platform/ThreadChecker.h"

// Activity of one download worker thread; written by the worker, read by the controller.
struct ThreadActivity {
    std::atomic<uint32_t> startTime{0};
    std::atomic<uint32_t> lastActivityTime{0};
    std::atomic<uint32_t> endTime{0};
    std::atomic<uint8_t> busy{0};
    std::atomic<uint64_t> bytesReceived{0};
};

// Received data waiting to be written and validated; workers wait above this until the writer has
// brought it down to the resume mark, so they do not wake for every piece written.
inline constexpr uint64_t kMaximumPendingSerializationBytes = 64ull * 1024 * 1024;
inline constexpr uint64_t kResumePendingSerializationBytes = 48ull * 1024 * 1024;

class DownloadGlobalData {
public:
    DownloadGlobalData();
    ~DownloadGlobalData();
    DownloadGlobalData(const DownloadGlobalData&) = delete;
    DownloadGlobalData& operator=(const DownloadGlobalData&) = delete;

    bool init(const DownloadInput& input);
    void initProxy();
    bool initializeFileDownload();
    DownloadSessionPreference& getPreference() { return preference_; }
    bool fetchFileInfo();
    bool validateFilePart();
    bool compareMetaInfo(const std::map<std::string, std::string>& stored);
    void buildMetaInfo(std::map<std::string, std::string>& values);
    bool addDLEIntercept(int type, IDleIntercept* intercept) EXCLUDES(interceptLock_);
    int notifyIntercepts(int type, void* data, int length) EXCLUDES(interceptLock_);
    bool hasIntercept(int type) EXCLUDES(interceptLock_);
    JobPoolContainer& getJobPool() { return jobPool_; }
    FileHandler& getOutputFile() { return outputFile_; }
    // Debug builds: stops a write to the partial file from any thread but this run's serializer.
    void assertOutputWriter() const { outputWriter_.check("the partial file"); }
    ZAMDFileManager& getMetaFile() { return metaFile_; }
    SegmentPool& getSegmentPool() { return segmentPool_; }
    ProxySettingsHolder* getProxyHolder() { return &proxyHolder_; }
    void setPreference(const DownloadPreference& preference);
    bool createAndAddDownloadingJob(const SegmentPtr& segment, uint32_t index, uint32_t bytesPresent, bool atFront);
    bool createAndAddSerializationJob(const SegmentPtr& segment, uint32_t jobId, uint32_t bufferOffset, uint32_t length,
                                      uint64_t fileOffset, bool lastPiece, bool endOfStream = false,
                                      uint32_t generation = 0);
    void addError(const ErrorRecord& record) EXCLUDES(errorLock_);
    int processNextError(DownloadErrorInfo& info, int& errorType) EXCLUDES(errorLock_);
    void clearErrors(int errorType) EXCLUDES(errorLock_);
    void clearAllErrors() EXCLUDES(errorLock_);
    void setLastError(int32_t type, const std::string& message, int32_t code, uint8_t retryable, int32_t action = 0)
        EXCLUDES(lastErrorLock_);
    void setLastError(const DownloadErrorInfo& info) EXCLUDES(lastErrorLock_);
    DownloadErrorInfo getLastError() EXCLUDES(lastErrorLock_);
    // Classifies a failure record into the last error with a probe's own policy.
    int classifyIntoLastError(ErrorHandler& handler, const ErrorRecord& record);
    void mapFileSystemErrorIntoLastError(int code, const std::string& path);
    bool cleanOutput();
    void touchThreadActivity(uint32_t thread);
    void markThreadStart(uint32_t thread);
    void markThreadEnd(uint32_t thread);
    void addThreadBytes(uint32_t thread, uint64_t bytes) EXCLUDES(errorLock_);
    // A single stream that failed had brought the file's bytes up to `offset`; true when that is
    // further than any earlier try of this start got (the error then counts as progress). Every
    // try starts at byte 0 again, so bytes an earlier try brought are no progress: a stream cut for
    // good at one point still runs out of retries. A stream the client asked for keeps its limits.
    bool singleStreamReached(uint64_t offset) EXCLUDES(errorLock_);
    bool renameOutputFile(const std::string& name);
    // True when finishing decodes a body of this Content-Encoding (a single stream's "gzip", exactly):
    // only its stored length is not the file's. Any other encoding is stored as it arrives.
    bool decodesBody(const std::string& contentEncoding) const;
    void resetAcceptedBytes();
    bool decompressOutputFile(const std::string& name);
    // Closes the files and drops every job and segment; the input stays applied.
    bool close();
    void markUninitialized() { initialized_ = false; }

    // Activity records, made by the manager before any worker starts.
    void resetThreadActivity(uint32_t threads);
    std::map<uint32_t, std::unique_ptr<ThreadActivity>>& threadActivity() { return threadActivity_; }

    // The failure reasons this run of the download has logged; every probe and job reports into it.
    ReasonLog& reasonLog() { return reasonLog_; }
    // How long this download's redirect pages are still waited for; every probe and job reads it.
    RedirectPageWait& redirectPageWait() { return redirectPageWait_; }
    // Logs, once a run, that the remote file is no longer the one this download began with: the
    // URL, the ETag it began with and the one it meets now, and both sizes when sizeNow is known.
    void reportChangedFile(const std::string& etagNow, uint64_t sizeNow = 0) EXCLUDES(tagLock_);

    // The ETag of a ranged answer against the tag this download's bytes came under (the "ETag"
    // response value), before any of the answer's bytes are used. An adopted tag is in the meta
    // file before the call returns. A start-over is left to the controller (startOverPending), but
    // the meta file of the old tag is gone from the disk before the call returns: until the
    // controller acts, bytes of the new tag may land over ranges it recorded, and a run that ends
    // meanwhile must resume none of them. When it cannot be removed, the answer is refused with
    // the file error in `failure`.
    AnswerTag takeAnswerTag(const std::string& answerTag, ErrorRecord& failure) EXCLUDES(tagLock_);
    // Bytes answered under the download's tag must be fetched again under the one it has now.
    bool startOverPending() const { return startOverPending_.load(); }
    // The controller's part of a start-over, with every worker and the serializer paused: drops
    // every queued job and piece, the accepted count and the pending errors, and writes the meta
    // file afresh under the download's tag. The segments are made again by the caller.
    void prepareStartOver() EXCLUDES(tagLock_);
    // No record advances while a start-over is pending: the bytes written meanwhile may have come
    // under the new tag, and the meta file for it is not written yet.
    bool writesMetaRecords() const { return useMetaRecords() && !startOverPending_.load(); }
    // The meta file's record of segment `index`, unless a start-over is pending; under the tag
    // lock, so that no record reaches a meta file after the start-over is decided.
    void recordSegmentProgress(uint32_t index, uint32_t value) EXCLUDES(tagLock_);

    std::string responseValue(const std::string& name) EXCLUDES(responseLock_);
    void setResponseValue(const std::string& name, const std::string& value) EXCLUDES(responseLock_);

    std::string partialPath() const { return preference_.targetFolder + preference_.partialFileName; }
    std::string metaPath() const { return partialPath() + ".zamd"; }
    std::string targetPath(const std::string& name) const {
        return preference_.targetFolder + (name.empty() ? preference_.targetFileName : name);
    }

    // Meta records advance only over the written prefix of a segment; the serializer alone uses them.
    void resetWatermarks(uint32_t count);
    uint32_t& watermark(uint32_t index);

    bool isInitialized() const { return initialized_; }
    uint64_t fileSize() const { return fileSize_; }
    uint64_t startAddress() const { return startAddress_; }
    uint64_t bytesToDownload() const { return bytesToDownload_; }
    // The file offset of a single stream's first byte: 0 but under a test seam.
    uint64_t singleStreamStart() const { return singleStreamStart_; }
    bool rangesRefused() const { return rangesRefused_ != 0; }
    bool singleStreamRequested() const { return singleStreamRequested_ != 0; }
    bool useMetaRecords() const { return preference_.useMetaFile && !preference_.singleStreamInEffect; }

    std::atomic<uint64_t> acceptedBytes{0};
    std::atomic<uint32_t> reportedState{3};
    std::atomic<int32_t> remainingJobs{0};
    std::atomic<uint64_t> totalReceivedBytes{0};
    std::atomic<uint64_t> pendingSerializationBytes{0};
    // Written or discarded pieces leave the count here, waking workers that wait for room.
    void releasePendingSerialization(uint64_t length);
    // Waits at most `limit` for the backlog to reach the resume mark; true when it has.
    bool waitForSerializerRoom(std::chrono::milliseconds limit);
    // Bumped when a single stream restarts; pieces of an older stream are discarded.
    std::atomic<uint32_t> streamGeneration{0};

    ProgressRecord progressRecord() const {
        ProgressRecord record;
        record.acceptedBytes = acceptedBytes.load();
        record.reportedState = reportedState.load();
        return record;
    }

private:
    bool prepareFreshOutput();
    void writeFreshMetaFile();
    bool tryResumeCandidate();
    // The tag this start begins under: the meta file's on a resume, whose bytes it then holds.
    void beginTag(bool resumed) EXCLUDES(tagLock_);
    // Leaves nothing of the meta file on the disk that a resume could use; false, with the file
    // error in `failure`, when it cannot.
    bool discardMetaFile(ErrorRecord& failure) REQUIRES(tagLock_);
    // The partial file is still the one the output handle wrote; sets the last error when not.
    bool writtenFileInPlace();

    JobPoolContainer jobPool_;
    DownloadSessionPreference preference_;
    Mutex interceptLock_;
    std::map<int, std::vector<IDleIntercept*>> intercepts_ GUARDED_BY(interceptLock_);
    // One bit per event type that has an intercept: an event nobody listens to never waits for the
    // lock that a slow callback of another event holds.
    std::atomic<uint64_t> registeredTypes_{0};
    // Guards no field: it orders a worker's test of the backlog against the release that wakes it.
    platform::Mutex roomLock_;
    platform::CondVar roomChanged_;
    FileHandler outputFile_;
    [[no_unique_address]] platform::ThreadChecker outputWriter_;
    bool initialized_ = false;
    bool createdDirectory_ = false;
    bool createdFile_ = false;
    bool fileInfoFetched_ = false;
    ProxySettingsHolder proxyHolder_;
    Mutex errorLock_;
    ErrorHandler errorHandler_ GUARDED_BY(errorLock_);
    // The furthest byte a single stream of this start reached.
    uint64_t singleStreamFurthest_ GUARDED_BY(errorLock_) = 0;
    std::map<int, std::vector<ErrorRecord>> pendingErrors_ GUARDED_BY(errorLock_);
    Mutex lastErrorLock_;
    DownloadErrorInfo lastError_ GUARDED_BY(lastErrorLock_);
    // Written by the serializer and, on a change of tag, by a worker: under tagLock_ while threads run.
    ZAMDFileManager metaFile_;
    SegmentPool segmentPool_;
    uint64_t fileSize_ = 0;
    uint64_t startAddress_ = 0;
    uint64_t bytesToDownload_ = 0;
    uint64_t singleStreamStart_ = 0;
    uint32_t singleStreamRequested_ = 0;
    // The range probe's verdict, kept apart from the in-effect flag that each start sets.
    uint8_t rangesRefused_ = 0;
    Mutex responseLock_;
    std::map<std::string, std::string> responseValues_ GUARDED_BY(responseLock_);
    std::map<uint32_t, std::unique_ptr<ThreadActivity>> threadActivity_;
    std::vector<uint32_t> watermarks_;
    ReasonLog reasonLog_;
    RedirectPageWait redirectPageWait_;
    // Serialises the judging of answers' tags; taken before responseLock_.
    Mutex tagLock_;
    std::string startTag_ GUARDED_BY(tagLock_);
    bool tagConfirmed_ GUARDED_BY(tagLock_) = false;
    bool bytesHeld_ GUARDED_BY(tagLock_) = false;
    std::atomic<bool> startOverPending_{false};
};
