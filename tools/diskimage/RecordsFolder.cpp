// The records folder: chosen among private folders only, opened through descriptors that are
// checked before anything is read, locked, or waited on.
#include "tools/diskimage/RecordsFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/UserFolders.h"

namespace diskimage {
namespace {

constexpr const char* kFolderName = "bootstrapper-diskimage";
constexpr const char* kHomeFolderName = ".bootstrapper-diskimage";
constexpr const char* kRootFolder = "/run/bootstrapper-diskimage";
constexpr const char* kLockName = "lock";
constexpr const char* kRecordsName = "images";
constexpr const char* kNewRecordsName = "images.new";
constexpr std::chrono::milliseconds kLockPoll{10};

// A folder of user that no one else can write to, reached without following a link.
bool isPrivateFolder(const std::string& path, uid_t user) {
    struct stat st {};
    return !path.empty() && path.front() == '/' && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
           st.st_uid == user && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Why the opened folder or file is refused, or nothing: it must be of this kind, this user's,
// and writable by no one else.
std::optional<std::string> refusal(int fd, const std::string& path, bool folder) {
    struct stat st {};
    const std::string what = folder ? "the records folder " + path : "the records file " + path;
    if (fstat(fd, &st) != 0) return "cannot inspect " + what + ": " + std::strerror(errno);
    if ((folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) || st.st_uid != geteuid())
        return what + (folder ? " is not a folder of this user" : " is not a file of this user");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return what + " is writable by its group or others";
    return std::nullopt;
}

// Why a file or folder could not be opened: a link, or another user's that this user may not
// open, is refused like any other user's.
std::string openFailure(const std::string& path, bool folder) {
    const int error = errno;
    const std::string what = folder ? "the records folder " + path : "the records file " + path;
    struct stat st {};
    const bool notOurs =
        error == ELOOP || (folder && error == ENOTDIR) ||
        (error == EACCES && lstat(path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || st.st_uid != geteuid()));
    if (notOurs) return what + (folder ? " is not a folder of this user" : " is not a file of this user");
    return "cannot open " + what + ": " + std::strerror(error);
}

// O_NONBLOCK: a fifo or device put in place of a file must not hold the open.
platform::FileDescriptor openFileIn(int folder, const char* name, int flags) {
    return platform::FileDescriptor(openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
}

platform::FileDescriptor openFolder(const std::string& path) {
    return platform::FileDescriptor::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

// flock, given up once wait has passed (errno EWOULDBLOCK then).
bool lockWithin(int fd, int operation, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (flock(fd, operation | LOCK_NB) == 0) return true;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kLockPoll);
    }
}

bool readAll(int fd, std::string& data) {
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// The records file of the opened folder: none when it is missing; false with why when it is
// refused or cannot be read.
bool readRecordsIn(int folder, const std::string& folderPath, Records& records, std::string& why) {
    const std::string path = folderPath + "/" + kRecordsName;
    const platform::FileDescriptor file = openFileIn(folder, kRecordsName, O_RDONLY);
    if (!file.valid()) {
        if (errno == ENOENT) return true;
        why = openFailure(path, false);
        return false;
    }
    if (auto refused = refusal(file.get(), path, false)) {
        why = *refused;
        return false;
    }
    std::string data;
    if (!readAll(file.get(), data)) {
        why = "cannot read the records file " + path + ": " + std::strerror(errno);
        return false;
    }
    records = parseRecords(data);
    return true;
}

}  // namespace

RecordsSetting currentRecordsSetting() {
    RecordsSetting setting;
    setting.user = geteuid();
    if (const char* state = std::getenv("BOOTSTRAP_DISK_IMAGE_STATE")) setting.stateVariable = state;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) setting.runtimeFolder = runtime;
    // The password database's, not $HOME: after su without "-" that still names the other user's.
    if (auto account = platform::userAccount(setting.user)) setting.home = account->home;
    return setting;
}

RecordsFolderChoice chooseRecordsFolder(const RecordsSetting& setting) {
    RecordsFolderChoice choice;
    if (!setting.stateVariable.empty()) {
        choice.folder = setting.stateVariable;
        return choice;
    }
    if (setting.user == 0) {
        choice.folder = kRootFolder;
        return choice;
    }
    const std::string earlier = setting.sharedTemporary + "/" + kFolderName + "-" + std::to_string(setting.user);
    if (isPrivateFolder(setting.runtimeFolder, setting.user)) {
        choice.folder = setting.runtimeFolder + "/" + kFolderName;
    } else {
        struct stat st {};
        if (!setting.home.empty() && setting.home.front() == '/' && stat(setting.home.c_str(), &st) == 0 &&
            S_ISDIR(st.st_mode) && st.st_uid == setting.user) {
            choice.folder = (setting.home == "/" ? "" : setting.home) + "/" + kHomeFolderName;
        } else {
            choice.why = "no private folder for the records: XDG_RUNTIME_DIR names no folder of this user's "
                         "that only it may write, and the home " +
                         (setting.home.empty() ? std::string("is unknown") : setting.home + " is not this user's");
        }
    }
    if (choice.folder != earlier && isPrivateFolder(earlier, setting.user)) choice.earlier = earlier;
    return choice;
}

std::unique_ptr<RecordsFolder> RecordsFolder::open(Purpose purpose, std::string& why) {
    return open(purpose, chooseRecordsFolder(currentRecordsSetting()), why);
}

std::unique_ptr<RecordsFolder> RecordsFolder::open(Purpose purpose, const RecordsFolderChoice& choice,
                                                   std::string& why) {
    const bool change = purpose == Purpose::Change;
    std::unique_ptr<RecordsFolder> opened(new RecordsFolder);
    opened->changing_ = change;
    opened->path_ = choice.folder;
    if (choice.folder.empty()) {
        if (!change) return opened;  // no records anywhere: only the kernel's word
        why = choice.why;
        return nullptr;
    }
    const std::string& path = choice.folder;
    if (change && mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        why = "cannot make the records folder " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    opened->folder_ = openFolder(path);
    // A listing makes nothing: without the folder there are none of its records.
    if (opened->folder_.valid() || change || errno != ENOENT) {
        if (!opened->folder_.valid()) {
            why = openFailure(path, true);
            return nullptr;
        }
        if (auto refused = refusal(opened->folder_.get(), path, true)) {
            why = *refused;
            return nullptr;
        }
        const std::string lockPath = path + "/" + kLockName;
        opened->lock_ = openFileIn(opened->folder_.get(), kLockName, change ? O_RDWR | O_CREAT : O_RDONLY);
        if (!opened->lock_.valid() && (change || errno != ENOENT)) {
            why = openFailure(lockPath, false);
            return nullptr;
        }
        if (opened->lock_.valid()) {
            // Checked before it is waited on: nobody else's file can hold us.
            if (auto refused = refusal(opened->lock_.get(), lockPath, false)) {
                why = *refused;
                return nullptr;
            }
            if (!lockWithin(opened->lock_.get(), change ? LOCK_EX : LOCK_SH, kRecordsLockWait)) {
                why = errno == EWOULDBLOCK ? "the records in " + path + " stay locked by another run of the tool"
                                           : "cannot lock " + lockPath + ": " + std::strerror(errno);
                return nullptr;
            }
        }
        if (!readRecordsIn(opened->folder_.get(), path, opened->records_, why)) return nullptr;
    }

    // The tool before kept a user's records under a fixed name in a shared folder: a private one
    // of this user's there is read once, and goes with the first change written here. A busy or
    // unreadable one is left for a later run.
    if (!choice.earlier.empty()) {
        platform::FileDescriptor earlier = openFolder(choice.earlier);
        if (earlier.valid() && !refusal(earlier.get(), choice.earlier, true)) {
            platform::FileDescriptor earlierLock = openFileIn(earlier.get(), kLockName, O_RDONLY);
            const bool usable = !earlierLock.valid()
                                    ? errno == ENOENT
                                    : !refusal(earlierLock.get(), choice.earlier + "/" + kLockName, false) &&
                                          lockWithin(earlierLock.get(), change ? LOCK_EX : LOCK_SH, {});
            Records earlierRecords;
            std::string ignored;
            if (usable && readRecordsIn(earlier.get(), choice.earlier, earlierRecords, ignored)) {
                opened->records_.insert(earlierRecords.begin(), earlierRecords.end());
                if (change) {
                    opened->earlierPath_ = choice.earlier;
                    opened->earlier_ = std::move(earlier);
                    opened->earlierLock_ = std::move(earlierLock);
                }
            }
        }
    }
    return opened;
}

RecordsFolder::~RecordsFolder() = default;

bool RecordsFolder::save(std::string& why) {
    if (!changing_ || !folder_.valid()) {
        why = "the records were not opened to be changed";
        return false;
    }
    const int folder = folder_.get();
    const std::string data = formatRecords(records_);
    // A write cut short may have left its file; only this user could have put one here.
    unlinkat(folder, kNewRecordsName, 0);
    platform::FileDescriptor file = openFileIn(folder, kNewRecordsName, O_WRONLY | O_CREAT | O_EXCL);
    bool ok = file.valid() && platform::writeAll(file.get(), data) && fsync(file.get()) == 0 && file.close() &&
              renameat(folder, kNewRecordsName, folder, kRecordsName) == 0;
    if (!ok) {
        why = "cannot write the records in " + path_ + ": " + std::strerror(errno);
        unlinkat(folder, kNewRecordsName, 0);
        return false;
    }
    if (earlier_.valid()) {
        for (const char* name : {kRecordsName, kNewRecordsName, kLockName}) unlinkat(earlier_.get(), name, 0);
        rmdir(earlierPath_.c_str());
        earlierLock_.reset();
        earlier_.reset();
    }
    return true;
}

Records parseRecords(const std::string& data) {
    Records records;
    std::vector<std::string> fields;
    for (size_t at = 0, end; at < data.size() && (end = data.find('\0', at)) != std::string::npos; at = end + 1)
        fields.push_back(data.substr(at, end - at));
    for (size_t i = 0; i + 3 < fields.size(); i += 4) {
        Record record{fields[i], {}};
        record.identity.device = static_cast<dev_t>(std::strtoull(fields[i + 2].c_str(), nullptr, 10));
        record.identity.inode = static_cast<ino_t>(std::strtoull(fields[i + 3].c_str(), nullptr, 10));
        records[fields[i + 1]] = std::move(record);
    }
    return records;
}

std::string formatRecords(const Records& records) {
    std::string data;
    for (const auto& [point, record] : records) {
        for (const std::string& field :
             {record.image, point, std::to_string(record.identity.device), std::to_string(record.identity.inode)}) {
            data += field;
            data += '\0';
        }
    }
    return data;
}

}  // namespace diskimage
