// File-system helpers of the download engine.
#include "download/FileSystemUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "download/EngineLogger.h"
#include "platform/FileDescriptor.h"
#include "platform/FileSystem.h"
#include "platform/UserFolders.h"

namespace FileSystemUtils {

namespace {

// The path itself when it exists, else its nearest existing ancestor ("." for a bare name).
std::string nearestExisting(const std::string& path) {
    // An empty path starts at ".". Each failed stat moves to the parent: "/data/new/sub/file" with
    // only "/data" present returns "/data". The climb ends at the root or after 4096 steps, and
    // then returns the last candidate even when its stat failed.
    std::filesystem::path current = path.empty() ? std::filesystem::path(".") : std::filesystem::path(path);
    for (int depth = 0; depth < 4096; ++depth) {
        struct stat info {};
        if (::stat(current.c_str(), &info) == 0) {
            return current.string();
        }
        if (!current.has_relative_path() || current == current.parent_path()) {
            break;
        }
        std::filesystem::path parent = current.parent_path();
        // A bare name such as "file" has an empty parent, so the climb goes on at ".".
        current = parent.empty() ? std::filesystem::path(".") : parent;
    }
    return current.string();
}

}  // namespace

// Access, permission, path and space errors become engine codes. Any other errno, EEXIST for one,
// is returned unchanged, so engine codes and raw errno values share one space.
int nativeCodeForErrno(int errorNumber) {
    switch (errorNumber) {
        case EACCES: return kCodeAccessDenied;
        case EPERM:
        case EROFS: return kCodeNoPermission;
        case ENOENT:
        case ENOTDIR:
        case ENAMETOOLONG:
        case EINVAL:
        case ELOOP: return kCodeInvalidPath;
        case ENOSPC:
        case EDQUOT: return kCodeDiskFull;
        default: return errorNumber;
    }
}

bool createFile(const std::string& path, int& code) {
    // A file already there may be someone else's, or held open by someone: it is removed, never
    // reused, so that no byte of ours lands in it. A symbolic link is refused, not followed.
    struct stat info {};
    // Only a regular file is unlinked; a directory or link stays, and the exclusive open below
    // then fails on it. ENOENT means the file vanished after lstat, which frees the name all the
    // same.
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::unlink(path.c_str()) != 0 && errno != ENOENT) {
        const int error = errno;
        DLE_ERROR("Error replacing local file. Error code: %d - message: %s", error, std::strerror(error));
        code = nativeCodeForErrno(error);
        return false;
    }
    // O_EXCL fails on any entry at the name, so a file that reappears after the unlink is never
    // opened. Nothing is written through this descriptor; the file is only created.
    const platform::FileDescriptor fd =
        platform::FileDescriptor::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (!fd.valid()) {
        const int opened = errno;
        // A link that appeared at the name is named as one, not as a file in the way.
        const int error =
            opened == EEXIST && ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) ? ELOOP : opened;
        DLE_ERROR("Error creating local file. Error code: %d - message: %s", error, std::strerror(error));
        // EEXIST passes through the mapping raw, while the ELOOP chosen for a link becomes
        // kCodeInvalidPath.
        code = nativeCodeForErrno(error);
        return false;
    }
    return true;
}

bool setFileSize(const std::string& path, uint64_t size, int& code) {
    // The block below scopes the descriptor to the size change, and the failure path deletes the
    // file by name afterwards. An equal size leaves error at 0 and the file as it is.
    int error = 0;
    {
        const platform::FileDescriptor fd = platform::FileDescriptor::open(path.c_str(), O_WRONLY | O_NOFOLLOW);
        struct stat info {};
        if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
            error = errno;
        } else if (size > static_cast<uint64_t>(LLONG_MAX)) {
            error = EFBIG;
        } else if (size < static_cast<uint64_t>(info.st_size)) {
            if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
                error = errno;
            }
        } else if (size > static_cast<uint64_t>(info.st_size)) {
            // growFileReserving returns 0 or an errno value, in the same form the other branches
            // set.
            error = platform::growFileReserving(fd.get(), size);
        }
    }
    if (error == 0) {
        return true;
    }
    // Space errors map straight to kCodeDiskFull. Any other failure asks getFileSystemErrorCode
    // whether the whole size fits at path, not only the growth, so a failure on a nearly full disk
    // still reads as disk full.
    code = (error == ENOSPC || error == EDQUOT) ? kCodeDiskFull : getFileSystemErrorCode(path, size);
    DLE_ERROR("setFileSize failed for %s: %s", path.c_str(), std::strerror(error));
    // The file is removed on failure. deleteFile's code is dropped so that the code set above
    // stands.
    int ignored = 0;
    deleteFile(path, ignored);
    return false;
}

