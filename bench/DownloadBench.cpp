// download_bench: one download through the engine's handle interface, the way the bootstrapper drives it,
// with an MD5 of every written segment, and one summary line for scripts.
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "download/DownloadEngine.h"
#include "platform/Url.h"

namespace {

// Exit statuses: 0 only for a complete file.
constexpr int kExitComplete = 0;
// Exit status for every failure other than a refusal: no download handle, a failed engine call, a
// download that ended without completing, a completed file missing from disk, or no MD5 in
// libcrypto.
constexpr int kExitDownloadFailed = 1;
// Exit status for bad arguments, --help, an existing target, an empty MD5 list or a list whose
// line count does not match the file's segments; it shares the value 2 with kResultRefused.
constexpr int kExitRefused = 2;

// Result codes of the summary line besides the engine's own (negative) error types.
constexpr int kResultComplete = 0;
// Written to the summary line for every refusal except --help, which prints the usage and no
// summary at all.
constexpr int kResultRefused = 2;
// Used when an engine call fails without a negative error type, or when the engine reports
// completion but the file is absent.
constexpr int kResultEngineCall = 3;

using Clock = std::chrono::steady_clock;

// Printed to stdout alone on --help, and to stderr after the reason on any other refusal.
const char* const kUsage =
    "usage: download_bench URL OUTPUT_FOLDER [--name FILE] [--threads N] [--segment BYTES]\n"
    "                      [--adaptive] [--new-adaptive] [--md5-list FILE | --no-md5] [--no-meta]\n"
    "                      [--size BYTES]\n"
    "  --threads N      download threads: 1..15, or 1..50 with --new-adaptive (engine default when absent)\n"
    "  --segment BYTES  segment size: 65536..4194304 (default 2097152)\n"
    "  --adaptive       let the engine change the number of active threads\n"
    "  --new-adaptive   the same with the new adaptive algorithm's limits and schedule\n"
    "  --md5-list FILE  one lowercase hex MD5 a line, one line per segment; a segment that differs is rejected\n"
    "  --no-md5         no digest of the segments at all\n"
    "  --no-meta        no resumable meta file: a leftover partial download of FILE is deleted first\n"
    "  --size BYTES     the file's size as the client knows it (a decoded gzip body's size, say)\n"
    "The last line is: bytes=N wall_s=X mb_s=X cpu_s=X peak_rss_mib=X rejected=N threads=N result=CODE\n"
    "(result 0 complete, 2 refused, 3 an engine call failed, negative: the engine's error type).\n";

// Filled only by parseArguments; an optional left empty means the engine's own default is kept,
// since download copies a value into the preference only when one was given.
struct Options {
    std::string url;
    std::string folder;
    std::string name;
    std::optional<uint32_t> threads;
    std::optional<uint32_t> segment;
    bool adaptive = false;
    bool newAdaptive = false;
    // False only with --no-md5; then no EVP_MD is fetched and every written segment is accepted
    // unread.
    bool md5 = true;
    // Empty means every segment is hashed but accepted; non-empty means each segment must match
    // its line.
    std::string md5List;
    bool meta = true;
    // Never 0 when set, because parseArguments refuses 0; it becomes the preference's
    // bytesToDownload.
    std::optional<uint64_t> size;
};

// Thrown for any argument or setup problem and caught only in main; an empty reason stands for
// --help and makes main print the usage without a summary line.
class Refusal {
public:
    explicit Refusal(std::string why) : why_(std::move(why)) {}
    const std::string& why() const { return why_; }

private:
    std::string why_;
};

// Accepts only plain decimal digits, so signs, spaces, "0x" and exponents give nullopt; at most 19
// digits keeps the value below 10^19, which fits uint64_t without overflow. Example: "65536" gives
// 65536, "6.5e4" gives nullopt.
std::optional<uint64_t> parseNumber(const std::string& text) {
    if (text.empty() || text.size() > 19) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value;
}

// Flags may come in any order and between the two positionals; a repeated flag keeps its last
// value, and a lone "-" counts as a positional.
Options parseArguments(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    // Consumes the argument after the flag by advancing i, so the loop skips it; a flag in last
    // place is refused, and a value that starts with '-' is taken as it stands.
    auto value = [&](int& i, const char* flag) -> std::string {
        if (i + 1 >= argc) throw Refusal(std::string(flag) + " needs a value");
        return argv[++i];
    };
    // Refuses values above UINT32_MAX before the cast so nothing is silently truncated; the real
    // ranges are checked after the loop.
    auto bounded = [](const std::string& text, const char* flag) -> uint32_t {
        auto number = parseNumber(text);
        if (!number || *number > UINT32_MAX)
            throw Refusal(std::string(flag) + " wants a whole number, not '" + text + "'");
        return static_cast<uint32_t>(*number);
    };
    // Held apart until the loop ends so the conflict with --md5-list is caught whichever order the
    // two flags came in.
    bool noMd5 = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--name")
            options.name = value(i, "--name");
        else if (arg == "--threads")
            options.threads = bounded(value(i, "--threads"), "--threads");
        else if (arg == "--segment")
            options.segment = bounded(value(i, "--segment"), "--segment");
        else if (arg == "--adaptive")
            options.adaptive = true;
        else if (arg == "--new-adaptive")
            options.newAdaptive = true;
        else if (arg == "--md5-list")
            options.md5List = value(i, "--md5-list");
        else if (arg == "--no-md5")
            noMd5 = true;
        else if (arg == "--no-meta")
            options.meta = false;
        else if (arg == "--size") {
            const std::string text = value(i, "--size");
            options.size = parseNumber(text);
            // parseNumber's nullopt and an explicit 0 are refused alike.
            if (!options.size || *options.size == 0)
                throw Refusal("--size wants a whole number above 0, not '" + text + "'");
        } else if (arg == "--help" || arg == "-h")
            throw Refusal("");
        else if (arg.size() > 1 && arg[0] == '-')
            throw Refusal("unknown option " + arg);
        else
            positional.push_back(arg);
    }
    // Exactly two positionals: a third stray word is refused rather than ignored.
    if (positional.size() != 2) throw Refusal("URL and OUTPUT_FOLDER are required");
    options.url = positional[0];
    options.folder = positional[1];
    if (noMd5 && !options.md5List.empty()) throw Refusal("--md5-list and --no-md5 exclude each other");
    options.md5 = !noMd5;

