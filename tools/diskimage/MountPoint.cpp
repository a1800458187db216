// Mount points: their folder resolved and checked, and the private mount roots beside them.
#include "tools/diskimage/MountPoint.h"

#include "platform/FileSystem.h"
#include "platform/MountRootNames.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace diskimage {

using platform::folderOf;
using platform::joinedPath;
using platform::lastNameOf;

// realpath with a null buffer allocates the result, which is copied and freed here. The result is
// nullopt when any component is missing or cannot be resolved.
std::optional<std::string> realPath(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string result(resolved);
    free(resolved);
    return result;
}

// Only the folder is resolved, and the last name is kept as given. That way a link standing at the
// point itself is not followed and can still be refused by unsafeMountPoint. The point need not
// exist, but its folder must. Example: with /mnt a link to /data, "/mnt/x/" gives "/data/x".
std::optional<std::string> resolveMountPoint(std::string path) {
    path = platform::withoutTrailingSlashes(std::move(path));  // "link/" would follow the link
    const std::string name = lastNameOf(path);
    // Rare, and not a name of the point itself: resolved whole.
    if (name.empty() || name == "." || name == "..") return realPath(path);
    auto folder = realPath(folderOf(path));
    if (!folder) return std::nullopt;
    return joinedPath(*folder, name);
}

// Checks each ancestor of the point's folder, from the root down. Trace for folder "/a/b": "/" is
// checked, then the loop adds "/a" (end 2) and "/a/b" (end 4). Each ancestor must be owned by root
// or this user. A sticky folder passes whatever its write bits. Any other folder must not be
// writable by its group or by others. The first failure is returned.
std::optional<std::string> unsafeFoldersAbove(const std::string& resolvedPoint) {
    const std::string folder = folderOf(resolvedPoint);
    std::vector<std::string> above = {"/"};
    for (size_t at = 1; at < folder.size();) {
        size_t end = folder.find('/', at);
        if (end == std::string::npos) end = folder.size();
        above.push_back(folder.substr(0, end));
        at = end + 1;
    }
    for (const std::string& path : above) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            return "cannot inspect the folder " + path + " above the mount point: " + std::strerror(errno);
        if (st.st_uid != 0 && st.st_uid != geteuid())
            return "the folder " + path + " above the mount point belongs to another user";
        // With the sticky bit set, only an entry's owner may rename or remove that entry, so write
        // access by others cannot swap the path.
        if ((st.st_mode & S_ISVTX) != 0) continue;
        if ((st.st_mode & S_IWOTH) != 0) return "the folder " + path + " above the mount point is writable by others";
        // Its group's other members may rename what is in it as well.
        if ((st.st_mode & S_IWGRP) != 0)
            return "the folder " + path + " above the mount point is writable by its group";
    }
    return std::nullopt;
}

// lstat reports a link at the point instead of following it. The point must be a folder owned by
// the effective user exactly, so a root-owned folder is refused for any other user.
std::optional<std::string> unsafeMountPoint(const std::string& resolvedPoint) {
    struct stat st {};
    if (lstat(resolvedPoint.c_str(), &st) != 0)
        return "cannot inspect mount point " + resolvedPoint + ": " + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return "mount point " + resolvedPoint + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "mount point " + resolvedPoint + " is not a folder";
    if (st.st_uid != geteuid()) return "mount point " + resolvedPoint + " belongs to another user";
    return std::nullopt;
}

// Lists the point's folder for names that match the temporary-name pattern built from the point's
// last name, leaving out the point itself. The list is empty when the folder cannot be opened.
std::vector<std::string> privateMountRootsBeside(const std::string& resolvedPoint) {
    std::vector<std::string> roots;
    const std::string folder = folderOf(resolvedPoint);
    const std::string prefix =
        platform::privateMountRootPrefix(platform::privateMountRootBase(lastNameOf(resolvedPoint)));
    DIR* listing = opendir(folder.c_str());
    if (!listing) return roots;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (!platform::isTemporaryName(name, prefix)) continue;
        const std::string path = joinedPath(folder, name);
        if (path != resolvedPoint) roots.push_back(path);
    }
    closedir(listing);
    return roots;
}

// A failing rmdir, for example on a folder that is not empty, is ignored.
void removeIfEmptyFolderOfThisUser(const std::string& folder) {
    struct stat st {};
    // rmdir removes nothing but an empty folder and never follows a link; the owner is ours to check.
    if (lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) rmdir(folder.c_str());
}

}  // namespace diskimage
