// Shared download state: input and preference rules, start-time decisions, errors, finishing the file.
#include "download/DownloadGlobalData.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <new>
#include <thread>

#include "download/DownloadJob.h"
#include "download/EngineLogger.h"
#include "download/EngineResults.h"
#include "download/EngineTimings.h"
#include "download/EntityTag.h"
#include "download/FileSerializerJob.h"
#include "download/FileSystemUtils.h"
#include "download/GzipFileDecoder.h"
#include "download/HttpDownloader.h"
#include "download/InjectedFaults.h"
#include "download/TestSeams.h"
#include "platform/FileDescriptor.h"
#include "platform/HttpConnectionCache.h"
#include "platform/Url.h"

namespace {

// Sent as the user agent whenever the input gives none; init copies it into the session
// preference.
constexpr const char* kDefaultUserAgent = "Morvane Studio";
// Sent as the referer whenever the input gives none, the same way as the user agent.
constexpr const char* kDefaultReferer = "Zarvo.referer";
// Appended to the target name to give the partial file's name. For example, "a.zip" is written as
// "a.zip.zamdownload" until it is renamed or decoded into place.
constexpr const char* kPartialSuffix = ".zamdownload";

// Blocks only the calling thread. fetchFileInfo uses it to wait between size probes.
void sleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Process-wide fault switch armed by engine::testing::failHandOvers. While fails() returns true,
// createAndAddSerializationJob behaves as if the job could not be allocated.
InjectedFaults handOverFaults;
// Offset set by engine::testing::startSingleStreamsAt. initializeFileDownload reads it only when a
// single stream is in effect.
std::atomic<uint64_t> testSingleStreamStart{0};

// An empty text succeeds with 0, so a key missing from a meta file compares as 0. For example, a
// stored map without DOWNLOAD_START_ADDRESS still matches a startAddress_ of 0. Any other text
// must parse completely as a decimal number.
bool parseDecimal(const std::string& text, uint64_t& value) {
    value = 0;
    if (text.empty()) return true;  // a missing key reads as 0
    return FileSystemUtils::stringToUInt64(text.data(), text.size(), value);
}

// Also serves as the marker in decompressOutputFile: while the message still equals this text, no
// more specific reason was chosen, and only one line is logged.
constexpr const char* kUnzipFailed = "Failed in Unzipping the gzipped http response";
constexpr const char* kUnzipTargetExists =
    "Failed to unzip the file as there is already another file with that name present";

// Whether fd and the name path (unfollowed) are one file.
bool namesOpenedFile(const std::string& path, int fd) {
    // lstat does not follow links, so a symbolic link at path fails the S_ISREG test. Both stats
    // must succeed, and device and inode must be equal for the name to count as the opened file.
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode) &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

// Members start with their in-class values; nothing is initialized until init succeeds.
DownloadGlobalData::DownloadGlobalData() = default;

// Closes the output file and the meta file and empties both pools, the same as an explicit
// close().
DownloadGlobalData::~DownloadGlobalData() { close(); }

// Clamps the segment size into [kMinimumSegmentSize, kMaximumSegmentSize]. For example, a size
// below the minimum is stored as the minimum. In the adaptive algorithm, a thread count outside
// 1..kAdaptiveMaximumThreads becomes kAdaptiveDefaultThreads. In the classic algorithm, an
// out-of-range count leaves the previous value as it was.
void DownloadGlobalData::setPreference(const DownloadPreference& in) {
    DownloadSessionPreference& p = preference_;
    if (in.segmentSize < kMinimumSegmentSize) {
        DLE_TRACE(
            "preference segment size (%d) is less than the minimum value and hence setting the minimum value (%d) now",
            static_cast<int>(in.segmentSize), static_cast<int>(kMinimumSegmentSize));
        p.segmentSize = kMinimumSegmentSize;
    } else if (in.segmentSize > kMaximumSegmentSize) {
        DLE_TRACE(
            "preference segment size (%d) is more than the maximum value and hence setting the maximum value (%d) now",
            static_cast<int>(in.segmentSize), static_cast<int>(kMaximumSegmentSize));
        p.segmentSize = kMaximumSegmentSize;
    } else {
        p.segmentSize = in.segmentSize;
    }
    p.newAdaptiveAlgorithm = in.newAdaptiveAlgorithm;
    if (in.newAdaptiveAlgorithm) {
        DLE_INFO("Using New Adaptive Algorithm");
        p.threadCount = (in.threadCount >= 1 && in.threadCount <= kAdaptiveMaximumThreads) ? in.threadCount
                                                                                           : kAdaptiveDefaultThreads;
    } else if (in.threadCount >= 1 && in.threadCount <= kClassicMaximumThreads) {
        p.threadCount = in.threadCount;
    }
    // An empty credential keeps whatever a previous call stored, so a credential can be replaced
    // but never cleared through this method.
    if (!in.proxyUser.empty()) p.proxyUser = in.proxyUser;
    if (!in.proxyPassword.empty()) p.proxyPassword = in.proxyPassword;
    if (!in.serverUser.empty()) p.serverUser = in.serverUser;
    if (!in.serverPassword.empty()) p.serverPassword = in.serverPassword;
    p.startAddress = in.startAddress;
    p.bytesToDownload = in.bytesToDownload;
    p.singleStream = in.singleStream;
    p.noRetrialOnSpecificHttpErrors = in.noRetrialOnSpecificHttpErrors;
    p.retryAfterMaximum = in.retryAfterMaximum;
    // With replaceHeaders set, the whole map is taken over, even an empty one. Otherwise each
    // given header overrides one of the same name. The early return leaves customHeaderArray
    // exactly as it was.
    if (in.replaceHeaders) {
        p.customHeaders = in.customHeaders;
    } else {
        if (in.customHeaders.empty()) return;
        for (const auto& [name, value] : in.customHeaders) p.customHeaders[name] = value;
    }
    // The array is rebuilt from the map, so it holds each header name once, in the map's order.
    p.customHeaderArray.clear();
    for (const auto& [name, value] : p.customHeaders) p.customHeaderArray.emplace_back(name, value);
}

// The preference is applied before any check, so it stays in effect even when init then refuses
// the input.
bool DownloadGlobalData::init(const DownloadInput& input) {
    setPreference(input.preference);
    DownloadSessionPreference& p = preference_;
    // Every refusal of the input records the same last error, marked retryable, and returns false.
    auto rejectInput = [this] {
        setLastError(-10, "Input parameter structure contains invalid values as preference", 0, 1);
        DLE_WARN("failed to init the pref of RUZ");
        return false;
    };
    if (input.serverPath.empty()) {
        DLE_ERROR("ERROR: serverfullpath is empty in input structure of DLE");
        return rejectInput();
    }
    // A "#", "/" or "?" in a password ends the authority early: the host would be the user name and
    // the rest of the password part of the path, both sent where the URL never meant. A text without
    // a scheme is taken as http, as the URLs built from it are.
    const platform::Url parts = platform::splitUrl(input.serverPath);
    // The strict parse runs only when the logged form of the URL differs from the text. A URL that
    // fails it is refused.
    const std::string forLog = platform::urlForLog(input.serverPath);
    const std::string absolute = parts.scheme.empty() ? "http://" + input.serverPath : input.serverPath;
    if (forLog != input.serverPath && !platform::parseUrl(absolute).ok()) {
        DLE_ERROR("the URL %s is refused: its user name or password holds a character a URL does not allow there",
                  forLog.c_str());
        return rejectInput();
    }
    // The user info stays with the host: the URLs built from them carry it to the server.
    std::string path = parts.target();
    // For "/dir/a.zip" the path becomes "dir/a.zip" and the file name "a.zip". For "dir/" the file
    // name is empty, so a target name must be given.
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    std::string urlFileName = path;
    if (size_t slash = path.rfind('/'); slash != std::string::npos) urlFileName = path.substr(slash + 1);
    if (input.targetFileName.empty() && urlFileName.empty()) {
        DLE_TRACE("target file name is not specified and no file name is detected in the url passed to RUZ - %s",
                  platform::urlForLog(input.serverPath).c_str());
        return rejectInput();
    }
    p.serverPath = input.serverPath;
    // The host keeps any user info, for example "user:pw@host", so the URLs built from it still
    // carry the credentials.
    p.host = (parts.hasUserInfo ? parts.userInfo + "@" : "") + parts.hostInUrl();
    p.path = path;
    p.isHttps = parts.schemeIs("https") ? 1 : 0;
    // A port that names none leaves the scheme's own.
    p.port = parts.port != 0 ? parts.port : p.isHttps ? 443 : 80;
    // A trailing "/" is added so that a file name can follow the folder directly. An empty folder
    // stays empty.
    p.targetFolder = input.targetFolder.empty() ? "" : input.targetFolder + "/";
    p.targetFileName = input.targetFileName.empty() ? urlFileName : input.targetFileName;
    // Recomputed on every init, so the partial name always follows the current target name.
    p.partialFileName = p.targetFileName + kPartialSuffix;
    p.useMetaFile = input.useMetaFile;
    p.adaptiveThreadControl = input.adaptiveThreadControl;
    p.unusedFlag = input.unusedFlag;
    p.userAgent = input.userAgent.empty() ? kDefaultUserAgent : input.userAgent;
    p.referer = input.referer.empty() ? kDefaultReferer : input.referer;

    // A new init may name another file: nothing learnt about the previous one carries over.
    reasonLog_.clear();
    redirectPageWait_.clear();
    fileInfoFetched_ = false;
    fileSize_ = 0;
    rangesRefused_ = 0;
    p.singleStreamInEffect = 0;
    {
        MutexLock lock(responseLock_);
        responseValues_.clear();
    }

    DownloadErrorInfo proxyError;
    // The proxy holder is initialized from the preference just completed. Its failure becomes the
    // last error and leaves initialized_ unset.
    if (!proxyHolder_.init(&preference_, proxyError)) {
        setLastError(proxyError);
        DLE_WARN("failed to init the http session");
        return false;
    }
    // initializeFileDownload refuses to run until this flag is set.
    initialized_ = true;
    return true;
}

// Resets the proxy holder; the preference it was given stays in place.
void DownloadGlobalData::initProxy() { proxyHolder_.reset(); }

// The handler decides the action for the record and fills the error info. That info becomes the
// last error, and the action goes back to the caller, which decides whether to retry.
int DownloadGlobalData::classifyIntoLastError(ErrorHandler& handler, const ErrorRecord& record) {
    int action = handler.handleError(record);
    DownloadErrorInfo info;
    handler.getErrorInfo(info);
    setLastError(info);
    return action;
}

void DownloadGlobalData::mapFileSystemErrorIntoLastError(int code, const std::string& path) {
    DownloadErrorInfo info;
    ErrorHandler::mapFileSystemError(code, info, path);
    setLastError(info);
}

// Runs once per init: the cached size and ETag are reused until the next init clears
// fileInfoFetched_. The connection cache is local, so its connections live only for this probe.
bool DownloadGlobalData::fetchFileInfo() {
    if (fileInfoFetched_) return true;
    // The range probe goes out on the connection the size probe left open.
    platform::HttpConnectionCache connections;
    HttpDownloader downloader(&proxyHolder_, &preference_);
    downloader.setReasonLog(&reasonLog_);
    downloader.setRedirectPageWait(&redirectPageWait_);
    downloader.useConnections(&connections);
    ErrorHandler handler;
    if (!downloader.init(&proxyHolder_, &preference_)) {
        ErrorRecord record;
        downloader.getLastError(record);
        classifyIntoLastError(handler, record);
        DLE_ERROR("failed to init the http downloader to get file Size");
        return false;
    }
    const EngineTimings& timings = engineTimings();
    uint32_t started = monotonicSeconds();
    // The deadline limits each request in time. The loop below additionally counts attempts and
    // elapsed seconds against the same limits.
    downloader.setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(timings.probeMaxSeconds));
    uint64_t size = 0;
    // The sleep comes before the limit check, so the last failure also waits before giving up.
    // With probeMaxAttempts 3: attempt 1 fails, sleeps, 1 < 3, and it tries again. Attempt 3
    // fails, sleeps, 3 >= 3, and it returns false. An error that does not call for a retry ends
    // the loop at once.
    for (uint32_t attempt = 1;; ++attempt) {
        if (downloader.getRemoteFileSize(size)) break;
        ErrorRecord record;
        downloader.getLastError(record);
        int action = classifyIntoLastError(handler, record);
        if (action != flat(EngineErrorAction::Retry)) {
            DLE_TRACE("failed to retrieve the server file Size");
            return false;
        }
        DLE_INFO(
            "some intermittent error while fetching remote file size. Retrying now. Error code is %d and error type is %d",
            record.nativeCode, record.errorType);
        sleepMs(timings.probeRetrySleepMs);
        uint32_t elapsed = monotonicSeconds() - started;
        if (attempt >= timings.probeMaxAttempts || elapsed >= timings.probeMaxSeconds) {
            DLE_INFO("Retry Count: %d reached for retriving file size and total time taken in seconds is %d",
                     static_cast<int>(attempt), static_cast<int>(elapsed));
            DLE_TRACE("failed to retrieve the server file Size");
            return false;
        }
    }
    // The deadline is lifted so that the range probe below is not cut short by the size probe's
    // time budget.
    downloader.setDeadline(std::chrono::steady_clock::time_point::max());
    fileSize_ = size;
    std::string etag;
    downloader.getResponseHeaderValue("ETag", etag);
    if (etag.empty()) DLE_TRACE("failed to retrieve the ETAG header from the head request");
    // The ETag is stored even when it is empty, replacing any earlier value. beginTag and the meta
    // file read it from here.
    setResponseValue("ETag", etag);
    std::string text = "The value of ETAG for the file is " + etag;
    notifyIntercepts(kEventFileInfo, text.data(), static_cast<int>(text.size()));
    fileInfoFetched_ = true;
    // A size of 0 counts as ranges refused without probing. Otherwise the server is asked for byte
    // ranges of the known size. initializeFileDownload turns this value into singleStreamInEffect.
    rangesRefused_ = fileSize_ == 0 ? 1 : (downloader.checkByteRangeSupport(fileSize_, false) ? 0 : 1);
    return true;
}