    // The engine clamps or ignores values out of its bounds; a benchmark must not measure something else.
    uint32_t maximum = options.newAdaptive ? kAdaptiveMaximumThreads : kClassicMaximumThreads;
    // The upper bound depends on --new-adaptive, so the same --threads value can be accepted or
    // refused depending on that flag.
    if (options.threads && (*options.threads < 1 || *options.threads > maximum))
        throw Refusal("--threads must lie in 1.." + std::to_string(maximum));
    // Checked only when --segment was given; otherwise the engine's default segment size is used
    // and not checked here.
    if (options.segment && (*options.segment < kMinimumSegmentSize || *options.segment > kMaximumSegmentSize))
        throw Refusal("--segment must lie in " + std::to_string(kMinimumSegmentSize) + ".." +
                      std::to_string(kMaximumSegmentSize));
    if (options.name.empty()) {
        // The engine's own rule: the URL's last path component.
        const std::string target = platform::splitUrl(options.url).target();
        // Takes everything after the last '/' of the target, or the whole target when it has none;
        // for a target "/files/app.dmg", rfind gives 6 and the name is "app.dmg", while a target
        // ending in '/' gives an empty name and a refusal.
        options.name = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
        if (options.name.empty()) throw Refusal("the URL names no file: give --name");
    }
    // Keeps folder + "/" + name a file directly inside the output folder, which main and download
    // both rely on when building the target path.
    if (options.name.find('/') != std::string::npos) throw Refusal("--name must be a plain file name");
    return options;
}

// Each line must be exactly 32 characters of 0-9 or a-f, so uppercase hex, trailing spaces or a
// CRLF ending (33 characters) are refused; the reported line number is 1-based, digests.size() +
// 1. An empty file gives an empty vector, which main refuses.
std::vector<std::string> readDigestList(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw Refusal("cannot read the MD5 list " + path);
    std::vector<std::string> digests;
    std::string line;
    while (std::getline(in, line)) {
        bool valid = line.size() == 32;
        // The cast to unsigned char keeps std::isdigit defined for bytes above 127.
        for (char c : line) valid = valid && (std::isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f'));
        if (!valid)
            throw Refusal("line " + std::to_string(digests.size() + 1) + " of the MD5 list is not a lowercase hex MD5");
        digests.push_back(line);
    }
    return digests;
}

bool pathExists(const std::string& path) {
    struct stat info {};
    // lstat, not stat, so a dangling symbolic link at the target still counts as existing.
    return lstat(path.c_str(), &info) == 0;
}

// Each digest byte becomes two lowercase hex characters, high nibble first; MD5's 16 bytes give 32
// characters. On a digest failure it answers "", which never equals a listed line, so with a list
// that segment is rejected.
std::string md5Hex(const EVP_MD* md5, const uint8_t* bytes, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes, size, digest, &length, md5, nullptr) != 1) return "";
    static const char* const hex = "0123456789abcdef";
    std::string text(2 * length, '0');
    for (unsigned int i = 0; i < length; ++i) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 15];
    }
    return text;
}

