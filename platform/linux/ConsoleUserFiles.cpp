// The console user's files on Linux: that user's file-system identity on the calling thread and
// an openat walk from the home that follows no link and enters no user-space mount.
#include "platform/ConsoleUserFiles.h"
#include "platform/TestSeams.h"

#include <grp.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <utility>

#include "platform/DiskImageTool.h"
#include "platform/FileSystem.h"
#include "platform/MountRootNames.h"
#include "platform/MountTable.h"
#include "platform/Mutex.h"

namespace platform {
namespace {

// Nothing here logs: the log targets call in while holding their locks.

Mutex hookMutex;
std::function<void(const std::string&)> folderMadeHook GUARDED_BY(hookMutex);

void folderMade(const std::string& path) {
    std::function<void(const std::string&)> hook;
    {
        MutexLock lock(hookMutex);
        hook = folderMadeHook;
    }
    if (hook) hook(path);
}

std::string errorText(int error) { return std::strerror(error); }

// The user's groups as the group database gives them; the primary group alone when it cannot.
std::vector<gid_t> groupsOf(const UserAccount& user) {
    if (user.name.empty()) return {user.gid};
    int count = 64;
    for (int attempt = 0; attempt < 6; ++attempt) {
        std::vector<gid_t> groups(static_cast<size_t>(count));
        int found = count;
        if (::getgrouplist(user.name.c_str(), user.gid, groups.data(), &found) >= 0) {
            groups.resize(static_cast<size_t>(found));
            return groups;
        }
        count = found > count ? found : count * 2;
    }
    return {user.gid};
}

bool isUserSpace(const MountEntry& entry) {
    const std::string& type = entry.fileSystemType;
    return entry.userId.has_value() || type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0;
}

// One folder of the walk: its descriptor, its path as the caller names it, and as the mount
// table names it.
struct Place {
    FileDescriptor folder;
    std::string path;
    std::string point;
};

// The names below the home that lead to path; nothing when path is not plain ("." or ".." in it).
std::optional<std::vector<std::string>> namesBelow(const std::string& home, const std::string& path) {
    std::vector<std::string> names;
    size_t start = home == "/" ? 1 : home.size() + 1;
    while (start < path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) {
            std::string name = path.substr(start, slash - start);
            if (name == "." || name == "..") return std::nullopt;
            names.push_back(std::move(name));
        }
        start = slash + 1;
    }
    return names;
}

// The walk of one operation, on the calling thread, under the user's identity.
class Walk {
public:
    Walk(const UserAccount& user, const std::string& home) : user_(user), home_(home), mounts_(currentMounts()) {}

    // The home itself, followed as it is named.
    std::optional<Place> openHome(std::string& why) {
        const std::string point = mountPointPath(home_);
        // Judged before anything looks into it: a server that never answers would hold the run.
        if (userSpaceMountAt(point)) {
            why = home_ + " is the mount point of a user-space file system";
            return std::nullopt;
        }
        Place home{FileDescriptor::open(home_.c_str(), O_RDONLY | O_DIRECTORY), home_, point};
        if (!home.folder.valid()) {
            why = home_ + " cannot be opened: " + errorText(errno);
            return std::nullopt;
        }
        if (auto resolved = pathOfDescriptor(home.folder.get())) home.point = *resolved;
        if (!acceptMountRoot(home, why)) return std::nullopt;
        return home;
    }

