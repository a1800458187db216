// Folder removal by openat and unlinkat, stopping at every mount root.
#include "foundation/utils/FolderRemoval.h"

#include "platform/FileDescriptor.h"
#include "platform/FileSystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace ZEZUUtils::folders {
namespace {

// The names in the open folder, read through a descriptor of its own.
bool namesIn(int folder, std::vector<std::string>& names) {
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    DIR* listing = ::fdopendir(copy);
    if (listing == nullptr) {
        ::close(copy);
        return false;
    }
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    return true;
}

platform::FileDescriptor openFolderAt(int parent, const std::string& name) {
    return platform::FileDescriptor(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Everything in the open folder but keep; true when nothing else stays.
bool removeContents(int folder, const char* keep) {
    std::vector<std::string> names;
    if (!namesIn(folder, names)) return false;
    bool whole = true;
    for (const std::string& name : names) {
        if (keep != nullptr && name == keep) continue;
        struct stat st {};
        // Another user's mount answers EACCES here: it stays, and so does what holds it.
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            whole = false;
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            // A file with a mount on it answers EBUSY.
            whole = ::unlinkat(folder, name.c_str(), 0) == 0 && whole;
            continue;
        }
        const platform::FileDescriptor inner = openFolderAt(folder, name);
        if (!inner.valid() || platform::isMountRoot(inner.get()) || !removeContents(inner.get(), nullptr) ||
            ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0)
            whole = false;
    }
    return whole;
}

}  // namespace

bool removeFolderAt(int parent, const std::string& name, const char* keepUntilLast) {
    const platform::FileDescriptor folder = openFolderAt(parent, name);
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        platform::isMountRoot(folder.get()) || !removeContents(folder.get(), keepUntilLast))
        return false;
    if (keepUntilLast != nullptr && ::unlinkat(folder.get(), keepUntilLast, 0) != 0 && errno != ENOENT) return false;
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace ZEZUUtils::folders