bool DownloadGlobalData::validateFilePart() {
    uint64_t start = preference_.startAddress;
    uint64_t length = preference_.bytesToDownload;
    DLE_TRACE("Validating preference for startAddress=%llu and bytesToDownload=%llu for fileSize=%llu",
              static_cast<unsigned long long>(start), static_cast<unsigned long long>(length),
              static_cast<unsigned long long>(fileSize_));
    // When both values are 0, the whole file is downloaded, even when fileSize_ is 0.
    if (start == 0 && length == 0) {
        startAddress_ = 0;
        bytesToDownload_ = fileSize_;
        return true;
    }
    // A single stream can only bring the file from byte 0. When fileSize_ is 0 (unknown), any
    // length from 0 is accepted. For example, start 0 with length 5000 gives bytesToDownload_
    // 5000. Any other start is refused.
    if (preference_.singleStreamInEffect) {
        // With no size from the server, the length the client asks for from byte 0 is the size it
        // expects of the whole file: the stream has to bring that many bytes.
        if (start == 0 && (length == fileSize_ || fileSize_ == 0)) {
            startAddress_ = 0;
            bytesToDownload_ = length;
            return true;
        }
        setLastError(flat(EngineErrorCode::RangesUnsupported), "File part download is not supported by the server", 0,
                     1);
        return false;
    }
    // A length of 0 means everything after start. For example, with fileSize_ 1000 and start 200,
    // the length becomes 800.
    if (length == 0) length = start < fileSize_ ? fileSize_ - start : 0;
    // Written as a difference so that a huge length cannot wrap around.
    if (start < fileSize_ && length <= fileSize_ - start) {
        startAddress_ = start;
        bytesToDownload_ = length;
        return true;
    }
    setLastError(flat(EngineErrorCode::InvalidInput),
                 "File Part to be downloaded doesn't falls in the range of File size", 0, 1);
    return false;
}

