// LogFileStream: O_APPEND|O_NOFOLLOW log files written one whole line a call.
#include "foundation/logging/LogFileStream.h"

#include "foundation/logging/LogFunctions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace zezu {

bool LogFileStream::openAppend(const std::string& path) {
    // Closing first lets the same stream be reopened, as after rotation, without leaking the
    // earlier descriptor.
    close();
    bool created = false;
    platform::FileDescriptor file = openLogFile(path, LogFileOpening{O_WRONLY | O_APPEND, true}, &created);
    if (!file.valid()) return false;
    // created comes from openLogFile, so a file that already existed keeps its mode.
    if (created && ::fchmod(file.get(), 0666) != 0) {
        std::fprintf(stderr, "\n Error Set File permissions. errno = %s", std::strerror(errno));
    }
    // release hands the descriptor to fd_, which close() later closes; the FileDescriptor no
    // longer owns it.
    fd_ = file.release();
    bad_ = false;
    return true;
}

void LogFileStream::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    bad_ = false;
}

bool LogFileStream::writeLine(std::string_view text) {
    if (fd_ < 0) {
        bad_ = true;
        return false;
    }
    // Text and line feed go into one buffer so that the whole line can leave in one write().
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text);
    line.push_back('\n');
    const char* data = line.data();
    size_t left = line.size();
    // A short write advances data and loops for the rest; EINTR retries without counting as a
    // failure.
    while (left > 0) {
        const ssize_t written = ::write(fd_, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            bad_ = true;
            return false;
        }
        data += written;
        left -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace zezu