// The client's side of the engine's events: digests segments, follows thread counts, waits for the end.
class BenchIntercept : public IDleIntercept {
public:
    // An empty expected list means accept everything; a null md5 means segments are never hashed.
    BenchIntercept(const EVP_MD* md5, std::vector<std::string> expected, Clock::time_point started)
        : md5_(md5), expected_(std::move(expected)), started_(started) {}

    // Called from engine threads; the segment verdict is returned to the engine (1 rejects the
    // segment), while every other event answers 0 after its state is updated under mutex_.
    int intercept(int event, void* data, int length) override {
        // Handled before taking mutex_, so hashing never holds up progress, error or thread-count
        // events.
        if (event == kEventSegmentWritten) return judgeSegment(*static_cast<const SegmentView*>(data));
        std::lock_guard<std::mutex> lock(mutex_);
        switch (event) {
            case kEventProgress: {
                const auto& progress = *static_cast<const ProgressRecord*>(data);
                // States 5 and 6 end the wait; end keeps only the first ending state it is given.
                if (progress.reportedState == 5 || progress.reportedState == 6) end(progress.reportedState);
                break;
            }
            case kEventError:
                // The error is stored even when an earlier state 5 or 6 already ended the wait,
                // where end(7) then changes nothing.
                error_ = *static_cast<const DownloadErrorInfo*>(data);
                hadError_ = true;
                end(7);
                break;
            case kEventThreadSummary: {
                uint32_t active = static_cast<const ThreadSummary*>(data)->activeThreads;
                // The report after the last segment counts threads winding down; keep the running figure.
                if (ended_ || active == 0) break;
                // A line is printed only when the count changes, so a steady count of 8 threads
                // prints once.
                if (active != activeThreads_) {
                    double at = std::chrono::duration<double>(Clock::now() - started_).count();
                    std::printf("t_s=%.1f active_threads=%u\n", at, active);
                    std::fflush(stdout);
                }
                activeThreads_ = active;
                break;
            }
            default: break;
        }
        (void)length;
        return 0;
    }

    // Blocks until the download completed (5), failed to finish (6) or reported an error (7).
    int waitForEnd() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate form returns at once when the end came before the wait began, and it
        // guards against spurious wake-ups.
        ended_cv_.wait(lock, [this] { return ended_; });
        return endState_;
    }

    DownloadErrorInfo error() {
        std::lock_guard<std::mutex> lock(mutex_);
        return error_;
    }
    bool hadError() {
        std::lock_guard<std::mutex> lock(mutex_);
        return hadError_;
    }
    uint32_t activeThreads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return activeThreads_;
    }
    uint32_t rejected() {
        std::lock_guard<std::mutex> lock(mutex_);
        return rejected_;
    }
    bool hashing() const { return md5_ != nullptr; }

private:
    // Runs on the serializer thread, outside the lock: the digest is the slow part.
    int judgeSegment(const SegmentView& view) {
        // Without a digest there is nothing to judge: accept.
        if (md5_ == nullptr) return 0;
        std::string digest = md5Hex(md5_, view.bytes, view.size);
        // The digest is still computed with no list, so --md5-list does not change the hashing
        // cost being measured.
        if (expected_.empty()) return 0;
        // An index at or past the list's end is rejected; with a list of 3 lines, segment index 3
        // is rejected whatever its digest.
        if (view.index < expected_.size() && digest == expected_[view.index]) return 0;
        // The lock covers only the counter and the printed line, keeping that line from
        // interleaving with the thread-count lines.
        std::lock_guard<std::mutex> lock(mutex_);
        ++rejected_;
        std::printf("rejected segment %u md5=%s\n", view.index, digest.c_str());
        std::fflush(stdout);
        return 1;
    }

    // Callers already hold mutex_; the first state wins and later calls do nothing.
    void end(int state) {
        if (ended_) return;
        ended_ = true;
        endState_ = state;
        ended_cv_.notify_all();
    }

    const EVP_MD* md5_;
    const std::vector<std::string> expected_;
    const Clock::time_point started_;
    std::mutex mutex_;
    std::condition_variable ended_cv_;
    // Also silences thread-count reports once the download has ended.
    bool ended_ = false;
    int endState_ = 0;
    bool hadError_ = false;
    DownloadErrorInfo error_;
    // The last nonzero count seen before the end; it becomes the summary's threads field.
    uint32_t activeThreads_ = 0;
    uint32_t rejected_ = 0;
};

