// File work of a root process in the home of the console user it acts for, done as that user could do it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "platform/UserFolders.h"

namespace platform {

// A root process whose console user is another user works in that user's home only through
// here, and only as the user could:
// - with the user's file-system identity and supplementary groups on the calling thread alone,
//   restored before each operation returns (the whole process never switches: root's other
//   threads keep working in root's own 0700 folders), so the kernel refuses what the user could
//   not do;
// - by an openat walk from the home (which the password entry names, and which is followed as
//   it is) that follows no link below it and enters no user-space (FUSE) mount at the home or
//   below, whatever its server would answer;
// - through folders of the user's own, made for the user when missing;
// - on regular files only, opened without blocking (a named pipe, a device or a socket is
//   refused).
// Anything else is refused as if it were missing, with a reason for the caller's log. Nothing
// here logs: the log targets call in while holding their locks.
class ConsoleUserFiles {
public:
    // Files read for their content there are small: the workflow id.
    static constexpr size_t kReadLimit = 4096;

    struct Opening {
        int access = O_RDONLY;   // O_RDONLY, O_WRONLY or O_RDWR, with O_APPEND when wanted
        bool create = false;     // made when missing, the user's, with mode less the umask
        bool exclusive = false;  // with create: a file already there is refused (EEXIST)
        bool truncate = false;   // emptied once it is known to be a regular file
        mode_t mode = 0666;
    };
    struct OpenedFile {
        FileDescriptor descriptor;  // invalid when refused
        bool created = false;
    };

    // Set when this process is root, its console user is another user whose home is not "/", and
    // path is absolute and lies at or below that home (by its text); nothing otherwise, and the
    // caller works on the path as it always has.
    static std::optional<ConsoleUserFiles> guarding(const std::string& path);

    const UserAccount& user() const { return user_; }
    const std::string& home() const { return home_; }

    // The folder at path, the user's: made when missing (the folder above must be there) with
    // mode less the umask, or exactly mode when exactMode (set through its descriptor). An
    // existing folder is left as it is.
    bool makeFolder(const std::string& path, mode_t mode, bool exactMode, std::string& why) const;

    // The same for every folder from the home down to path.
    bool makeFolders(const std::string& path, mode_t mode, bool exactMode, std::string& why) const;

    // What is at path, as lstat tells it (a link is a link); nothing when it cannot be reached.
    std::optional<struct stat> status(const std::string& path, std::string& why) const;

    // The bytes of the user's own regular file, when it holds at most kReadLimit of them.
    std::optional<std::string> readFile(const std::string& path, std::string& why) const;

    // Gives the file the content at once: a temporary file of the user's beside it, renamed over
    // it. A file it replaces keeps its mode; only the user's own regular file is replaced, and
    // anything else at path (a link, a folder, a named pipe, another user's file) is left as it is.
    bool writeFile(const std::string& path, const std::string& content, std::string& why) const;

    // The regular file at path, opened as opening says.
    OpenedFile openFile(const std::string& path, const Opening& opening, std::string& why) const;

    // Removes the file (a link or a file) at path; nothing there is success, a folder is refused.
    bool removeFile(const std::string& path, std::string& why) const;

private:
    ConsoleUserFiles(UserAccount user, std::string home) : user_(std::move(user)), home_(std::move(home)) {}

    UserAccount user_;
    std::string home_;  // without trailing slashes
};

}  // namespace platform