// Each of these keys is read back by compareMetaInfo when a download resumes.
void DownloadGlobalData::buildMetaInfo(std::map<std::string, std::string>& values) {
    values["FILE_SIZE"] = std::to_string(fileSize_);
    values["SEGMENT_SIZE"] = std::to_string(preference_.segmentSize);
    values["ETAG"] = responseValue("ETag");
    values["SERVER_PATH"] = preference_.serverPath;
    values["DOWNLOAD_START_ADDRESS"] = std::to_string(startAddress_);
    values["NO_Of_BYTES_TO_DOWNLOAD"] = std::to_string(bytesToDownload_);
}

// Checks run in order: tag and server path first, then the weak-to-strong change, then the four
// numbers. Any mismatch, or a stored number that does not parse, makes the download start over.
bool DownloadGlobalData::compareMetaInfo(const std::map<std::string, std::string>& stored) {
    auto value = [&stored](const char* key) {
        auto it = stored.find(key);
        return it == stored.end() ? std::string() : it->second;
    };
    auto number = [&value](const char* key, uint64_t& out) { return parseDecimal(value(key), out); };
    uint64_t parsed = 0;
    const std::string storedTag = value("ETAG");
    const std::string tag = responseValue("ETag");
    if (!sameEntityTag(storedTag, tag) || value("SERVER_PATH") != preference_.serverPath) {
        DLE_TRACE(
            "Either ETAG value or server URL is changed from the last download. Hence download will resume from start again");
        return false;
    }
    // The meta file keeps one tag for the whole file: every byte it records came under the weak
    // one, which never proves the version the strong one names.
    if (isWeakEntityTag(storedTag) && !isWeakEntityTag(tag)) {
        DLE_TRACE("The zamd file's ETAG is weak and the server's is strong now. Restarting the download");
        return false;
    }
    if (!number("FILE_SIZE", parsed) || parsed != fileSize_) {
        DLE_TRACE("File size has changed. Restarting the download");
        return false;
    }
    if (!number("SEGMENT_SIZE", parsed) || parsed != preference_.segmentSize) {
        DLE_TRACE("segment size has changed. Restarting the download");
        return false;
    }
    if (!number("NO_Of_BYTES_TO_DOWNLOAD", parsed) || parsed != bytesToDownload_) {
        DLE_TRACE("NoOfBytesToDownload has changed. Restarting the download");
        return false;
    }
    if (!number("DOWNLOAD_START_ADDRESS", parsed) || parsed != startAddress_) {
        DLE_TRACE("start address of downloading has changed now. Restarting the download");
        return false;
    }
    return true;
}