struct Summary {
    uint64_t bytes = 0;
    uint32_t rejected = 0;
    uint32_t threads = 0;
    // Stays kResultComplete unless a refusal or engine failure overwrites it; bytes is set only
    // after a completed file is found on disk.
    int result = kResultComplete;
};

// Wall time runs from main's start, so it includes parsing and reading the list; mb_s uses decimal
// megabytes, so 200000000 bytes in 4 s print 50.0.
void printSummary(const Summary& summary, Clock::time_point started) {
    double wall = std::chrono::duration<double>(Clock::now() - started).count();
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // User plus system time of the whole process, engine threads included; summed microseconds
    // above one second are still handled by the division.
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    double megabytesPerSecond = wall > 0 ? static_cast<double>(summary.bytes) / 1e6 / wall : 0.0;
    std::printf("bytes=%llu wall_s=%.3f mb_s=%.1f cpu_s=%.3f peak_rss_mib=%.1f rejected=%u threads=%u result=%d\n",
                static_cast<unsigned long long>(summary.bytes), wall, megabytesPerSecond, cpu,
                static_cast<double>(usage.ru_maxrss) / 1024.0, summary.rejected, summary.threads, summary.result);
    std::fflush(stdout);
}

// Maps the error's action field for the stderr line only; any value outside 0..6 prints "unknown".
const char* actionName(int32_t action) {
    switch (action) {
        case 0: return "user-actionable";
        case 1: return "retry";
        case 2: return "fatal";
        case 3: return "fatal, cleaned";
        case 4: return "file changed on the server";
        case 5: return "retry later";
        case 6: return "retry limit exceeded";
        default: return "unknown";
    }
}

// With a digest list, the list must name exactly the segments the engine will cut.
int checkSegmentCount(FileDownloaderHandle& handle, const Options& options, size_t listed, Summary& summary) {
    uint64_t size = 0;
    uint8_t segmentable = 0;
    // A nonzero engine code is returned as is, so the caller reports it through failedCall.
    int32_t code = handle.getFileInfo(&size, &segmentable);
    if (code != 0) return code;
    // Of a stream the server gives no size (a gzip body, say) each chunk is judged as it comes,
    // and one past the list is rejected.
    if (size == 0) return 0;
    // Without --segment, this uses the default a fresh DownloadPreference carries.
    uint64_t segment = options.segment.value_or(DownloadPreference{}.segmentSize);
    // Ceiling division: 5000000 bytes with 2097152-byte segments give (5000000 + 2097151) /
    // 2097152 = 3 segments.
    uint64_t segments = (size + segment - 1) / segment;
    if (segments == listed) return 0;
    std::fprintf(stderr, "download_bench: the MD5 list has %zu lines, the file of %llu bytes has %llu segments\n",
                 listed, static_cast<unsigned long long>(size), static_cast<unsigned long long>(segments));
    summary.result = kResultRefused;
    return kExitRefused;
}