bool deleteFile(const std::string& path, int& code) {
    // An empty path is success with kCodeMissingPath set, and a path already gone is plain
    // success.
    if (path.empty()) {
        DLE_WARN("deleteFile : invalid filePath to delete");
        code = kCodeMissingPath;
        return true;
    }
    DLE_TRACE("deleteFile : going to delete filePath - %s", path.c_str());
    if (::unlink(path.c_str()) == 0) {
        return true;
    }
    const int error = errno;
    if (error == ENOENT) {
        DLE_TRACE("File does not exist!");
        return true;
    }
    code = nativeCodeForErrno(error);
    DLE_ERROR("deleteFile : failed to delete %s: %s", path.c_str(), std::strerror(error));
    return false;
}

bool syncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // "dl/part/file" gives "dl/part", "/file" gives "/", and a bare "file" gives ".".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    platform::FileDescriptor descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // fsync on the folder is what makes created, renamed or removed entries durable.
    if (!descriptor.valid() || ::fsync(descriptor.get()) != 0) {
        DLE_ERROR("syncFolderOf : failed to sync %s: %s", folder.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

bool fileExists(const std::string& path) {
    struct stat info {};
    if (!path.empty() && ::lstat(path.c_str(), &info) == 0) {
        return true;
    }
    DLE_TRACE("File does not exist at %s", path.c_str());
    return false;
}

bool isRegularFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isOwnFile(const struct stat& info) {
    // A link count of 1 means no second hard link reaches the data; ownership is checked against
    // the effective uid.
    return S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && info.st_nlink == 1;
}

bool isOwnFile(const std::string& path) {
    struct stat info {};
    return !path.empty() && ::lstat(path.c_str(), &info) == 0 && isOwnFile(info);
}

bool createDirectory(const std::string& path, int& code) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    // An existing folder gives no error. An error is still forgiven when a folder stands there
    // afterwards, for instance one made by another process meanwhile.
    if (error && !std::filesystem::is_directory(path)) {
        code = nativeCodeForErrno(error.value());
        return false;
    }
    return true;
}

bool deleteDirectory(const std::string& path, int& code) {
    std::error_code error;
    // remove_all never follows symbolic links: a link inside is removed, not its target.
    std::filesystem::remove_all(path, error);
    // remove_all on a missing path removes nothing and reports no error, so that case is success.
    if (error) {
        code = nativeCodeForErrno(error.value());
        DLE_ERROR("deleteDirectory failed for %s. Error is %d and error domain is %s - %s", path.c_str(), code, "POSIX",
                  error.message().c_str());
        return false;
    }
    return true;
}

bool directoryExists(const std::string& path) {
    struct stat info {};
    // stat follows links, so a link to a folder counts.
    if (!path.empty() && ::stat(path.c_str(), &info) == 0) {
        return true;
    }
    DLE_TRACE("Unable to detect directory existence for %s", path.c_str());
    return false;
}

bool renameFile(const std::string& destination, const std::string& source, int& code) {
    if (destination.empty() || source.empty()) {
        DLE_WARN("invalid params for renameFile");
        // Empty arguments fail without setting code.
        return false;
    }
    // source is renamed to destination. The result is 0 or an errno value; EEXIST, for a
    // destination already there, reaches code unchanged.
    const int error = platform::renameWithoutReplacing(source, destination);
    if (error == 0) {
        return true;
    }
    code = nativeCodeForErrno(error);
    DLE_ERROR("Failed to rename the file from %s to %s. Error is %d and error domain is %s", source.c_str(),
              destination.c_str(), code, "POSIX");
    return false;
}

namespace {

// The bytes in a new temporary file beside path, synced; "" when that fails (nothing is left behind).
std::string writeTemporaryBeside(const std::string& path, const std::string& bytes) {
    if (path.empty()) {
        return "";
    }
    // mkostemp replaces the six X characters inside temporary's buffer, so temporary then holds
    // the name actually created beside path.
    std::string temporary = path + ".XXXXXX";
    platform::FileDescriptor descriptor(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!descriptor.valid()) {
        return "";
    }
    const int fd = descriptor.get();
    bool written = true;
    size_t done = 0;
    // Short writes continue from done and EINTR retries the call; a zero or negative result fails
    // the write. Empty bytes leave an empty file.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            written = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // mkostemp makes the file readable by its owner only, so 0644 is set. fsync puts the bytes on
    // disk before a rename shows them under path.
    if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
        written = false;
    }
    // A failed close can carry a deferred write error, so it fails the write too.
    if (!descriptor.close()) {
        written = false;
    }
    if (!written) {
        ::unlink(temporary.c_str());
        return "";
    }
    return temporary;
}

}  // namespace