// claim lets the message through once until reasonLog_ is cleared by init or
// initializeFileDownload. The size part is left out when sizeNow is 0. An empty tag reads
// "(none)", giving for example "ETag (none)".
void DownloadGlobalData::reportChangedFile(const std::string& etagNow, uint64_t sizeNow) {
    if (!reasonLog_.claim("the file changed")) return;
    auto tag = [](const std::string& etag) { return etag.empty() ? std::string("(none)") : etag; };
    auto size = [sizeNow](uint64_t bytes) {
        return sizeNow == 0 ? std::string() : ", " + std::to_string(bytes) + " bytes";
    };
    std::string began;
    {
        MutexLock lock(tagLock_);
        began = startTag_;
    }
    const std::string before = "ETag " + tag(began) + size(fileSize_);
    const std::string now = "ETag " + tag(etagNow) + size(sizeNow);
    DLE_ERROR("the file has changed on the server: %s began as %s and is now %s",
              platform::urlForLog(preference_.serverPath).c_str(), before.c_str(), now.c_str());
}

// Records the ETag the run starts under. resumed says whether bytes from an earlier run are
// already held. A pending start-over is cancelled.
void DownloadGlobalData::beginTag(bool resumed) {
    MutexLock lock(tagLock_);
    startTag_ = responseValue("ETag");
    tagConfirmed_ = false;
    bytesHeld_ = resumed;
    startOverPending_ = false;
}

// Under tagLock_, judgeAnswerTag rules on the tag of an answer against the held tag. Only a strong
// answer tag can confirm or set tagConfirmed_. With kSameBytes, confirmation also needs a
// non-empty held tag.
AnswerTag DownloadGlobalData::takeAnswerTag(const std::string& answerTag, ErrorRecord& failure) {
    MutexLock lock(tagLock_);
    const std::string held = responseValue("ETag");
    const AnswerTag verdict = judgeAnswerTag(held, tagConfirmed_, bytesHeld_, answerTag);
    const bool strong = !answerTag.empty() && !isWeakEntityTag(answerTag);
    switch (verdict) {
        case AnswerTag::kSameBytes:
            bytesHeld_ = true;
            // A weak tag, or an empty held tag, leaves tagConfirmed_ as it was, so a later strong
            // answer can still confirm the tag.
            if (strong && !held.empty()) tagConfirmed_ = true;
            break;
        case AnswerTag::kAdopt:
            // Nothing is held, so nothing is written yet: the meta file takes the tag before any
            // record of the answer's bytes can.
            setResponseValue("ETag", answerTag);
            tagConfirmed_ = strong;
            bytesHeld_ = true;
            if (useMetaRecords()) writeFreshMetaFile();
            DLE_TRACE("the ETag %s of the answers replaces %s before any bytes came", answerTag.c_str(), held.c_str());
            break;
        case AnswerTag::kStartOver:
            // Before any byte of the answer lands: a failed segment's job starts again from its first
            // byte, over a range the old tag's records vouch for.
            if (useMetaRecords() && !discardMetaFile(failure)) return AnswerTag::kRefuse;
            setResponseValue("ETag", answerTag);
            tagConfirmed_ = strong;
            // Stays set until prepareStartOver runs. Meanwhile recordSegmentProgress writes
            // nothing, so no progress under the old tag is recorded.
            startOverPending_ = true;
            DLE_INFO("the ETag of %s is %s now and was %s: the download starts over",
                     platform::urlForLog(preference_.serverPath).c_str(), answerTag.c_str(), held.c_str());
            break;
        case AnswerTag::kRefuse:
        case AnswerTag::kOtherFile: break;
    }
    return verdict;
}

// Counts as success when the meta file was emptied, or when its name was removed and its folder
// synced. Either way, nothing in it can be resumed.
bool DownloadGlobalData::discardMetaFile(ErrorRecord& failure) {
    const std::string meta = metaPath();
    // Emptied on the disk first: then nothing of it resumes, whatever becomes of its name.
    const bool emptied = metaFile_.isInitialized() && metaFile_.clear();
    metaFile_.close();
    int code = FileSystemUtils::kCodeOtherFailure;
    const bool removed = FileSystemUtils::deleteFile(meta, code);
    // Not emptied, it is gone for good only once its folder is on the disk too.
    if (emptied || (removed && FileSystemUtils::syncFolderOf(meta))) return true;
    DLE_ERROR("the zamd file %s of the replaced ETag cannot be removed", meta.c_str());
    // failure is reset before it is filled, so no field from an earlier failure survives.
    failure = ErrorRecord{};
    failure.errorType = flat(EngineErrorType::FileSystem);
    failure.nativeCode = code;
    failure.message = "The meta file of the replaced ETag cannot be removed";
    return false;
}

// Only in meta-record mode, and not while a start-over is pending.
void DownloadGlobalData::recordSegmentProgress(uint32_t index, uint32_t value) {
    MutexLock lock(tagLock_);
    if (useMetaRecords() && !startOverPending_.load()) metaFile_.writeSegmentProgress(index, value);
}

// Jobs, byte counters, pending errors and retry counts are cleared before the tag state.
// errorLock_ is released before tagLock_ is taken, so the two locks are never held together here.
void DownloadGlobalData::prepareStartOver() {
    jobPool_.clear();
    pendingSerializationBytes = 0;
    acceptedBytes = 0;
    clearAllErrors();
    {
        MutexLock lock(errorLock_);
        errorHandler_.clearRetryCounts();
    }
    MutexLock lock(tagLock_);
    bytesHeld_ = false;
    startOverPending_ = false;
    // A new file in place of the old: its records are all 0 until bytes of the new tag are written.
    if (useMetaRecords()) writeFreshMetaFile();
}