// Drives one download; fills the summary and answers the exit status.
int download(const Options& options, const EVP_MD* md5, const std::vector<std::string>& digests,
             Clock::time_point started, Summary& summary) {
    // Both engine objects are created in order and released in reverse at the end; if only the
    // library reference was made, it is released alone.
    DownloadLibRef* libRef = nullptr;
    FileDownloaderHandle* handle = nullptr;
    if (createDownloadLibRef(&libRef) != 0 || createFileDownloader(&libRef, &handle) != 0) {
        std::fprintf(stderr, "download_bench: the engine could not make a download handle\n");
        if (libRef != nullptr) releaseDownloadLibRef(&libRef);
        summary.result = kResultEngineCall;
        return kExitDownloadFailed;
    }
    // Lives on this stack frame; the handle is closed before the function returns, so no event
    // reaches it after it is gone.
    BenchIntercept intercept(md5, digests, started);
    // Registered before init so no event of this download is missed.
    for (int event : {kEventSegmentWritten, kEventProgress, kEventError, kEventThreadSummary})
        handle->addDLEIntercept(event, &intercept);

    DownloadInput input;
    input.serverPath = options.url;
    input.targetFolder = options.folder;
    input.targetFileName = options.name;
    input.useMetaFile = options.meta ? 1 : 0;
    input.adaptiveThreadControl = (options.adaptive || options.newAdaptive) ? 1 : 0;
    input.preference.newAdaptiveAlgorithm = options.newAdaptive ? 1 : 0;
    if (options.threads) input.preference.threadCount = *options.threads;
    if (options.segment) input.preference.segmentSize = *options.segment;
    if (options.size) input.preference.bytesToDownload = *options.size;

    // Stays the failure status unless the download ends in state 5 or the digest-list check
    // refuses.
    int status = kExitDownloadFailed;
    // The summary takes the engine's error type when it is negative, otherwise code 3.
    auto failedCall = [&](const char* call, int32_t code) {
        DownloadErrorInfo error;
        handle->getLastError(&error);
        std::fprintf(stderr, "download_bench: %s answered %d: error type %d (code %d) %s\n", call, code,
                     error.errorType, error.extendedErrorCode, error.message.c_str());
        summary.result = error.errorType < 0 ? error.errorType : kResultEngineCall;
    };
    int32_t code = handle->init(&input);
    if (code != 0) {
        failedCall("init", code);
    } else if (!digests.empty() && (code = checkSegmentCount(*handle, options, digests.size(), summary)) != 0) {
        status = code == kExitRefused ? kExitRefused : kExitDownloadFailed;
        if (code != kExitRefused) failedCall("getFileInfo", code);
    } else if ((code = handle->start()) != 0) {
        failedCall("start", code);
    } else {
        int end = intercept.waitForEnd();
        if (end == 5) {
            status = kExitComplete;
        } else {
            // The error from the event is preferred; a state-6 end without an error event asks the
            // handle for its last error instead.
            DownloadErrorInfo error = intercept.hadError() ? intercept.error() : DownloadErrorInfo{};
            if (!intercept.hadError()) handle->getLastError(&error);
            std::fprintf(stderr, "download_bench: the download ended with error type %d (%s, code %d): %s\n",
                         error.errorType, actionName(error.action), error.extendedErrorCode, error.message.c_str());
            summary.result = error.errorType < 0 ? error.errorType : kResultEngineCall;
        }
    }
    // Read before close so that events fired during shutdown cannot change the reported figures.
    summary.rejected = intercept.rejected();
    summary.threads = intercept.activeThreads();
    // close stops a download the engine paused for the user; it keeps the partial file for a later resume.
    handle->close();
    closeFileDownloader(&handle);
    releaseDownloadLibRef(&libRef);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Taken first so wall time covers everything the run does.
    const Clock::time_point started = Clock::now();
    Summary summary;
    Options options;
    std::vector<std::string> digests;
    try {
        options = parseArguments(argc, argv);
        if (!options.md5List.empty()) {
            digests = readDigestList(options.md5List);
            // An empty list would mean accept every segment, the same as no list, so it is
            // refused.
            if (digests.empty()) throw Refusal("the MD5 list is empty");
        }
        std::string target = options.folder + "/" + options.name;
        // An existing file is refused rather than overwritten, so the bytes measured later are
        // this run's own.
        if (pathExists(target)) throw Refusal(target + " exists already");
        if (!options.meta) {
            // Without records a leftover partial file is worth nothing, and its meta file would lie later.
            std::remove((target + ".zamdownload.zamd").c_str());
            std::remove((target + ".zamdownload").c_str());
        }
    } catch (const Refusal& refusal) {
        // --help: usage on stdout, exit 2, and no summary line.
        if (refusal.why().empty()) {
            std::fputs(kUsage, stdout);
            return kExitRefused;
        }
        // The reason and usage go to stderr while the summary line with result 2 still goes to
        // stdout for scripts.
        std::fprintf(stderr, "download_bench: %s\n%s", refusal.why().c_str(), kUsage);
        summary.result = kResultRefused;
        printSummary(summary, started);
        return kExitRefused;
    }

    const EVP_MD* md5 = nullptr;
    if (options.md5) {
        md5 = EVP_md5();
        if (md5 == nullptr) {
            std::fprintf(stderr, "download_bench: no MD5 in libcrypto\n");
            // Exits without a summary line.
            return kExitDownloadFailed;
        }
    }
    int status = download(options, md5, digests, started, summary);
    if (status == kExitComplete) {
        struct stat info {};
        std::string target = options.folder + "/" + options.name;
        // Completion is checked against the disk; bytes comes from the file's size, so a failed
        // download reports bytes=0.
        if (stat(target.c_str(), &info) != 0) {
            std::fprintf(stderr, "download_bench: the engine reported completion but %s is missing\n", target.c_str());
            summary.result = kResultEngineCall;
            status = kExitDownloadFailed;
        } else {
            summary.bytes = static_cast<uint64_t>(info.st_size);
        }
    }
    printSummary(summary, started);
    return status;
}
