// Well-known folders: local ones under the local root, user ones under a home folder.
#include "foundation/utils/FolderLookup.h"

#include "foundation/utils/FolderRemoval.h"
#include "foundation/utils/RunFolderMark.h"
#include "platform/ConsoleUserFiles.h"
#include "platform/DiskImageTool.h"
#include "platform/FileDescriptor.h"
#include "platform/FileSystem.h"
#include "platform/MountRootNames.h"
#include "platform/MountTable.h"
#include "platform/UserFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

namespace ZEZUUtils::folders {
namespace {

std::vector<std::string> components(const std::string& relative) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos) slash = relative.size();
        if (slash > start) parts.push_back(relative.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

bool isFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool withinLimit(const std::string& path) { return !path.empty() && path.size() <= kMaxFolderPath; }

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

// Whether a user other than root could rename or replace what lies in this folder.
bool othersMayReplaceEntries(const struct stat& st) {
    return st.st_uid != 0 || ((st.st_mode & kWritableByOthers) != 0 && (st.st_mode & S_ISVTX) == 0);
}

// A user-space mount another user made (its user_id is the real uid of whoever mounted it):
// what lies in it is that user's, whatever owner and mode its server claims.
bool isAnotherUsers(const platform::MountEntry& entry) { return entry.userId && *entry.userId != 0; }

std::string userText(uid_t uid) {
    const auto account = platform::userAccount(uid);
    const std::string number = "uid " + std::to_string(uid);
    return account && !account->name.empty() ? account->name + " (" + number + ")" : number;
}

// The mount table as a root run reads it: root's open and stat of another user's user-space
// mount fail (EACCES) unless that user let others in, and then show what its server chooses, so
// only the table tells whose a mount is. Points are named as the table names them.
class Mounts {
public:
    Mounts() : mounts_(platform::currentMounts()) {}
    void reread() { mounts_ = platform::currentMounts(); }

    bool hasMountAt(const std::string& point) const {
        return std::any_of(mounts_.begin(), mounts_.end(),
                           [&](const platform::MountEntry& entry) { return entry.mountPoint == point; });
    }

    // Why nothing of root's may lie at or below point (shown as path), or "": another user's
    // mount is on it.
    std::string anotherUsersMountAt(const std::string& point, const std::string& path) const {
        for (const platform::MountEntry& entry : mounts_)
            if (entry.mountPoint == point && isAnotherUsers(entry))
                return path + " is the mount point of another user, " + userText(*entry.userId);
        return "";
    }

private:
    std::vector<platform::MountEntry> mounts_;
};

// The path as the mount table names it: links resolved where they can be.
std::string tablePath(const std::string& path) {
    if (char* resolved = realpath(path.c_str(), nullptr)) {
        std::string out = resolved;
        std::free(resolved);
        return out;
    }
    return platform::mountPointPath(path);
}

// One component of a root-only folder, its parent checked already: made when missing, then
// judged through a descriptor that followed no link. A parent may be shared when it is sticky
// (nobody can replace what others put in it); the last one, where files are made, is root's
// alone. The mode of a folder this run did not make is never changed. point is the path as the
// mount table names it. held tells a last folder that is only another user's, or a mount, from
// every other refusal: the run may go beside it.
bool rootOnlyComponent(const std::string& path, const std::string& point, bool last, Mounts& mounts, std::string& why,
                       bool& held) {
    // Judged before anything looks into it, which another user's mount would refuse.
    if (mounts.hasMountAt(point)) {
        why = mounts.anotherUsersMountAt(point, path);
        if (last) {
            if (why.empty()) why = path + " is a mount point";
            held = true;
            return false;
        }
        if (!why.empty()) return false;
    }
    const bool made = mkdir(path.c_str(), last ? 0700 : 0755) == 0;
    if (!made && errno != EEXIST) {
        why = path + " cannot be made: " + std::strerror(errno);
        return false;
    }
    const platform::FileDescriptor folder =
        platform::FileDescriptor::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    struct stat st {};
    if (!folder.valid()) {
        const int error = errno;
        const bool seen = lstat(path.c_str(), &st) == 0;
        // Another user's link or file holds the name as much as a folder of theirs would.
        held = seen && st.st_uid != 0 && (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode));
        if (seen && S_ISLNK(st.st_mode)) {
            why = path + " is a symbolic link" + (held ? " of another user" : "");
        } else if (error == ENOTDIR) {
            why = path + (held ? " is a file of another user, not a folder" : " is not a folder");
        } else {
            why = path + " cannot be opened: " + std::strerror(error);
        }
        return false;
    }
    if (platform::isMountRoot(folder.get())) {
        if (last) {
            why = path + " is a mount point";
            held = true;
            return false;
        }
        // Mounted since the table was read, or named there otherwise.
        if (!mounts.hasMountAt(point)) mounts.reread();
        why = mounts.anotherUsersMountAt(point, path);
        if (why.empty() && !mounts.hasMountAt(point)) why = path + " is a mount point the mount table does not show";
        if (!why.empty()) return false;
    }
    if (made && last) fchmod(folder.get(), 0700);  // whatever the umask
    if (fstat(folder.get(), &st) != 0) {
        why = path + " cannot be examined: " + std::strerror(errno);
        return false;
    }
    if (st.st_uid != 0) {
        why = path + " belongs to another user";
        held = true;
        return false;
    }
    if (last ? (st.st_mode & kWritableByOthers) != 0 : othersMayReplaceEntries(st)) {
        why = path + " may be written by other users";
        return false;
    }
    return true;
}

// rootOnlyLocalFolder, telling whether only its last component was refused, as held.
bool rootOnlyPath(const char* absolutePath, std::string& out, std::string& why, bool& lastIsHeld) {
    lastIsHeld = false;
    const std::string root = platform::localRoot();
    const std::string path = platform::localPath(absolutePath);
    if (!withinLimit(path)) {
        why = "the folder's path is too long";
        return false;
    }
    Mounts mounts;
    // The components below the local root are no links (each is refused otherwise), so the
    // table names them after the root's own resolved path.
    const std::string resolvedRoot = tablePath(root);
    for (std::string above = resolvedRoot;; above = folderPart(above)) {
        why = mounts.anotherUsersMountAt(above, above);
        if (!why.empty()) return false;
        if (above.empty() || above == "/") break;
    }
    struct stat st {};
    if (stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = root + " is not a folder";
        return false;
    }
    if (othersMayReplaceEntries(st)) {
        why = root + " may be written by other users";
        return false;
    }
    const std::vector<std::string> parts = components(absolutePath);
    std::string current = root == "/" ? std::string() : root;
    std::string point = resolvedRoot == "/" ? std::string() : resolvedRoot;
    for (size_t i = 0; i < parts.size(); ++i) {
        current += "/" + parts[i];
        point += "/" + parts[i];
        const bool last = i + 1 == parts.size();
        bool held = false;
        if (!rootOnlyComponent(current, point, last, mounts, why, held)) {
            lastIsHeld = last && held;
            return false;
        }
    }
    out = path;
    return true;
}

// Root's folders "<prefix>XXXXXX" in folder (its safety checked): one that carries the mark of
// the run that made it goes with what is in it, one without the mark only when empty (a run of
// an earlier build made none). A mount there, a link of that name, another user's folder, a copy
// or a renamed folder with things in it stay.
std::vector<std::string> removeRootsLeftovers(const std::string& folder, const std::string& prefix) {
    std::vector<std::string> removed;
    const platform::FileDescriptor parent = platform::FileDescriptor::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (!parent.valid()) return removed;
    const Mounts mounts;
    std::string resolved = tablePath(folder);
    if (resolved == "/") resolved.clear();
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        if (!platform::isTemporaryName(name, prefix) || mounts.hasMountAt(resolved + "/" + name)) continue;
        struct stat st {};
        if (fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        const bool gone = carriesRunFolderMark(parent.get(), name)
                              ? removeFolderAt(parent.get(), name, kRunFolderMark)
                              : unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0;
        if (gone) removed.push_back(folder + "/" + name);
    }
    return removed;
}

}  // namespace