// Every failure goes through drop, which deletes the meta file and returns false; the caller then
// starts afresh. Ownership is checked before the meta file is opened.
bool DownloadGlobalData::tryResumeCandidate() {
    std::string meta = metaPath();
    auto drop = [this](const char* why) {
        DLE_WARN("%s", why);
        metaFile_.deleteFile();
        return false;
    };
    // Files another user made, or can reach through a name of their own, are not this download's.
    if (!FileSystemUtils::isOwnFile(meta) || !FileSystemUtils::isOwnFile(partialPath()))
        return drop("the partial file or the zamd file is not one this user made.");
    if (!metaFile_.initialize(meta)) return drop("failed to init zamd file in write mode.");
    if (!metaFile_.isValid()) return drop("zamd file is not valid. And download should begin from beginning.");
    std::map<std::string, std::string> stored;
    if (!metaFile_.readHeaders(stored)) return drop("Failed to get the headers from the zamd file.");
    if (!compareMetaInfo(stored))
        return drop("Headers are invalid in ZAMD file. The download would resume from start now.");
    // A partial file of another length cannot hold what the records say.
    std::error_code error;
    // A fresh partial file is sized to bytesToDownload_ by prepareFreshOutput, so a file of any
    // other length is not one this download wrote.
    uint64_t size = std::filesystem::file_size(partialPath(), error);
    if (error || size != bytesToDownload_) return drop("partial file size does not match the zamd file.");
    // The recorded bytes came under the meta file's tag, weak or strong, whatever the HEAD says now.
    setResponseValue("ETag", stored["ETAG"]);
    return true;
}

// Each failure is only logged, so a download continues without a usable meta file. The record
// count is integer division: 10,000,000 bytes in 4,194,304-byte segments gives 2.
void DownloadGlobalData::writeFreshMetaFile() {
    std::string meta = metaPath();
    int code = 0;
    // The manager's own file goes first, then whatever still holds the name, so that createFile
    // makes a new file.
    metaFile_.deleteFile();
    // Whatever else holds the name (a link the manager never opened) goes too, unfollowed.
    FileSystemUtils::deleteFile(meta, code);
    if (!FileSystemUtils::createFile(meta, code)) {
        DLE_ERROR("failed to create a file (%s) on local disk.", meta.c_str());
        return;
    }
    if (!metaFile_.initialize(meta)) {
        DLE_ERROR("failed to init zamd file in write mode.");
        return;
    }
    if (!metaFile_.writeZAMDMetaInfoString()) DLE_ERROR("Failed to write the meta information in the zamd file");
    std::map<std::string, std::string> values;
    buildMetaInfo(values);
    if (!metaFile_.writeHeaders(values, bytesToDownload_ / preference_.segmentSize))
        DLE_ERROR("Failed to write the zamd headers in the file");
}

// The folder is created only when missing; createdDirectory_ records that, so cleanOutput may
// remove it. The partial file is made at full size before any byte arrives.
bool DownloadGlobalData::prepareFreshOutput() {
    const std::string& folder = preference_.targetFolder;
    int code = 0;
    if (!folder.empty() && !FileSystemUtils::directoryExists(folder)) {
        if (!FileSystemUtils::createDirectory(folder, code)) {
            mapFileSystemErrorIntoLastError(code, folder);
            DLE_ERROR("failed to create a dir - %s on local disk.", folder.c_str());
            return false;
        }
        createdDirectory_ = true;
    }
    std::string partial = partialPath();
    // Whatever lies at the name (a link, another user's file) is no download of ours: it goes,
    // unfollowed, and the partial file is made anew.
    if (FileSystemUtils::fileExists(partial) && !FileSystemUtils::isRegularFile(partial) &&
        !FileSystemUtils::deleteFile(partial, code)) {
        mapFileSystemErrorIntoLastError(code, partial);
        DLE_ERROR("something other than a file is in the way at %s.", partial.c_str());
        return false;
    }
    if (!FileSystemUtils::createFile(partial, code)) {
        mapFileSystemErrorIntoLastError(code, partial);
        DLE_ERROR("failed to create a file on local disk at %s.", partial.c_str());
        return false;
    }
    createdFile_ = true;
    if (!FileSystemUtils::setFileSize(partial, bytesToDownload_, code)) {
        mapFileSystemErrorIntoLastError(code, partial);
        int ignored = 0;
        // The error from setFileSize is already the last error, so the result of this delete is
        // ignored.
        FileSystemUtils::deleteFile(partial, ignored);
        DLE_ERROR("failed to extend the file size of %s upto %llu.", partial.c_str(),
                  static_cast<unsigned long long>(bytesToDownload_));
        return false;
    }
    if (useMetaRecords()) writeFreshMetaFile();
    return true;
}

