// zezu::LogTargetDefault: one formatted line a call, under the file's lock, rotated at 10 MiB.
#include "foundation/logging/LogTargetDefault.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "foundation/logging/LogFunctions.h"
#include "platform/ThreadIdentity.h"

namespace zezu {
namespace {

constexpr const char* kTokenReplacement = "Found access/device token. Log skipped.";
constexpr size_t kMessageBufferSize = 4096;

int32_t nowSeconds() { return static_cast<int32_t>(::time(nullptr)); }

// Access and device tokens are JWTs: a base64 "{"" header, a dot, a base64 "{"" payload.
bool carriesToken(const char* message) {
    const std::string_view text(message);
    // The second search starts at the first "eyJ", so ".eyJ" must come after it: "Bearer
    // eyJa.eyJb.c" matches.
    const size_t first = text.find("eyJ");
    return first != std::string_view::npos && text.find(".eyJ", first) != std::string_view::npos;
}

}  // namespace

LogTargetDefault::LogTargetDefault(const char* identifier) {
    setIdentifier(identifier);
    long major = 0;
    long minor = 0;
    long patch = 0;
    // Thread ids are on unless major is below 11 and minor below 6 together: 10.15 and 12.0 give
    // true, 10.5 gives false. When the version cannot be read the member keeps its default.
    if (utilGetCurrentOSVersion(major, minor, patch)) {
        threadIdFlag_ = !(major < 11 && minor < 6);
    }
}

LogTargetDefault::~LogTargetDefault() {
    // The lock is finalised before the stream closes, and only when registration made one.
    if (lock_) {
        lock_->finalize();
        lock_.reset();
    }
    stream_.close();
}

// openAppend closes whatever the stream held, so calling this again reopens filePath_ at its
// current end.
bool LogTargetDefault::SetStreamHandle(LogFileStream& stream) { return stream.openAppend(filePath_); }

bool LogTargetDefault::SetStreamPath(const char* name) {
    std::string logs;
    // filePath_ stays as it was when the name is null or the Logs folder cannot be made.
    if (!name || !getTempPath(logs)) return false;
    appendPath(logs, name);
    filePath_ = logs;
    return true;
}

bool LogTargetDefault::WriteStream(const char* line) {
    if (!line) {
        // A null line marks the stream bad, so the next writeLog reopens it.
        stream_.setBad();
        return false;
    }
    return stream_.writeLine(line);
}

bool LogTargetDefault::cleanFile() {
    stream_.close();
    LogFileOpening emptied{O_WRONLY, true};
    emptied.truncate = true;
    // The stream stays closed here; the caller reopens it, as SegmentLogFile does right after.
    return openLogFile(filePath_, emptied).valid();
}

bool LogTargetDefault::onRegisterTarget() {
    if (!usable_) return false;
    // The path is resolved only on the first registration; later ones keep filePath_.
    if (filePath_.empty() && !SetStreamPath(fileName_.c_str())) return false;
    if (!SetStreamHandle(stream_)) return false;
    // The lock is made once and kept across registrations until unregistration resets it.
    if (!lock_) {
        lock_ = std::make_unique<BinaryLock>();
        // Without a set the lock still serialises this process's writers.
        lock_->create(filePath_, BinaryLock::kLogFileProjectId);
    }
    // Both start at now, so writeLog's first size check comes a full kSizeCheckInterval after
    // registration.
    lastSizeCheck_ = nowSeconds();
    lastLine_ = lastSizeCheck_;
    // A failed wait skips the start-up rotation, but registration still succeeds.
    if (lock_->wait()) {
        SegmentLogFile(true);
        lock_->release();
    }
    streamOpen_ = true;
    return true;
}

bool LogTargetDefault::onUnregisterTarget() {
    stream_.close();
    if (lock_) {
        lock_->finalize();
        lock_.reset();
    }
    streamOpen_ = false;
    return true;
}

bool LogTargetDefault::writeLog(Log_Level level, const char* s1, const char* s2, const char* s3, const char* s4,
                                const char* s5, const char* s6, const char* format, va_list* arguments,
                                uint64_t timestamp) {
    // Lines below the level, or without a lock or format, are dropped yet reported as handled.
    if (level < getLogLevel() || !lock_ || !format) return true;
    if (!lock_->wait()) return true;

    // lastLine_ still holds the previous line's time here, since getTimeStr sets it only inside
    // formatLog below. lastSizeCheck_ moves only when the check succeeds, so a failed check is
    // retried on the next line.
    if (lastLine_ - lastSizeCheck_ >= kSizeCheckInterval && SegmentLogFile(true)) {
        lastSizeCheck_ = lastLine_;
    }

    char buffer[kMessageBufferSize];
    const char* message = format;
    // Without arguments the format is written as it stands, % signs included.
    if (arguments) {
        getLogMessage(buffer, sizeof buffer, format, arguments);
        message = buffer;
    }
    std::string line;
    formatLog(timestamp, level, s1, s2, s3, s4, s5, s6, message, line);

    // A stream left bad by an earlier failed write would drop every line until the next
    // hourly check: reopen it once first.
    if (!stream_.good()) SetStreamHandle(stream_);
    WriteStream(line.c_str());

    lock_->release();
    return true;
}

void LogTargetDefault::getTimeStr(uint64_t timestamp, char* buffer) {
    time_t seconds;
    int milliseconds;
    // A non-zero timestamp counts milliseconds: 5123 gives second 5 and ":123"; zero means now.
    // %.3d pads, so 7 ms prints ":007".
    if (timestamp != 0) {
        seconds = static_cast<time_t>(timestamp / 1000);
        milliseconds = static_cast<int>(timestamp % 1000);
    } else {
        timeval now{};
        getCurrentTime(now);
        seconds = now.tv_sec;
        milliseconds = static_cast<int>(now.tv_usec / 1000);
    }
    // This is the time writeLog measures the size-check interval with.
    lastLine_ = static_cast<int32_t>(seconds);
    tm local{};
    char text[kTimeTextSize - 16] = "";  // room for ":" and the milliseconds
    if (::localtime_r(&seconds, &local)) std::strftime(text, sizeof text, "%x %X", &local);
    std::snprintf(buffer, kTimeTextSize, "%s:%.3d", text, milliseconds);
}

std::string LogTargetDefault::getCurrentThreadID() const {
    if (!threadIdFlag_) return {};
    return std::to_string(platform::currentThreadId());
}

const char* LogTargetDefault::getLogLevelString(Log_Level level) {
    switch (level) {
        case TRACE: return "TRACE";
        case DEBUG: return "DEBUG";
        case INFO: return "INFO";
        case WARN: return "WARN";
        case ERROR: return "ERROR";
        case FATAL: return "FATAL";
        case NONE: return "NONE";
    }
    // Any value outside the listed cases reads "ALL".
    return "ALL";
}

void LogTargetDefault::formatLog(uint64_t timestamp, Log_Level level, const char* s1, const char* s2, const char* s3,
                                 const char* s4, const char* s5, const char* s6, const char* message,
                                 std::string& output) {
    char time[kTimeTextSize];
    getTimeStr(timestamp, time);
    // The check runs on the formatted message, and a hit also shows the level as WARN, whatever
    // level passed the filter.
    if (carriesToken(message)) {
        message = kTokenReplacement;
        level = WARN;
    }
    output += time;
    output += separator_;
    output += "[";
    output += getLogLevelString(level);
    output += "]";
    // A null piece adds an empty field, so every line has the same number of separators.
    for (const char* piece : {s1, s2, s3, s4, s5, s6}) {
        output += separator_;
        output += piece ? piece : "";
    }
    output += separator_;
    output += getCurrentThreadID();
    output += separator_;
    output += message;
}

bool LogTargetDefault::SegmentLogFile(bool) {
    int64_t size = 0;
    // A size that cannot be read reports failure and leaves the stream as it was.
    if (!getFileSize(filePath_, size)) return false;
    if (size < kRotationSize) return true;
    // The stream is closed first; the log is emptied only after a full copy, so a failed copy
    // keeps every line.
    stream_.close();
    std::string copy = filePath_;
    // Without a time stamp the copy would be the log itself, truncated onto itself.
    if (appendTimeStampToFile(copy) && copy != filePath_ && copyContentOfFileToFile(filePath_, copy)) {
        cleanFile();
    }
    // The stream is reopened either way, and that reopening decides the result.
    return SetStreamHandle(stream_);
}

}  // namespace zezu