bool writeDataToFile(const std::string& path, const std::string& bytes) {
    const std::string temporary = writeTemporaryBeside(path, bytes);
    if (temporary.empty()) {
        return false;
    }
    // rename replaces a file at path atomically: readers see either the old bytes or the new ones
    // whole.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool writeDataToNewFile(const std::string& path, const std::string& bytes, int& code) {
    const std::string temporary = writeTemporaryBeside(path, bytes);
    if (temporary.empty()) {
        // writeTemporaryBeside reports no errno, so any failure there is kCodeOtherFailure.
        code = kCodeOtherFailure;
        return false;
    }
    // renameFile refuses an existing path and sets code (EEXIST); the temporary is then removed.
    if (!renameFile(path, temporary, code)) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool getHomeFolderPath(std::string& path) {
    // A missing home leaves path empty, yet the function returns true. The folder is created only
    // for a non-empty path, and a failure there is ignored.
    path = platform::processHomeFolder().value_or("");
    if (!path.empty()) {
        int ignored = 0;
        createDirectory(path, ignored);
    }
    return true;
}

bool getConsoleUserHomeFolderPath(std::string& path) {
    // The console user's home comes from its password entry; the effective uid never changes.
    const auto user = platform::consoleUser();
    if (user && !user->home.empty()) {
        path = user->home;
        return true;
    }
    // No console user, or one without a home, falls back to the process's own home.
    return getHomeFolderPath(path);
}

int quotaFromLimits(uint64_t softLimitBytes, uint64_t hardLimitBytes, uint64_t usedBytes, uint64_t& available) {
    available = 0;
    // Example: soft 0, hard 1000, used 300 gives available 700 and a result of 1. Used 1200 gives
    // available 0 with the result still 1, so no write fits.
    const uint64_t limit = softLimitBytes != 0 ? softLimitBytes : hardLimitBytes;
    if (limit == 0) {
        DLE_TRACE(
            "Note there is Quota on system and not configured or zero quotaLimit specified for this user. Treating as "
            "quota not enabled.");
        return 0;
    }
    if (limit > usedBytes) {
        available = limit - usedBytes;
    }
    DLE_TRACE("outAvailableQuotaSize (%llu) ?", static_cast<unsigned long long>(available));
    return 1;
}

int util_GetQuotaSize(const std::string& path, uint64_t& available) {
    available = 0;
    // Root, by effective or real uid, is treated as having no quota.
    if (::geteuid() == 0 || ::getuid() == 0) {
        return 0;
    }
    // The nearest existing ancestor is queried because the download's path may not exist yet.
    const platform::UserQuota quota = platform::userQuota(nearestExisting(path));
    if (quota.state == platform::QuotaState::None) {
        return 0;
    }
    if (quota.state == platform::QuotaState::Failed) {
        if (quota.failedQuery == platform::QuotaQuery::Enabled) {
            DLE_ERROR("Error util_GetQuotaSize got (%d) while querying isQutoaEnabled. Errorno (%d). error msg -- %s",
                      -1, quota.osErrno, std::strerror(quota.osErrno));
        } else {
            DLE_ERROR(
                "Error util_GetQuotaSize got error (%d) while querying quota information. Errorno (%d). error msg -- %s",
                -1, quota.osErrno, std::strerror(quota.osErrno));
        }
        return -1;
    }
    DLE_TRACE("isQutoaEnabled %d userID %d ", 1, static_cast<int>(::geteuid()));
    DLE_TRACE("dqb_bsoftlimit (%llu) ?", static_cast<unsigned long long>(quota.softLimitBytes));
    DLE_TRACE("dqb_bhardlimit (%llu) ?", static_cast<unsigned long long>(quota.hardLimitBytes));
    DLE_TRACE("dqb_curbytes (%llu) ?", static_cast<unsigned long long>(quota.usedBytes));
    return quotaFromLimits(quota.softLimitBytes, quota.hardLimitBytes, quota.usedBytes, available);
}

bool hasEnoughDiskSpace(const std::string& path, uint64_t required) {
    uint64_t quota = 0;
    const int quotaResult = util_GetQuotaSize(path, quota);
    if (quotaResult == 1) {
        DLE_TRACE("availableQuotaSize ... %llu", static_cast<unsigned long long>(quota));
        // With 500 bytes of quota left, a requirement of 500 is refused. A quota error refuses
        // too, while no quota falls through to the volume check.
        if (required >= quota) {
            return false;
        }
    } else if (quotaResult == -1) {
        DLE_ERROR("Error util_GetQuotaSize got error.");
        return false;
    }
    uint64_t freeBytes = 0;
    struct statvfs volume {};
    // f_bavail is in f_frsize units and counts what unprivileged users may use: 1000 blocks of
    // 4096 bytes give 4096000. A failed statvfs leaves 0, which refuses every request.
    if (::statvfs(nearestExisting(path).c_str(), &volume) == 0) {
        freeBytes = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
    }
    DLE_TRACE("freeDiskSpace ... %llu", static_cast<unsigned long long>(freeBytes));
    return freeBytes > required;
}

int getFileSystemErrorCode(const std::string& path, uint64_t required) {
    if (hasEnoughDiskSpace(path, required)) {
        DLE_TRACE("some exception has come");
        return kCodeOtherFailure;
    }
    return kCodeDiskFull;
}

bool stringToInt(const std::string& text, int32_t& value) {
    // The end of the number is never checked: "42abc" gives 42, "" and "abc" give 0, and true is
    // returned every time.
    long long parsed = std::strtoll(text.c_str(), nullptr, 10);
    // Out-of-range numbers saturate instead of wrapping into the other sign.
    if (parsed > INT32_MAX) {
        parsed = INT32_MAX;
    } else if (parsed < INT32_MIN) {
        parsed = INT32_MIN;
    }
    value = static_cast<int32_t>(parsed);
    return true;
}

bool stringToUInt64(const char* characters, size_t count, uint64_t& value) {
    value = 0;
    uint64_t result = 0;
    // Exactly count characters are read, digits only; count 0 gives value 0 and true. Any other
    // character fails with value 0.
    for (size_t i = 0; i < count; ++i) {
        const char c = characters[i];
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checked before multiplying. In 18446744073709551616 the result before the last digit,
        // 1844674407370955161, exceeds (UINT64_MAX - 6) / 10, so the parse fails; a last digit of
        // 5 passes and gives UINT64_MAX.
        if (result > (UINT64_MAX - digit) / 10) {
            return false;  // would wrap
        }
        result = result * 10 + digit;
    }
    value = result;
    return true;
}

bool uint64ToString(uint64_t value, std::string& text) {
    text = std::to_string(value);
    return true;
}

bool copyStringValue(const std::string& in, std::string& out) {
    out = in;
    return true;
}

size_t utilStrlen(const char* text) { return text == nullptr ? 0 : std::strlen(text); }

}  // namespace FileSystemUtils