    // The folder name below above, the user's; made when missing and make is set.
    std::optional<Place> enter(const Place& above, const std::string& name, bool make, mode_t mode, bool exactMode,
                               std::string& why) {
        Place place{FileDescriptor(), joinedPath(above.path, name), joinedPath(above.point, name)};
        if (userSpaceMountAt(place.point)) {
            why = place.path + " is the mount point of a user-space file system";
            return std::nullopt;
        }
        bool made = false;
        constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        place.folder = FileDescriptor(::openat(above.folder.get(), name.c_str(), kFlags));
        if (!place.folder.valid() && errno == ENOENT && make) {
            made = ::mkdirat(above.folder.get(), name.c_str(), mode) == 0;
            if (!made && errno != EEXIST) {
                why = place.path + " cannot be made: " + errorText(errno);
                return std::nullopt;
            }
            if (made) folderMade(place.path);
            place.folder = FileDescriptor(::openat(above.folder.get(), name.c_str(), kFlags));
        }
        if (!place.folder.valid()) {
            why = refusedName(above.folder.get(), name, place.path, errno, "folder");
            return std::nullopt;
        }
        struct stat st {};
        if (::fstat(place.folder.get(), &st) != 0) {
            why = place.path + " cannot be examined: " + errorText(errno);
            return std::nullopt;
        }
        if (st.st_uid != user_.uid) {
            why = place.path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
            return std::nullopt;
        }
        if (!acceptMountRoot(place, why)) return std::nullopt;
        if (made && exactMode && ::fchmod(place.folder.get(), mode) != 0) {
            why = "the mode of " + place.path + " cannot be set: " + errorText(errno);
            return std::nullopt;
        }
        return place;
    }

    // The folders from the home down to the one holding the last of names (all of them when
    // holdingLast is false); nothing is made.
    std::optional<Place> folderHolding(const std::vector<std::string>& names, bool holdingLast, std::string& why) {
        std::optional<Place> place = openHome(why);
        const size_t count = holdingLast ? names.size() - 1 : names.size();
        for (size_t i = 0; place && i < count; ++i) place = enter(*place, names[i], false, 0, false, why);
        return place;
    }

    // The folder holding the file path names (by names below the home), no user-space mount being
    // on the file's name; the home itself is no file.
    std::optional<Place> folderOfFile(const std::string& path, const std::vector<std::string>& names,
                                      std::string& why) {
        if (names.empty()) {
            why = path + " is a folder";
            return std::nullopt;
        }
        std::optional<Place> place = folderHolding(names, true, why);
        if (place && userSpaceMountAt(joinedPath(place->point, names.back()))) {
            why = path + " is the mount point of a user-space file system";
            return std::nullopt;
        }
        return place;
    }

    bool userSpaceMountAt(const std::string& point) const {
        for (const MountEntry& entry : mounts_)
            if (entry.mountPoint == point && isUserSpace(entry)) return true;
        return false;
    }