bool DownloadGlobalData::initializeFileDownload() {
    if (!initialized_) {
        DLE_ERROR("DownloadGlobalData::initializeFileDownload : not initialized");
        return false;
    }
    reasonLog_.clear();
    DownloadSessionPreference& p = preference_;
    p.customHeaderArray.clear();
    for (const auto& [name, value] : p.customHeaders) p.customHeaderArray.emplace_back(name, value);
    p.noRetrialInEffect = 0;
    p.retryAfterMaximumInEffect = 60;
    // In single-stream mode the size is unknown (0) and the ETag is cleared, with no probe. The
    // gzip header is appended after the custom headers, so it is sent along with them.
    if (p.singleStream) {
        singleStreamRequested_ = 1;
        fileSize_ = 0;
        p.singleStreamInEffect = 1;
        setResponseValue("ETag", "");
        if (p.acceptGzip) {
            p.customHeaderArray.emplace_back("Accept-Encoding", "gzip");
            DLE_INFO("Preference: Preference is set for adding compression header");
        }
        DLE_INFO("Preference: Client has set the preference for single stream download");
    } else {
        singleStreamRequested_ = 0;
        if (!fetchFileInfo()) return false;
        // A server that refused byte ranges during the probe forces a single stream even when none
        // was asked for.
        p.singleStreamInEffect = rangesRefused_;
    }
    if (p.noRetrialOnSpecificHttpErrors) {
        p.noRetrialInEffect = 1;
        DLE_INFO("Preference: Client has set the preference for No Retrial on Specific HTTP Errors");
    }
    // The Retry-After limit defaults to 60 each run. A nonzero preference replaces it.
    if (p.retryAfterMaximum != 0 && p.retryAfterMaximum != 60) {
        p.retryAfterMaximumInEffect = p.retryAfterMaximum;
        DLE_INFO(
            "Preference: Client has set the preference for Max Retrial Value for Retry-After header handling. Val = %lu",
            static_cast<unsigned long>(p.retryAfterMaximum));
    }
    if (!validateFilePart()) return false;
    // What a decoding killed on the way left beside the target is of no use to anyone.
    removeDecodingLeftovers(targetPath(""));
    createdDirectory_ = false;
    outputFile_.close();
    // This run's serializer thread is the file's writer from here on.
    outputWriter_.detach();
    metaFile_.close();
    // The file checks come before tryResumeCandidate, so an attempt to resume, which deletes the
    // meta file on any mismatch, runs only when both files exist.
    bool resume = p.useMetaFile && !p.singleStreamInEffect && FileSystemUtils::fileExists(metaPath()) &&
                  FileSystemUtils::fileExists(partialPath()) && tryResumeCandidate();
    p.freshStart = resume ? 0 : 1;
    beginTag(resume);
    // A partial file resumed through its meta file is this download's own: stop removes both.
    if (resume) createdFile_ = true;
    // A resumed download keeps its partial file. Otherwise a new one is made at full size,
    // together with a new meta file when records are used.
    if (!resume && !prepareFreshOutput()) return false;
    if (!outputFile_.open(partialPath())) {
        ErrorRecord record;
        outputFile_.getLastError(record);
        mapFileSystemErrorIntoLastError(record.nativeCode, partialPath());
        DLE_ERROR("failed to init the file handle for the output file");
        return false;
    }
    // Set after the partial file is prepared: the seam's head is never reserved.
    singleStreamStart_ = p.singleStreamInEffect ? testSingleStreamStart.load() : 0;
    if (bytesToDownload_ != 0) bytesToDownload_ += singleStreamStart_;
    acceptedBytes = 0;
    reportedState = 3;
    pendingSerializationBytes = 0;
    // Serialization jobs made with generation 0 take this value, which tells this run's writes
    // apart from a previous run's.
    ++streamGeneration;
    clearAllErrors();
    {
        MutexLock lock(errorLock_);
        errorHandler_.clearRetryCounts();
        singleStreamFurthest_ = 0;
    }
    return true;
}

// Types 0..63 also set a bit, which lets notifyIntercepts skip the lock. Other types are always
// looked up in the map. The same intercept can be added twice and is then called twice.
bool DownloadGlobalData::addDLEIntercept(int type, IDleIntercept* intercept) {
    if (intercept == nullptr) {
        DLE_WARN("DownloadGlobalData::addDLEIntercept : invalid param. intercept is null");
        setLastError(flat(EngineErrorCode::InvalidInput), "target object is null", 0, 1);
        return false;
    }
    MutexLock lock(interceptLock_);
    intercepts_[type].push_back(intercept);
    if (type >= 0 && type < 64) registeredTypes_ |= uint64_t{1} << type;
    return true;
}

// Returns the last intercept's result, or 0 when none is registered. Delivery stops at the first
// kInterceptStopDelivery.
int DownloadGlobalData::notifyIntercepts(int type, void* data, int length) {
    if (type >= 0 && type < 64 && (registeredTypes_.load() & (uint64_t{1} << type)) == 0) return 0;
    MutexLock lock(interceptLock_);
    auto it = intercepts_.find(type);
    if (it == intercepts_.end()) return 0;
    int result = 0;
    for (IDleIntercept* intercept : it->second) {
        result = intercept->intercept(type, data, length);
        if (result == kInterceptStopDelivery) break;
    }
    return result;
}

bool DownloadGlobalData::hasIntercept(int type) {
    MutexLock lock(interceptLock_);
    auto it = intercepts_.find(type);
    return it != intercepts_.end() && !it->second.empty();
}

// The job is initialized before it is queued; a job that fails to initialize is dropped. atFront
// puts it ahead of the waiting download jobs.
bool DownloadGlobalData::createAndAddDownloadingJob(const SegmentPtr& segment, uint32_t index, uint32_t bytesPresent,
                                                    bool atFront) {
    if (!segment) {
        DLE_TRACE("JobPoolContainer::createAndAddDownloadingJob : invalid param");
        return false;
    }
    auto job = std::make_unique<DownloadJob>(index);
    if (!job->initialize(this, segment, bytesPresent)) return false;
    return atFront ? jobPool_.enqueueJobAtFront(std::move(job), kDownloadQueue)
                   : jobPool_.enqueueJob(std::move(job), kDownloadQueue);
}

// Signals only when the count crosses down past the resume mark. With the mark at M, a count of
// M+10 and a release of 20, it goes to M-10 and wakes the waiters. A release that starts at or
// below M wakes no one.
void DownloadGlobalData::releasePendingSerialization(uint64_t length) {
    uint64_t left = pendingSerializationBytes -= length;
    if (left > kResumePendingSerializationBytes || left + length <= kResumePendingSerializationBytes) return;
    // Crossing the resume mark: taking the lock orders this against a worker between its test and its wait.
    { platform::MutexLock hold(roomLock_); }
    roomChanged_.signalAll();
}

// Returns whether room was made within limit. A count already at or below the mark returns true
// without waiting.
bool DownloadGlobalData::waitForSerializerRoom(std::chrono::milliseconds limit) {
    platform::MutexLock hold(roomLock_);
    return roomChanged_.waitFor(
        roomLock_, limit, [this] { return pendingSerializationBytes.load() <= kResumePendingSerializationBytes; });
}

// The bytes are counted before the job is queued, so a job's release, which subtracts its length,
// never meets a count that lacks them. A failed enqueue takes them back.
bool DownloadGlobalData::createAndAddSerializationJob(const SegmentPtr& segment, uint32_t jobId, uint32_t bufferOffset,
                                                      uint32_t length, uint64_t fileOffset, bool lastPiece,
                                                      bool endOfStream, uint32_t generation) {
    if (!segment) {
        DLE_TRACE("JobPoolContainer::createAndAddSerializationJob : invalid param");
        return false;
    }
    // nothrow new makes an allocation failure an ordinary false result, the same as an injected
    // fault.
    std::unique_ptr<FileSerializerJob> job(handOverFaults.fails() ? nullptr
                                                                  : new (std::nothrow) FileSerializerJob(jobId));
    if (!job) {
        DLE_ERROR("DownloadGlobalData::createAndAddSerializationJob : out of memory");
        return false;
    }
    job->initialize(this, segment, bufferOffset, length, fileOffset, lastPiece, endOfStream,
                    generation == 0 ? streamGeneration.load() : generation);
    pendingSerializationBytes += length;
    if (!jobPool_.enqueueJob(std::move(job), kSerializationQueue)) {
        pendingSerializationBytes -= length;
        DLE_TRACE("DownloadGlobalData::createAndAddSerializationJob : failed to create a job");
        return false;
    }
    return true;
}

