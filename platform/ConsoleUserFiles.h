// File work of a root process in another user's home (the console user's, or the one HOME names), done as that
// user could do it.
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

// A root process works in another user's home only through here, and only as the user could.
// Two homes are guarded: the console (seat) user's, when that is not root, as that user; and the
// one the process's HOME names (sudo -E and su -m keep it), as the user who owns that folder, when
// that is not root. There:
// - with the user's file-system identity and supplementary groups on the calling thread alone,
//   restored before each operation returns (the whole process never switches: root's other
//   threads keep working in root's own 0700 folders), so the kernel refuses what the user could
//   not do;
// - by an openat walk from the home (as the password entry or HOME names it, followed as it is)
//   that follows no link below it and enters no user-space (FUSE) mount at the home or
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
        bool missing = false;  // refused only because nothing is there
    };

    // A folder the walk reached, held open: what lies in it is reached through its descriptor
    // alone, whatever is done to the path meanwhile.
    struct HeldFolder {
        FileDescriptor descriptor;  // invalid when refused
        std::string path;           // as the caller named it

        // name in the folder, as a path the kernel resolves through the descriptor, for a library
        // that takes only paths; good while the folder is held. It runs through the process's
        // link to the descriptor, which the kernel follows to the folder itself: a library that
        // resolves links by the text they hold must take the path as it is given.
        std::string pathThrough(const std::string& name) const;
    };

    // The user's file-system identity and groups on the calling thread alone while it lives, put
    // back on every way out; for a library that does its own file work on the calling thread
    // (SQLite). Nothing changes when the switch is refused (held() false).
    class Identity {
    public:
        explicit Identity(const ConsoleUserFiles& files);
        ~Identity();
        Identity(const Identity&) = delete;
        Identity& operator=(const Identity&) = delete;

        bool held() const { return held_; }

    private:
        std::vector<gid_t> savedGroups_;
        bool groupsChanged_ = false;
        std::optional<gid_t> savedGid_;
        std::optional<uid_t> savedUid_;
        bool held_ = false;
    };

    // Set when this process is root and path is absolute and lies at or below (by its text) a
    // guarded home: the console user's, when that user is not root, or else the one HOME names,
    // when its folder (or the link that names it) belongs to a user other than root; a home of
    // "/" is never guarded. Nothing otherwise, and the caller works on the path as it always has.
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

    // The folder at path, the user's, held open (see HeldFolder); nothing is made.
    HeldFolder holdFolder(const std::string& path, std::string& why) const;

    // The user's own regular file name in a held folder, opened as opening says (made as theirs
    // when missing and opening.create); anything else there (a link, a named pipe, a device, a
    // folder, another user's file) is refused and left as it is.
    OpenedFile openOwnFileIn(const HeldFolder& folder, const std::string& name, const Opening& opening,
                             std::string& why) const;

    // Removes name from a held folder when it is the user's own regular file; nothing there is
    // success; anything else is refused and left as it is.
    bool removeOwnFileIn(const HeldFolder& folder, const std::string& name, std::string& why) const;

private:
    ConsoleUserFiles(UserAccount user, std::string home) : user_(std::move(user)), home_(std::move(home)) {}

    UserAccount user_;
    std::string home_;  // without trailing slashes
};

}  // namespace platform
