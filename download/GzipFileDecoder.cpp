// A gzip-encoded download decoded into its target through a new file in its folder, in fixed memory.
#include "download/GzipFileDecoder.h"

#include <dirent.h>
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
#include "platform/MountRootNames.h"

namespace {

constexpr size_t kInputPieceBytes = 64 * 1024;
constexpr int kNameAttempts = 100;

constexpr const char* kNamedSuffix = ".unzipping-";

std::atomic<uint64_t> unsizedBoundForTests{0};
std::atomic<bool> unnamedFilesRefusedForTests{false};
std::atomic<void (*)()> pieceHookForTests{nullptr};

// A new empty file at target + ".unzipping-" and six random characters; never one that exists or
// a link. Invalid when none could be made, errno telling why.
platform::FileDescriptor createBeside(const std::string& target, std::string& made) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device random;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        made = target + kNamedSuffix;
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
        if (void (*hook)() = pieceHookForTests.load()) hook();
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

// The new file to decode into: an unnamed one in the target's folder, so that a kill leaves
// nothing; where the file system has none, one named beside the target (`named` then holds its
// name, else it is empty).
platform::FileDescriptor createDecodedFile(const std::string& target, std::string& named) {
    named.clear();
    if (!unnamedFilesRefusedForTests.load()) {
        platform::FileDescriptor fd = platform::createUnnamedFile(platform::folderOf(target), 0644);
        if (fd.valid() || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
    }
    return createBeside(target, named);
}

// Names the finished file target, never replacing a file there, and closes it.
void giveTargetName(platform::FileDescriptor& fd, const std::string& named, const std::string& target,
                    GzipFileResult& result) {
    auto fail = [&result](int error) {
        result.outcome = error == EEXIST ? GzipFileOutcome::kTargetExists : GzipFileOutcome::kWriteFailed;
        result.errorNumber = error;
    };
    if (!named.empty()) {
        if (!fd.close()) return fail(errno);
        if (const int error = platform::renameWithoutReplacing(named, target); error != 0) fail(error);
        return;
    }
    // An unnamed file is named while still open; a close that fails afterwards takes the name back.
    struct stat made {};
    if (::fstat(fd.get(), &made) != 0) return fail(errno);
    if (const int error = platform::nameUnnamedFile(fd.get(), target); error != 0) return fail(error);
    if (fd.close()) return;
    fail(errno);
    struct stat atTarget {};
    if (::lstat(target.c_str(), &atTarget) == 0 && atTarget.st_dev == made.st_dev && atTarget.st_ino == made.st_ino)
        ::unlink(target.c_str());
}

}  // namespace

uint64_t maximumUnsizedDecodedBytes() {
    const uint64_t forTests = unsizedBoundForTests.load();
    return forTests != 0 ? forTests : kMaximumUnsizedDecodedBytes;
}

void engine::testing::setMaximumUnsizedDecodedBytes(uint64_t bytes) { unsizedBoundForTests.store(bytes); }

void engine::testing::refuseUnnamedFiles(bool refuse) { unnamedFilesRefusedForTests.store(refuse); }

void engine::testing::onGzipPieceWritten(void (*hook)()) { pieceHookForTests.store(hook); }

GzipFileResult decodeGzipFile(int sourceFd, const std::string& target, uint64_t bound, bool exact) {
    GzipFileResult result;
    std::string named;
    platform::FileDescriptor fd = createDecodedFile(target, named);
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
    if (result.outcome == GzipFileOutcome::kDecoded) giveTargetName(fd, named, target, result);
    // An unnamed file that was not named goes with its descriptor.
    fd.reset();
    if (result.outcome != GzipFileOutcome::kDecoded) {
        if (result.errorNumber != 0)
            DLE_ERROR("unzipping into %s failed: %s", (named.empty() ? target : named).c_str(),
                      std::strerror(result.errorNumber));
        if (!named.empty()) ::unlink(named.c_str());
    }
    return result;
}

void removeDecodingLeftovers(const std::string& target) {
    const platform::FileDescriptor folder =
        platform::FileDescriptor::open(platform::folderOf(target).c_str(), O_RDONLY | O_DIRECTORY);
    if (!folder.valid()) return;
    const int listed = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);  // the listing closes its own
    DIR* entries = listed < 0 ? nullptr : ::fdopendir(listed);
    if (entries == nullptr) {
        if (listed >= 0) ::close(listed);
        return;
    }
    const size_t nameStart = target.rfind('/') + 1;  // 0 for a bare name
    const std::string prefix = target.substr(nameStart) + kNamedSuffix;
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        struct stat info {};
        if (!platform::isTemporaryName(name, prefix) ||
            ::fstatat(folder.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid())
            continue;
        if (::unlinkat(folder.get(), name.c_str(), 0) == 0)
            DLE_INFO("removed %s, left by an unzipping that never ended", (target.substr(0, nameStart) + name).c_str());
    }
    ::closedir(entries);
}