void engine::testing::failHandOvers(int skip, int count) { handOverFaults.arm(skip, count); }

void engine::testing::startSingleStreamsAt(uint64_t offset) { testSingleStreamStart = offset; }

// Records are grouped by error type, in the order they were added.
void DownloadGlobalData::addError(const ErrorRecord& record) {
    MutexLock lock(errorLock_);
    pendingErrors_[record.errorType].push_back(record);
}

// Takes the first group only. Each record goes through the handler. The action returned is the
// last one examined, except that UserActionable or Fatal stops at once. info ends up holding the
// last handled record's details, and errorType is set only for an action other than None. The
// whole group is erased, even records after a stop.
int DownloadGlobalData::processNextError(DownloadErrorInfo& info, int& errorType) {
    MutexLock lock(errorLock_);
    auto it = pendingErrors_.begin();
    if (it == pendingErrors_.end()) return flat(EngineErrorAction::None);
    int action = flat(EngineErrorAction::None);
    for (const ErrorRecord& record : it->second) {
        // Reset here, not when the bytes came: tries fail faster than the errors are taken, and
        // the ones before this try must not count against it.
        if (record.afterProgress) errorHandler_.resetIntermittentErrors();
        action = errorHandler_.handleError(record);
        errorHandler_.getErrorInfo(info);
        if (action == flat(EngineErrorAction::None)) continue;
        errorType = it->first;
        if (action == flat(EngineErrorAction::UserActionable) || action == flat(EngineErrorAction::Fatal)) break;
    }
    pendingErrors_.erase(it);
    return action;
}

void DownloadGlobalData::clearErrors(int errorType) {
    MutexLock lock(errorLock_);
    pendingErrors_.erase(errorType);
}

void DownloadGlobalData::clearAllErrors() {
    MutexLock lock(errorLock_);
    pendingErrors_.clear();
}

// Replaces every field of the last error under its own lock. getLastError returns a copy.
void DownloadGlobalData::setLastError(int32_t type, const std::string& message, int32_t code, uint8_t retryable,
                                      int32_t action) {
    MutexLock lock(lastErrorLock_);
    lastError_.errorType = type;
    lastError_.message = message;
    lastError_.extendedErrorCode = code;
    lastError_.retryable = retryable;
    lastError_.action = action;
}

void DownloadGlobalData::setLastError(const DownloadErrorInfo& info) {
    MutexLock lock(lastErrorLock_);
    lastError_ = info;
}

DownloadErrorInfo DownloadGlobalData::getLastError() {
    MutexLock lock(lastErrorLock_);
    return lastError_;
}

// When this download created the folder and no finished file is in it, the folder is removed and
// nothing else is done. Otherwise the partial file goes only if this download made it. A failure
// to delete the meta file is only logged and never changes the result.
bool DownloadGlobalData::cleanOutput() {
    int code = 0;
    bool ok = true;
    outputFile_.close();
    bool finishedFilePresent = FileSystemUtils::fileExists(targetPath(""));
    // A folder that holds a finished file is never removed, even one this download made.
    if (createdDirectory_ && !finishedFilePresent) {
        if (!FileSystemUtils::deleteDirectory(preference_.targetFolder, code)) {
            DLE_ERROR("failed to clean up the created output directory - %s", preference_.targetFolder.c_str());
            ok = false;
        }
        return ok;
    }
    DLE_TRACE("cleaning the output file");
    if (createdFile_ && !FileSystemUtils::deleteFile(partialPath(), code)) {
        DLE_ERROR("failed to delete the output file - %s", partialPath().c_str());
        ok = false;
    }
    if (!metaFile_.deleteFile()) DLE_WARN("[WARN] failed to delete the zamd file");
    return ok;
}

// Creates entries for threads 0..threads-1 only. The other activity methods ignore any thread
// without an entry.
void DownloadGlobalData::resetThreadActivity(uint32_t threads) {
    threadActivity_.clear();
    for (uint32_t i = 0; i < threads; ++i) threadActivity_[i] = std::make_unique<ThreadActivity>();
}

void DownloadGlobalData::touchThreadActivity(uint32_t thread) {
    auto it = threadActivity_.find(thread);
    if (it != threadActivity_.end()) it->second->lastActivityTime = monotonicSeconds();
}

void DownloadGlobalData::markThreadStart(uint32_t thread) {
    auto it = threadActivity_.find(thread);
    if (it == threadActivity_.end()) return;
    it->second->lastActivityTime = 0;
    it->second->startTime = monotonicSeconds();
    it->second->busy = 1;
}

void DownloadGlobalData::markThreadEnd(uint32_t thread) {
    auto it = threadActivity_.find(thread);
    if (it == threadActivity_.end()) return;
    it->second->endTime = monotonicSeconds();
    it->second->busy = 0;
}

// With several streams, any bytes reset the count of intermittent errors. A single stream does so
// only through singleStreamReached.
void DownloadGlobalData::addThreadBytes(uint32_t thread, uint64_t bytes) {
    auto it = threadActivity_.find(thread);
    if (it != threadActivity_.end()) it->second->bytesReceived += bytes;
    // A single stream's bytes are judged by how far they reach (singleStreamReached).
    if (!preference_.singleStreamInEffect) {
        MutexLock lock(errorLock_);
        errorHandler_.resetIntermittentErrors();
    }
}

// True only when offset passes the furthest point reached so far. For example, with 500 reached,
// 400 gives false and 600 gives true and records 600. It is always false when the client asked for
// a single stream.
bool DownloadGlobalData::singleStreamReached(uint64_t offset) {
    if (singleStreamRequested_) return false;
    MutexLock lock(errorLock_);
    if (offset <= singleStreamFurthest_) return false;
    singleStreamFurthest_ = offset;
    return true;
}