std::string folderPart(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.find_last_of('/');
    if (slash == std::string::npos) return std::string();
    if (slash == 0) return "/";
    std::string folder = trimmed.substr(0, slash);
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

bool localFolder(const char* absolutePath, std::string& out) {
    const std::string root = platform::localRoot();
    const std::string path = platform::localPath(absolutePath);
    if (!withinLimit(path)) return false;
    if (!isFolder(path)) {
        std::string current = root == "/" ? std::string() : root;
        if (!isFolder(root)) return false;
        for (const auto& part : components(absolutePath)) {
            current += "/" + part;
            if (mkdir(current.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
        if (!isFolder(path)) return false;
    }
    out = path;
    return true;
}

bool rootOnlyLocalFolder(const char* absolutePath, std::string& out, std::string& why) {
    bool lastIsHeld = false;
    return rootOnlyPath(absolutePath, out, why, lastIsHeld);
}

bool rootRunFolder(const char* absolutePath, RootRunFolder& out, std::string& why) {
    std::string path;
    bool lastIsHeld = false;
    const bool usual = rootOnlyPath(absolutePath, path, why, lastIsHeld);
    if (!usual && !lastIsHeld) return false;
    // Nothing above the folder can be replaced by another user here (root's, or sticky), so a
    // folder of root's beside it stays root's while it is judged and removed.
    const std::string full = platform::withoutTrailingSlashes(platform::localPath(absolutePath));
    const std::string name = platform::lastNameOf(full);
    RootRunFolder result;
    result.removedLeftovers = removeRootsLeftovers(folderPart(full), name + "-");
    if (usual) {
        result.path = path;
        out = std::move(result);
        return true;
    }
    std::string pattern = full + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        why += ", and no folder of the run's own can be made beside it: " + std::string(std::strerror(errno));
        return false;
    }
    // Marked at once: a later run removes it, when this one is killed, by the mark alone.
    const platform::FileDescriptor made =
        platform::FileDescriptor::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (!made.valid() || !markRunFolder(made.get(), platform::lastNameOf(pattern))) {
        why += ", and the folder of the run's own beside it cannot be marked as such: " +
               std::string(std::strerror(errno));
        removeRootRunFolder(pattern);
        return false;
    }
    result.passedOver = why;
    result.path = pattern;
    result.isPrivate = true;
    why.clear();
    out = std::move(result);
    return true;
}

bool removeRootRunFolder(const std::string& path) {
    const platform::FileDescriptor parent =
        platform::FileDescriptor::open(folderPart(path).c_str(), O_RDONLY | O_DIRECTORY);
    // The mark goes last: a removal cut short leaves a marked folder for the next run to finish.
    return parent.valid() &&
           removeFolderAt(parent.get(), platform::lastNameOf(platform::withoutTrailingSlashes(path)), kRunFolderMark);
}

bool consoleUserFolder(const char* relative, std::string& out, std::string* why) {
    auto user = platform::consoleUser();
    if (!user || user->home.empty()) return false;
    std::string current = platform::withoutTrailingSlashes(user->home);
    // ~/Library keeps its private mode; folders inside it are readable.
    const auto modeOf = [](const std::string& part) -> mode_t {
        return (part == "Library" || part == "Documents") ? 0700 : 0755;
    };
    // A root process working in another user's home works there only as that user could.
    if (const auto files = platform::ConsoleUserFiles::guarding(current)) {
        std::string refused;
        for (const auto& part : components(relative)) {
            current += "/" + part;
            if (!files->makeFolder(current, modeOf(part), false, refused)) {
                if (why) *why = refused;
                return false;
            }
        }
        if (!withinLimit(current)) return false;
        out = current;
        return true;
    }
    if (!isFolder(user->home)) return false;
    const bool guarded = geteuid() == 0 && user->uid != 0;
    for (const auto& part : components(relative)) {
        current += "/" + part;
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0) {
            if (errno != ENOENT) return false;
            if (!platform::makeFolderForConsoleUser(current, modeOf(part))) return false;
        } else if (S_ISLNK(st.st_mode)) {
            if (guarded || !isFolder(current)) return false;
        } else if (!S_ISDIR(st.st_mode)) {
            return false;
        }
    }
    if (!withinLimit(current)) return false;
    out = current;
    return true;
}

bool processUserFolder(const char* relative, unsigned mode, std::string& out) {
    auto home = platform::processHomeFolder();
    if (!home) return false;
    std::string current = platform::withoutTrailingSlashes(*home);
    // A root run whose HOME is the console user's (sudo -E) works there only as that user could.
    if (const auto files = platform::ConsoleUserFiles::guarding(current)) {
        std::string why;
        for (const auto& part : components(relative)) {
            current += "/" + part;
            if (!files->makeFolder(current, static_cast<mode_t>(mode), false, why)) return false;
        }
        if (!withinLimit(current)) return false;
        out = current;
        return true;
    }
    if (!isFolder(*home)) return false;
    for (const auto& part : components(relative)) {
        current += "/" + part;
        if (mkdir(current.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
    }
    if (!isFolder(current) || !withinLimit(current)) return false;
    out = current;
    return true;
}

}  // namespace ZEZUUtils::folders
