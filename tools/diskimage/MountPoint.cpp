// Mount points: their folder resolved and checked, and the private mount roots beside them.
#include "tools/diskimage/MountPoint.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace diskimage {
namespace {

// mkdtemp fills its pattern with six letters and digits.
constexpr size_t kUniqueLength = 6;

std::string folderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

std::string joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

bool isUniquePart(const std::string& text) {
    if (text.size() != kUniqueLength) return false;
    for (const char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// "-<uid>-" of this user, which every private mount root's name carries before its unique part.
std::string uidPart() { return "-" + std::to_string(geteuid()) + "-"; }

// The base of a name: the name without a "-<uid>-XXXXXX" suffix of this user, else itself.
std::string baseOf(const std::string& name) {
    const std::string middle = uidPart();
    const size_t suffix = middle.size() + kUniqueLength;
    if (name.size() > suffix && name.compare(name.size() - suffix, middle.size(), middle) == 0 &&
        isUniquePart(name.substr(name.size() - kUniqueLength)))
        return name.substr(0, name.size() - suffix);
    return name;
}

}  // namespace

std::optional<std::string> realPath(const std::string& path) {
    char* resolved = realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    std::string result(resolved);
    free(resolved);
    return result;
}

std::optional<std::string> resolveMountPoint(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();  // "link/" would follow the link
    const std::string name = nameOf(path);
    // Rare, and not a name of the point itself: resolved whole.
    if (name.empty() || name == "." || name == "..") return realPath(path);
    auto folder = realPath(folderOf(path));
    if (!folder) return std::nullopt;
    return joined(*folder, name);
}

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
        if ((st.st_mode & S_ISVTX) != 0) continue;
        if ((st.st_mode & S_IWOTH) != 0) return "the folder " + path + " above the mount point is writable by others";
        // Its group's other members may rename what is in it as well.
        if ((st.st_mode & S_IWGRP) != 0)
            return "the folder " + path + " above the mount point is writable by its group";
    }
    return std::nullopt;
}

std::optional<std::string> unsafeMountPoint(const std::string& resolvedPoint) {
    struct stat st {};
    if (lstat(resolvedPoint.c_str(), &st) != 0)
        return "cannot inspect mount point " + resolvedPoint + ": " + std::strerror(errno);
    if (S_ISLNK(st.st_mode)) return "mount point " + resolvedPoint + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "mount point " + resolvedPoint + " is not a folder";
    if (st.st_uid != geteuid()) return "mount point " + resolvedPoint + " belongs to another user";
    return std::nullopt;
}

std::vector<std::string> privateMountRootsBeside(const std::string& resolvedPoint) {
    std::vector<std::string> roots;
    const std::string folder = folderOf(resolvedPoint);
    const std::string prefix = baseOf(nameOf(resolvedPoint)) + uidPart();
    DIR* listing = opendir(folder.c_str());
    if (!listing) return roots;
    while (const dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix.size() + kUniqueLength || name.compare(0, prefix.size(), prefix) != 0 ||
            !isUniquePart(name.substr(prefix.size())))
            continue;
        const std::string path = joined(folder, name);
        if (path != resolvedPoint) roots.push_back(path);
    }
    closedir(listing);
    return roots;
}

void removeIfEmptyFolderOfThisUser(const std::string& folder) {
    struct stat st {};
    // rmdir removes nothing but an empty folder and never follows a link; the owner is ours to check.
    if (lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid()) rmdir(folder.c_str());
}

}  // namespace diskimage
