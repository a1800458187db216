// A gzip-encoded download decoded into its target through a new file beside it, in fixed memory.
#include "download/GzipFileDecoder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>

#include "download/EngineLogger.h"
#include "download/TestSeams.h"
#include "foundation/utils/GzipDecoder.h"
#include "platform/FileDescriptor.h"
#include "platform/FileSystem.h"

namespace {

constexpr size_t kInputPieceBytes = 64 * 1024;
constexpr int kNameAttempts = 100;

std::atomic<uint64_t> unsizedBoundForTests{0};

// A new empty file at target + ".unzipping-" and six random characters; never one that exists or
// a link. Invalid when none could be made, errno telling why.
platform::FileDescriptor createBeside(const std::string& target, std::string& made) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        made = target + ".unzipping-";
        for (int i = 0; i < 6; ++i) made += kAlphabet[random() % (sizeof kAlphabet - 1)];
        platform::FileDescriptor fd =
            platform::FileDescriptor::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        if (fd.valid() || errno != EEXIST) return fd;
    }
    return {};
}

// Decodes the whole source into fd: the outcome, and the decoded count in result.
GzipFileResult decodeInto(int sourceFd, int fd, uint64_t bound, bool exact) {
    GzipFileResult result;
    GzipDecoder decoder;
    const GzipDecoder::Sink sink = [&](const char* bytes, size_t length) {
        if (length > bound - result.decodedBytes) {
            result.outcome = GzipFileOutcome::kLargerThanExpected;
            return false;
        }
        if (!platform::writeAll(fd, {bytes, length})) {
            result.outcome = GzipFileOutcome::kWriteFailed;
            result.errorNumber = errno;
            return false;
        }
        result.decodedBytes += length;
        return true;
    };
    auto input = std::make_unique<char[]>(kInputPieceBytes);
    uint64_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(sourceFd, input.get(), kInputPieceBytes, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.outcome = GzipFileOutcome::kUnreadable;
            result.errorNumber = errno;
            return result;
        }
        if (n == 0) break;
        offset += static_cast<uint64_t>(n);
        const GzipDecoder::Status status = decoder.feed(input.get(), static_cast<size_t>(n), sink);
        if (status == GzipDecoder::Status::kStopped) return result;  // the sink said why
        if (status == GzipDecoder::Status::kDamaged) {
            result.outcome = GzipFileOutcome::kDamaged;
            return result;
        }
    }
    // Only the end of the input tells a whole body from a cut one.
    if (!decoder.complete()) {
        result.outcome = GzipFileOutcome::kDamaged;
    } else if (exact && result.decodedBytes != bound) {
        result.outcome = GzipFileOutcome::kShorterThanExpected;
    }
    return result;
}

}  // namespace

uint64_t maximumUnsizedDecodedBytes() {
    const uint64_t forTests = unsizedBoundForTests.load();
    return forTests != 0 ? forTests : kMaximumUnsizedDecodedBytes;
}

void engine::testing::setMaximumUnsizedDecodedBytes(uint64_t bytes) { unsizedBoundForTests.store(bytes); }

GzipFileResult decodeGzipFile(int sourceFd, const std::string& target, uint64_t bound, bool exact) {
    GzipFileResult result;
    std::string temporary;
    platform::FileDescriptor fd = createBeside(target, temporary);
    if (!fd.valid()) {
        result.errorNumber = errno;
        result.outcome = GzipFileOutcome::kWriteFailed;
        DLE_ERROR("failed to create a file beside %s to unzip into: %s", target.c_str(),
                  std::strerror(result.errorNumber));
        return result;
    }
    result = decodeInto(sourceFd, fd.get(), bound, exact);
    // The mode a plain download's file has, whatever the umask.
    if (result.outcome == GzipFileOutcome::kDecoded && (::fchmod(fd.get(), 0644) != 0 || ::fsync(fd.get()) != 0)) {
        result.outcome = GzipFileOutcome::kWriteFailed;
        result.errorNumber = errno;
    }
    if (!fd.close() && result.outcome == GzipFileOutcome::kDecoded) {
        result.outcome = GzipFileOutcome::kWriteFailed;
        result.errorNumber = errno;
    }
    if (result.outcome == GzipFileOutcome::kDecoded) {
        const int error = platform::renameWithoutReplacing(temporary, target);
        if (error != 0) {
            result.outcome = error == EEXIST ? GzipFileOutcome::kTargetExists : GzipFileOutcome::kWriteFailed;
            result.errorNumber = error;
        }
    }
    if (result.outcome != GzipFileOutcome::kDecoded) {
        if (result.errorNumber != 0)
            DLE_ERROR("unzipping into %s failed: %s", temporary.c_str(), std::strerror(result.errorNumber));
        ::unlink(temporary.c_str());
    }
    return result;
}