    // Why name in the folder above cannot be taken as a kind ("folder", "file"), after openat failed
    // with error.
    static std::string refusedName(int above, const std::string& name, const std::string& path, int error,
                                   const char* kind) {
        struct stat st {};
        const bool seen = ::fstatat(above, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (seen && S_ISLNK(st.st_mode)) return path + " is a symbolic link";
        if (error == ENOTDIR || (seen && std::strcmp(kind, "folder") == 0 && !S_ISDIR(st.st_mode)))
            return path + " is not a " + kind;
        if (error == ENOENT) return path + " does not exist";
        return path + " cannot be opened: " + errorText(error);
    }

private:
    // A folder that is the root of a mount is taken only when the mount table shows a kernel's
    // file system there (a partition, a bind mount: root's doing).
    bool acceptMountRoot(const Place& place, std::string& why) {
        if (!isMountRoot(place.folder.get())) return true;
        if (!hasMountAt(place.point)) mounts_ = currentMounts();  // mounted since it was read
        if (userSpaceMountAt(place.point)) {
            why = place.path + " is the mount point of a user-space file system";
            return false;
        }
        if (!hasMountAt(place.point)) {
            why = place.path + " is a mount point the mount table does not show";
            return false;
        }
        return true;
    }

    bool hasMountAt(const std::string& point) const {
        for (const MountEntry& entry : mounts_)
            if (entry.mountPoint == point) return true;
        return false;
    }

    // The path the kernel gives the open folder, as the mount table names it.
    static std::optional<std::string> pathOfDescriptor(int fd) {
        char target[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0 || target[0] != '/') return std::nullopt;
        return std::string(target, static_cast<size_t>(length));
    }

    const UserAccount& user_;
    const std::string& home_;
    std::vector<MountEntry> mounts_;
};

// Runs work under the user's identity; why says what was refused.
template <typename Result, typename Work>
Result asUser(const ConsoleUserFiles& files, std::string& why, Result refused, Work work) {
    const ConsoleUserFiles::Identity identity(files);
    if (!identity.held()) {
        const UserAccount& user = files.user();
        why = "the file-system identity of " + (user.name.empty() ? "uid " + std::to_string(user.uid) : user.name) +
              " cannot be taken";
        return refused;
    }
    return work();
}

// The same with a walk and the names below the home that lead to path.
template <typename Result, typename Work>
Result walkAsUser(const ConsoleUserFiles& files, const std::string& path, std::string& why, Result refused, Work work) {
    const std::optional<std::vector<std::string>> names = namesBelow(files.home(), path);
    if (!names) {
        why = path + " is not a plain path";
        return refused;
    }
    return asUser(files, why, std::move(refused), [&] {
        Walk walk(files.user(), files.home());
        return work(walk, *names);
    });
}

// Why what lstat saw at path is not taken for a regular file, or "" when it is one.
std::string notRegular(const std::string& path, const struct stat& seen) {
    if (S_ISLNK(seen.st_mode)) return path + " is a symbolic link";
    if (S_ISDIR(seen.st_mode)) return path + " is a folder";
    if (!S_ISREG(seen.st_mode)) return path + " is not a regular file";
    return "";
}

// A regular file named name in folder, judged before it is opened (no named pipe or device is
// ever opened) and again through its descriptor.
ConsoleUserFiles::OpenedFile openRegular(int folder, const std::string& folderPath, const std::string& name,
                                         const ConsoleUserFiles::Opening& opening, std::string& why) {
    ConsoleUserFiles::OpenedFile opened;
    const std::string path = joinedPath(folderPath, name);
    const int flags = (opening.access & (O_ACCMODE | O_APPEND)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // A file that appears or goes between the look and the open is looked at again.
    for (int attempt = 0; attempt < 4; ++attempt) {
        struct stat seen {};
        if (::fstatat(folder, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !opening.create) {
                opened.missing = errno == ENOENT;
                why = errno == ENOENT ? path + " does not exist" : path + " cannot be examined: " + errorText(errno);
                return opened;
            }
            opened.descriptor = FileDescriptor(::openat(folder, name.c_str(), flags | O_CREAT | O_EXCL, opening.mode));
            if (!opened.descriptor.valid() && errno == EEXIST) continue;
            opened.created = opened.descriptor.valid();
        } else {
            why = notRegular(path, seen);
            if (!why.empty()) return opened;
            if (opening.create && opening.exclusive) {
                why = path + " exists already";
                errno = EEXIST;
                return opened;
            }
            opened.descriptor = FileDescriptor(::openat(folder, name.c_str(), flags));
            if (!opened.descriptor.valid() && errno == ENOENT) continue;
        }
        break;
    }
    if (!opened.descriptor.valid()) {
        why = Walk::refusedName(folder, name, path, errno, "regular file");
        return opened;
    }
    struct stat st {};
    if (::fstat(opened.descriptor.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        why = path + " is not a regular file";
        opened = {};
        return opened;
    }
    if (opening.truncate && !opened.created && ::ftruncate(opened.descriptor.get(), 0) != 0) {
        why = path + " cannot be emptied: " + errorText(errno);
        opened = {};
    }
    return opened;
}

std::string temporaryName(const std::string& name) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(generator()));
    return "." + name.substr(0, 100) + suffix;
}

// The home without its trailing slashes, when path lies at or below it by its text. A home of
// "/" would take in root's own files too: it holds nothing.
std::optional<std::string> homeHolding(const std::string& named, const std::string& path) {
    std::string home = withoutTrailingSlashes(named);
    if (home.size() < 2 || home.front() != '/') return std::nullopt;
    if (path.compare(0, home.size(), home) != 0 || (path.size() > home.size() && path[home.size()] != '/'))
        return std::nullopt;
    return home;
}

// The user a home HOME names is guarded as: the owner of its folder, or, where that is root, of a
// link that names it (who may point it elsewhere); nobody when both are root's. An owner the
// password database does not know keeps to the folder's group, or to no group of anyone's.
std::optional<UserAccount> ownerOfHome(const std::string& home) {
    struct stat named {};
    if (::lstat(home.c_str(), &named) != 0) return std::nullopt;
    struct stat owner = named;
    if (S_ISLNK(named.st_mode)) {
        struct stat folder {};
        if (::stat(home.c_str(), &folder) == 0 && folder.st_uid != 0) owner = folder;
    }
    if (owner.st_uid == 0) return std::nullopt;
    if (std::optional<UserAccount> account = userAccount(owner.st_uid)) return account;
    constexpr gid_t kNoGroup = 65534;
    return UserAccount{owner.st_uid, owner.st_gid != 0 ? owner.st_gid : kNoGroup, "", home};
}

}  // namespace

void testing::setConsoleUserFolderMadeHook(std::function<void(const std::string& path)> hook) {
    MutexLock lock(hookMutex);
    folderMadeHook = std::move(hook);
}

std::optional<ConsoleUserFiles> ConsoleUserFiles::guarding(const std::string& path) {
    if (::geteuid() != 0 || path.empty() || path.front() != '/') return std::nullopt;
    if (std::optional<UserAccount> user = consoleUser(); user && user->uid != 0) {
        if (std::optional<std::string> home = homeHolding(user->home, path))
            return ConsoleUserFiles(std::move(*user), std::move(*home));
    }
    // A HOME kept from another user (sudo -E, su -m), whoever holds the seat.
    if (const std::optional<std::string> named = processHomeFolder()) {
        if (std::optional<std::string> home = homeHolding(*named, path)) {
            if (std::optional<UserAccount> owner = ownerOfHome(*home))
                return ConsoleUserFiles(std::move(*owner), std::move(*home));
        }
    }
    return std::nullopt;
}

// setfsuid and setfsgid change only the calling thread, and so does the raw setgroups system
// call; glibc's setgroups() (like seteuid) changes every thread of the process, which would take
// root's own folders from its other threads meanwhile.
ConsoleUserFiles::Identity::Identity(const ConsoleUserFiles& files) {
    const UserAccount& user = files.user();
    const std::vector<gid_t> groups = groupsOf(user);
    const int count = ::getgroups(0, nullptr);
    if (count < 0) return;
    savedGroups_.resize(static_cast<size_t>(count));
    if (count > 0 && ::getgroups(count, savedGroups_.data()) != count) return;
    if (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0) return;
    groupsChanged_ = true;
    // Both answer the id they had, never an error: a second call tells whether the first took.
    savedGid_ = static_cast<gid_t>(::setfsgid(user.gid));
    if (static_cast<gid_t>(::setfsgid(user.gid)) != user.gid) return;
    savedUid_ = static_cast<uid_t>(::setfsuid(user.uid));
    if (static_cast<uid_t>(::setfsuid(user.uid)) != user.uid) return;
    held_ = true;
}

ConsoleUserFiles::Identity::~Identity() {
    const int saved = errno;
    bool restored = true;
    if (savedUid_) {
        ::setfsuid(*savedUid_);
        restored = static_cast<uid_t>(::setfsuid(*savedUid_)) == *savedUid_;
    }
    if (savedGid_) {
        ::setfsgid(*savedGid_);
        restored = static_cast<gid_t>(::setfsgid(*savedGid_)) == *savedGid_ && restored;
    }
    if (groupsChanged_) restored = ::syscall(SYS_setgroups, savedGroups_.size(), savedGroups_.data()) == 0 && restored;
    // A thread of root's that went on as another user would do its later work with the wrong
    // identity; putting back what it had cannot fail for a process that could switch.
    if (!restored) std::abort();
    errno = saved;
}

std::string ConsoleUserFiles::HeldFolder::pathThrough(const std::string& name) const {
    return "/proc/self/fd/" + std::to_string(descriptor.get()) + "/" + name;
}

bool ConsoleUserFiles::makeFolder(const std::string& path, mode_t mode, bool exactMode, std::string& why) const {
    return walkAsUser(*this, path, why, false, [&](Walk& walk, const std::vector<std::string>& names) {
        std::optional<Place> place = walk.folderHolding(names, !names.empty(), why);
        if (!place) return false;
        if (names.empty()) return true;  // the home itself
        return walk.enter(*place, names.back(), true, mode, exactMode, why).has_value();
    });
}

bool ConsoleUserFiles::makeFolders(const std::string& path, mode_t mode, bool exactMode, std::string& why) const {
    return walkAsUser(*this, path, why, false, [&](Walk& walk, const std::vector<std::string>& names) {
        std::optional<Place> place = walk.openHome(why);
        for (size_t i = 0; place && i < names.size(); ++i)
            place = walk.enter(*place, names[i], true, mode, exactMode, why);
        return place.has_value();
    });
}

std::optional<struct stat> ConsoleUserFiles::status(const std::string& path, std::string& why) const {
    using Status = std::optional<struct stat>;
    return walkAsUser(*this, path, why, Status(), [&](Walk& walk, const std::vector<std::string>& names) {
        struct stat st {};
        if (names.empty()) {
            const std::optional<Place> home = walk.openHome(why);
            if (!home || ::fstat(home->folder.get(), &st) != 0) return Status();
            return Status(st);
        }
        const std::optional<Place> place = walk.folderOfFile(path, names, why);
        if (!place) return Status();
        if (::fstatat(place->folder.get(), names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            why = errno == ENOENT ? path + " does not exist" : path + " cannot be examined: " + errorText(errno);
            return Status();
        }
        return Status(st);
    });
}

std::optional<std::string> ConsoleUserFiles::readFile(const std::string& path, std::string& why) const {
    using Content = std::optional<std::string>;
    return walkAsUser(*this, path, why, Content(), [&](Walk& walk, const std::vector<std::string>& names) {
        const std::optional<Place> place = walk.folderOfFile(path, names, why);
        if (!place) return Content();
        const OpenedFile file = openRegular(place->folder.get(), place->path, names.back(), Opening{}, why);
        if (!file.descriptor.valid()) return Content();
        struct stat st {};
        if (::fstat(file.descriptor.get(), &st) != 0 || st.st_uid != user_.uid) {
            why = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
            return Content();
        }
        const std::string tooLarge = path + " holds more than " + std::to_string(kReadLimit) + " bytes";
        if (st.st_size > static_cast<off_t>(kReadLimit)) {
            why = tooLarge;
            return Content();
        }
        std::string bytes;
        char buffer[kReadLimit + 1];
        for (;;) {
            const ssize_t got = ::read(file.descriptor.get(), buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) {
                why = path + " cannot be read: " + errorText(errno);
                return Content();
            }
            if (got == 0) break;
            bytes.append(buffer, static_cast<size_t>(got));
            if (bytes.size() > kReadLimit) {
                why = tooLarge;
                return Content();
            }
        }
        return Content(std::move(bytes));
    });
}

bool ConsoleUserFiles::writeFile(const std::string& path, const std::string& content, std::string& why) const {
    return walkAsUser(*this, path, why, false, [&](Walk& walk, const std::vector<std::string>& names) {
        const std::optional<Place> place = walk.folderOfFile(path, names, why);
        if (!place) return false;
        const std::string& name = names.back();
        struct stat target {};
        const bool replacing = ::fstatat(place->folder.get(), name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
        if (!replacing && errno != ENOENT) {
            why = path + " cannot be examined: " + errorText(errno);
            return false;
        }
        if (replacing && !(why = notRegular(path, target)).empty()) return false;
        if (replacing && target.st_uid != user_.uid) {
            why = path + " belongs to another user (uid " + std::to_string(target.st_uid) + ")";
            return false;
        }
        std::string temporary;
        FileDescriptor file;
        for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
            temporary = temporaryName(name);
            // 0666 lets the umask decide the mode of a new file, as for any other.
            file = FileDescriptor(::openat(place->folder.get(), temporary.c_str(),
                                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
            if (!file.valid() && errno != EEXIST) break;
        }
        if (!file.valid()) {
            why = "no file can be made in " + place->path + ": " + errorText(errno);
            return false;
        }
        bool written = (!replacing || ::fchmod(file.get(), target.st_mode & 07777) == 0) &&
                       writeAll(file.get(), content) && ::fsync(file.get()) == 0;
        written = file.close() && written;
        if (written && ::renameat(place->folder.get(), temporary.c_str(), place->folder.get(), name.c_str()) == 0) {
            ::fsync(place->folder.get());
            return true;
        }
        why = path + " cannot be written: " + errorText(errno);
        ::unlinkat(place->folder.get(), temporary.c_str(), 0);
        return false;
    });
}

ConsoleUserFiles::OpenedFile ConsoleUserFiles::openFile(const std::string& path, const Opening& opening,
                                                        std::string& why) const {
    return walkAsUser(*this, path, why, OpenedFile(), [&](Walk& walk, const std::vector<std::string>& names) {
        const std::optional<Place> place = walk.folderOfFile(path, names, why);
        if (!place) return OpenedFile();
        return openRegular(place->folder.get(), place->path, names.back(), opening, why);
    });
}

bool ConsoleUserFiles::removeFile(const std::string& path, std::string& why) const {
    return walkAsUser(*this, path, why, false, [&](Walk& walk, const std::vector<std::string>& names) {
        const std::optional<Place> place = walk.folderOfFile(path, names, why);
        if (!place) return false;
        const std::string& name = names.back();
        struct stat st {};
        if (::fstatat(place->folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return true;
            why = path + " cannot be examined: " + errorText(errno);
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            why = path + " is a folder";
            return false;
        }
        if (::unlinkat(place->folder.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            why = path + " cannot be removed: " + errorText(errno);
            return false;
        }
        return true;
    });
}

ConsoleUserFiles::HeldFolder ConsoleUserFiles::holdFolder(const std::string& path, std::string& why) const {
    return walkAsUser(*this, path, why, HeldFolder(), [&](Walk& walk, const std::vector<std::string>& names) {
        std::optional<Place> place = walk.folderHolding(names, false, why);
        if (!place) return HeldFolder();
        return HeldFolder{std::move(place->folder), path};
    });
}

ConsoleUserFiles::OpenedFile ConsoleUserFiles::openOwnFileIn(const HeldFolder& folder, const std::string& name,
                                                             const Opening& opening, std::string& why) const {
    return asUser(*this, why, OpenedFile(), [&] {
        OpenedFile opened = openRegular(folder.descriptor.get(), folder.path, name, opening, why);
        struct stat st {};
        if (opened.descriptor.valid() && (::fstat(opened.descriptor.get(), &st) != 0 || st.st_uid != user_.uid)) {
            why = joinedPath(folder.path, name) + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
            return OpenedFile();
        }
        return opened;
    });
}

bool ConsoleUserFiles::removeOwnFileIn(const HeldFolder& folder, const std::string& name, std::string& why) const {
    return asUser(*this, why, false, [&] {
        const std::string path = joinedPath(folder.path, name);
        struct stat st {};
        if (::fstatat(folder.descriptor.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return true;
            why = path + " cannot be examined: " + errorText(errno);
            return false;
        }
        if (!(why = notRegular(path, st)).empty()) return false;
        if (st.st_uid != user_.uid) {
            why = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
            return false;
        }
        if (::unlinkat(folder.descriptor.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
            why = path + " cannot be removed: " + errorText(errno);
            return false;
        }
        return true;
    });
}

}  // namespace platform
