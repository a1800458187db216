// A run folder's mark: a file of this process's user naming the folder's device, inode and name.
#include "foundation/utils/RunFolderMark.h"

#include "platform/FileDescriptor.h"
#include "platform/FileSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ZEZUUtils::folders {
namespace {

std::string markText(const struct stat& folder, const std::string& name) {
    return "folder " + name + "\ndevice " + std::to_string(folder.st_dev) + "\ninode " + std::to_string(folder.st_ino) +
           "\n";
}

platform::FileDescriptor openAt(int folder, const std::string& name, int flags, mode_t mode = 0) {
    return platform::FileDescriptor(::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

}  // namespace

bool markRunFolder(int folder, const std::string& name) {
    struct stat st {};
    if (::fstat(folder, &st) != 0) return false;
    platform::FileDescriptor mark = openAt(folder, kRunFolderMark, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!mark.valid()) return false;
    return platform::writeAll(mark.get(), markText(st, name)) && mark.close();
}

bool carriesRunFolderMark(int parent, const std::string& name) {
    const platform::FileDescriptor folder = openAt(parent, name, O_RDONLY | O_DIRECTORY);
    struct stat st {};
    if (!folder.valid() || ::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid() ||
        platform::isMountRoot(folder.get()))
        return false;
    // O_NONBLOCK: a pipe in its place must not hold the run.
    const platform::FileDescriptor mark = openAt(folder.get(), kRunFolderMark, O_RDONLY | O_NONBLOCK);
    struct stat own {};
    if (!mark.valid() || ::fstat(mark.get(), &own) != 0 || !S_ISREG(own.st_mode) || own.st_uid != ::geteuid() ||
        own.st_nlink != 1)
        return false;
    const std::string expected = markText(st, name);
    // One byte more than the mark: a longer file is no mark either.
    std::string text(expected.size() + 1, '\0');
    const ssize_t got = ::read(mark.get(), text.data(), text.size());
    return got == static_cast<ssize_t>(expected.size()) && text.compare(0, expected.size(), expected) == 0;
}

}  // namespace ZEZUUtils::folders