// Compares the open handle with what the partial name refers to now, so a link or another file put
// in its place is never finished.
bool DownloadGlobalData::writtenFileInPlace() {
    if (outputFile_.isFileAt(partialPath())) return true;
    // A link or another file swapped in holds none of our bytes: it is never finished.
    DLE_ERROR("the partial file at %s is no longer the file that was written", partialPath().c_str());
    setLastError(flat(EngineErrorCode::FileSystem), "The partial download was replaced by another file", 0, 0,
                 flat(EngineErrorAction::Fatal));
    return false;
}

// The target must be absent and the partial file must be the one written before renameFile, which
// takes the target first, moves it.
bool DownloadGlobalData::renameOutputFile(const std::string& name) {
    std::string target = targetPath(name);
    if (FileSystemUtils::fileExists(target)) {
        setLastError(flat(EngineErrorCode::TargetExists),
                     "Failed to rename the file as there is already another file with that name present", 0, 1,
                     flat(EngineErrorAction::Fatal));
        return false;
    }
    if (!writtenFileInPlace()) return false;
    int code = 0;
    if (!FileSystemUtils::renameFile(target, partialPath(), code)) {
        DownloadErrorInfo info;
        ErrorHandler::mapFileSystemError(code, info, target);
        info.action = 2;
        setLastError(info);
        return false;
    }
    return true;
}

// A target that already exists fails the decode, and the partial file is deleted along with it.
bool DownloadGlobalData::decompressOutputFile(const std::string& name) {
    std::string target = targetPath(name);
    std::string partial = partialPath();
    int code = 0;
    if (FileSystemUtils::fileExists(target)) {
        setLastError(flat(EngineErrorCode::TargetExists), kUnzipTargetExists, 0, 1, flat(EngineErrorAction::Fatal));
        FileSystemUtils::deleteFile(partial, code);
        return false;
    }
    // Opened before the check, so that the bytes decoded are those of the file that was checked.
    platform::FileDescriptor source = platform::FileDescriptor::open(partial.c_str(), O_RDONLY | O_NOFOLLOW);
    // errno is taken at once, before the calls below can change it, so an open failure reports the
    // open's own error.
    const int openError = errno;
    if (!writtenFileInPlace()) return false;
    // The client's own size bounds the decoded file; the size from the server is the compressed one.
    const uint64_t clientSize = preference_.bytesToDownload;
    // Without a size from the client, the ceiling from maximumUnsizedDecodedBytes is the bound,
    // and a shorter result is not checked against it.
    const uint64_t bound = clientSize != 0 ? clientSize : maximumUnsizedDecodedBytes();
    GzipFileResult result;
    if (!source.valid() || !namesOpenedFile(partial, source.get())) {
        result.outcome = GzipFileOutcome::kUnreadable;
        result.errorNumber = source.valid() ? 0 : openError;
    } else {
        result = decodeGzipFile(source.get(), target, bound, clientSize != 0);
    }
    // The descriptor is closed before the partial name is deleted.
    source.reset();
    // The compressed copy goes either way: a decoded file is in place or none is to be had from it.
    FileSystemUtils::deleteFile(partial, code);
    std::string message = kUnzipFailed;
    switch (result.outcome) {
        case GzipFileOutcome::kDecoded: DLE_INFO("successfully unzipped the gzip response"); return true;
        case GzipFileOutcome::kTargetExists:
            setLastError(flat(EngineErrorCode::TargetExists), kUnzipTargetExists, 0, 1, flat(EngineErrorAction::Fatal));
            return false;
        case GzipFileOutcome::kWriteFailed: {
            DownloadErrorInfo info;
            ErrorHandler::mapFileSystemError(FileSystemUtils::nativeCodeForErrno(result.errorNumber), info, target);
            info.action = flat(EngineErrorAction::Fatal);
            setLastError(info);
            return false;
        }
        case GzipFileOutcome::kLargerThanExpected:
            message = clientSize != 0
                          ? "The decoded file is larger than the size expected (" + std::to_string(bound) + " bytes)"
                          : "The decoded file is larger than the ceiling of " + std::to_string(bound) +
                                " bytes for a file of no given size";
            break;
        case GzipFileOutcome::kShorterThanExpected:
            message = "The decoded file is shorter than the size expected (" + std::to_string(result.decodedBytes) +
                      " of " + std::to_string(bound) + " bytes)";
            break;
        case GzipFileOutcome::kUnreadable:
        case GzipFileOutcome::kDamaged: break;
    }
    DLE_ERROR("Failed in Unzipping the gzipped http response");
    if (message != kUnzipFailed) DLE_ERROR("%s", message.c_str());
    setLastError(flat(EngineErrorCode::FileSystem), message, 0, 0, flat(EngineErrorAction::Fatal));
    return false;
}

// Only a single stream decodes gzip bodies; segmented ranges are kept as they came.
bool DownloadGlobalData::decodesBody(const std::string& contentEncoding) const {
    return preference_.singleStreamInEffect && contentEncoding == "gzip";
}

// Only a single stream counts from 0 again; segmented downloads keep their count.
void DownloadGlobalData::resetAcceptedBytes() {
    if (preference_.singleStreamInEffect) acceptedBytes = 0;
}

std::string DownloadGlobalData::responseValue(const std::string& name) {
    MutexLock lock(responseLock_);
    auto it = responseValues_.find(name);
    return it == responseValues_.end() ? std::string() : it->second;
}

void DownloadGlobalData::setResponseValue(const std::string& name, const std::string& value) {
    MutexLock lock(responseLock_);
    responseValues_[name] = value;
}

// Sets count entries, all 0, dropping any earlier values.
void DownloadGlobalData::resetWatermarks(uint32_t count) { watermarks_.assign(count, 0); }

// An index past the end grows the vector, filling with 0. A growth can invalidate references
// returned earlier.
uint32_t& DownloadGlobalData::watermark(uint32_t index) {
    if (index >= watermarks_.size()) watermarks_.resize(index + 1, 0);
    return watermarks_[index];
}

// Always returns true. Files are closed before the pools are emptied.
bool DownloadGlobalData::close() {
    outputFile_.close();
    metaFile_.close();
    jobPool_.clear();
    segmentPool_.clear();
    return true;
}
