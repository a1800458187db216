// Where the disk-image tool lives (the variable, beside the executable, or installed), and which
// folder this run attaches at.
#include "platform/DiskImageTool.h"

#include "platform/Bundle.h"
#include "platform/FileDescriptor.h"
#include "platform/FileSystem.h"
#include "platform/MountRootNames.h"
#include "platform/MountTable.h"
#include "platform/UserFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

namespace platform {
namespace {

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

// The prefix of this user's own mount roots beside root: "<last name of root>-<uid>-".
std::string privatePrefix(const std::string& root) {
    return privateMountRootPrefix(lastNameOf(withoutTrailingSlashes(root)));
}

// A user-space mount carries its user; anything else only root can have mounted.
bool mountOfThisUser(const MountEntry& entry) { return entry.userId ? *entry.userId == geteuid() : geteuid() == 0; }

std::string userText(uid_t uid) {
    const auto account = userAccount(uid);
    const std::string number = "uid " + std::to_string(uid);
    return account && !account->name.empty() ? account->name + " (" + number + ")" : number;
}

// The missing folders above path, made as the tool made them before a run chose its mount root.
void makeParents(const std::string& path) {
    const std::string folder = folderOf(path);
    if (folder == "/" || folder == "." || mkdir(folder.c_str(), 0755) == 0 || errno != ENOENT) return;
    makeParents(folder);
    mkdir(folder.c_str(), 0755);
}

// Why the mount root may not be used, or nothing. It is made when missing (made says so) and
// judged through a descriptor that followed no link. A mount on it is judged by the mount's user
// alone: whatever serves it is never asked.
std::optional<std::string> refusalOf(const std::string& root, const std::vector<MountEntry>& mounts, bool& made) {
    made = false;
    const std::string point = mountPointPath(root);
    bool mounted = false;
    for (const MountEntry& entry : mounts) {
        if (entry.mountPoint != point) continue;
        // Only root makes a mount that carries no user (a loop device's, say).
        if (!mountOfThisUser(entry))
            return root + " is the mount point of another user, " + userText(entry.userId.value_or(0));
        mounted = true;
    }
    if (mounted) return std::nullopt;
    made = mkdir(root.c_str(), 0700) == 0;
    if (!made && errno == ENOENT) {
        makeParents(root);
        made = mkdir(root.c_str(), 0700) == 0;
    }
    if (!made && errno != EEXIST) return root + " cannot be made: " + std::strerror(errno);
    const FileDescriptor folder = FileDescriptor::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    struct stat st {};
    if (!folder.valid()) {
        const int error = errno;
        made = false;
        if (lstat(root.c_str(), &st) != 0) return root + " cannot be examined: " + std::strerror(errno);
        if (S_ISLNK(st.st_mode)) return root + " is a symbolic link";
        if (!S_ISDIR(st.st_mode)) return root + " is not a folder";
        if (st.st_uid != geteuid()) return root + " belongs to another user, " + userText(st.st_uid);
        return root + " cannot be opened: " + std::strerror(error);
    }
    if (made) fchmod(folder.get(), 0700);  // whatever the umask
    std::optional<std::string> refusal;
    if (fstat(folder.get(), &st) != 0) {
        refusal = root + " cannot be examined: " + std::strerror(errno);
    } else if (st.st_uid != geteuid()) {
        refusal = root + " belongs to another user, " + userText(st.st_uid);
    } else if ((st.st_mode & kWritableByOthers) != 0) {
        refusal = root + " may be written by other users";
    }
    if (refusal) made = false;
    return refusal;
}

}  // namespace

std::string diskImageToolPath() {
    const char* variable = std::getenv(kDiskImageToolVariable);
    if (variable && *variable) return variable;
    if (auto executable = executablePath()) {
        auto slash = executable->find_last_of('/');
        if (slash != std::string::npos) {
            std::string beside = executable->substr(0, slash + 1) + "diskimage";
            struct stat st {};
            if (stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return beside;
        }
    }
    return kInstalledDiskImageTool;
}

std::string mountRoot() {
    const char* variable = std::getenv(kMountRootVariable);
    if (variable && *variable) return variable;
    return kDefaultMountRoot;
}

MountRootChoice chooseMountRoot() {
    MountRootChoice choice;
    const std::string root = withoutTrailingSlashes(mountRoot());
    const std::optional<std::string> refusal = refusalOf(root, currentMounts(), choice.made);
    if (!refusal) {
        choice.path = root;
        return choice;
    }
    choice.passedOver = *refusal;
    std::string pattern = joinedPath(folderOf(root), privatePrefix(root) + "XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
        choice.why = *refusal + ", and no mount root of this run's own can be made beside it: " + std::strerror(errno);
        return choice;
    }
    choice.path = pattern;
    choice.made = true;
    return choice;
}

bool isPrivateMountRoot(const std::string& root, const std::string& path) {
    const std::string resolved = mountPointPath(path);
    return folderOf(resolved) == folderOf(mountPointPath(root)) &&
           isTemporaryName(lastNameOf(resolved), privatePrefix(root));
}

std::string mountPointPath(const std::string& path) {
    const std::string trimmed = withoutTrailingSlashes(path);
    const std::string folder = folderOf(trimmed);
    const std::string name = lastNameOf(trimmed);
    if (trimmed == "/" || name == "." || name == "..") {
        std::error_code error;
        const std::filesystem::path resolved = std::filesystem::weakly_canonical(trimmed, error);
        return error ? std::filesystem::path(trimmed).lexically_normal().string() : resolved.string();
    }
    std::string resolvedFolder;
    if (char* resolved = realpath(folder.c_str(), nullptr)) {
        resolvedFolder = resolved;
        std::free(resolved);
    } else {
        resolvedFolder = withoutTrailingSlashes(std::filesystem::path(folder).lexically_normal().string());
    }
    return joinedPath(resolvedFolder, name);
}

}  // namespace platform
