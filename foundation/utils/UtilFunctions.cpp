// The util free functions, logging through the process-wide facade under "Native-Utils".
#include "foundation/utils/UtilFunctions.h"

#include "foundation/logging/LogFacade.h"
#include "foundation/utils/FolderLookup.h"
#include "platform/ConsoleUserFiles.h"
#include "platform/UserFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace {

const char* const kComponent = "Native-Utils";

bool pathExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// Sets owner, group and then the mode on a folder without following a link there.
bool applyOwnerAndMode(const char* path, uid_t owner, gid_t group, mode_t mode) {
    // O_NOFOLLOW makes a link at the final name fail the open, so fchown and fchmod act on the
    // opened folder itself, never on a link's target.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    // fchmod runs only after fchown succeeded, so the mode is set last.
    bool ok = fchown(fd, owner, group) == 0 && fchmod(fd, mode) == 0;
    close(fd);
    return ok;
}

// utilCreateDirectoryPathWithAttributes in the home of the user a root process acts for: each
// folder from the home down, that user's; an owner or group other than theirs is not given.
bool createConsoleUserFolders(const platform::ConsoleUserFiles& files, const std::string& path, uid_t owner,
                              gid_t group, mode_t mode) {
    // Owner and group count only when both differ from -1; one alone is treated as none. When
    // given, they must be this user's, or nothing is made.
    const bool attributes = owner != static_cast<uid_t>(-1) && group != static_cast<gid_t>(-1);
    if (attributes && (owner != files.user().uid || group != files.user().gid)) return false;
    std::string why;
    // With attributes the modes are set exactly; otherwise the umask applies. The reason text is
    // dropped.
    return files.makeFolders(path, mode, attributes, why);
}

}  // namespace

bool utilGetStringFromNativeString(const char* text, std::string& out) {
    if (!text) return false;
    out = text;
    return true;
}

bool utilGetNativeStringFromString(const std::string& text, std::string& out) {
    out = text;
    return true;
}

bool utilGetNativeStringFromArray(const char* text, std::string& out) {
    return utilGetStringFromNativeString(text, out);
}

bool utilGetNativeStringFromInt(int value, std::string& out) {
    char buffer[16];
    // 16 bytes hold any 32-bit int: "-2147483648" is 11 characters plus NUL.
    std::snprintf(buffer, sizeof buffer, "%d", value);
    out = buffer;
    return true;
}

bool utilCreateDirectoryPath(const std::string& path, bool ignored) {
    // The bool is unused; -1 owner and group mean no chown, so only mode 0775 (less the umask at
    // mkdir) applies.
    return utilCreateDirectoryPathWithAttributes(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0775);
}

bool utilCreateDirectoryPathWithAttributes(const char* path, uid_t owner, gid_t group, unsigned short mode) {
    if (!path || !*path) return false;
    const std::string folder = path;
    // A guarded path is handled wholly by ConsoleUserFiles, with no recursion or mkdir here.
    if (const auto files = platform::ConsoleUserFiles::guarding(folder))
        return createConsoleUserFolders(*files, folder, owner, group, static_cast<mode_t>(mode));
    const std::string parent = ZEZUUtils::folders::folderPart(folder);
    // The recursion ends at the top of the path: "" and "." (relative) or "/".
    if (!parent.empty() && parent != "." && parent != "/" && !pathExists(parent)) {
        // Only missing parents recurse, so an existing parent's owner and mode are left alone.
        if (!utilCreateDirectoryPathWithAttributes(parent.c_str(), owner, group, mode)) return false;
    }
    // pathExists follows links and accepts any entry present, and a concurrent creator's EEXIST
    // also counts as success.
    if (!pathExists(folder) && mkdir(path, static_cast<mode_t>(mode)) != 0 && errno != EEXIST) return false;
    // Ownership and mode are reapplied even to a final folder that already existed.
    if (owner != static_cast<uid_t>(-1) && group != static_cast<gid_t>(-1))
        return applyOwnerAndMode(path, owner, group, static_cast<mode_t>(mode));
    return true;
}

bool utilFileExitsAtPath(const std::string& path) {
    if (const auto files = platform::ConsoleUserFiles::guarding(path)) {
        std::string why;
        const auto found = files->status(path, why);
        // status is lstat-based, so in a guarded home a link is never counted as a file. The
        // unguarded branch's stat follows links, so a link to a file counts there.
        return found && !S_ISDIR(found->st_mode) && !S_ISLNK(found->st_mode);
    }
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool utilDeleteFileIfExitsAtPath(const std::string& path, bool ignored) {
    // A missing path or a folder reports success without deleting anything.
    if (!utilFileExitsAtPath(path)) return true;
    std::string why;
    if (const auto files = platform::ConsoleUserFiles::guarding(path)) {
        if (files->removeFile(path, why)) return true;
    } else if (std::remove(path.c_str()) == 0) {
        return true;
    } else {
        why = std::strerror(errno);
    }
    // why holds ConsoleUserFiles' reason or strerror of remove's errno.
    Logger::getInstance()->logFatal(kComponent, "Error in utilDeleteFileIfExitsAtPath %s. error %s", path.c_str(),
                                    why.c_str());
    return false;
}

bool utilEncodeDataInBase64(const void* data, int length, std::string& out) {
    // A null pointer or a length of 0 or less fails, and out is left untouched.
    if (!data || length <= 0) {
        Logger::getInstance()->logInfo(kComponent, "Invalid arguments to utilEncodeDataInBase64.");
        return false;
    }
    const auto* bytes = static_cast<const unsigned char*>(data);
    // back_inserter appends, so anything already in out stays in front of the encoding.
    Base64Encode(bytes, bytes + length, std::back_inserter(out));
    return true;
}

bool util_getUserFolderPath(std::string& out) {
    // The process's own home, unlike utilGetUserFolderPath below, which uses the console user's
    // home and treats an empty one as failure.
    auto home = platform::processHomeFolder();
    if (!home) return false;
    out = *home;
    return true;
}

bool utilGetUserFolderPath(std::string& out) {
    auto user = platform::consoleUser();
    if (!user || user->home.empty()) return false;
    out = user->home;
    return true;
}

bool utilGetUserAppDataFolder(std::string& out) {
    std::string folder;
    // ~/Library stays private where we make it; Application Support inside it is readable.
    if (!ZEZUUtils::folders::processUserFolder("Library", 0700, folder) ||
        !ZEZUUtils::folders::processUserFolder("Library/Application Support", 0755, folder)) {
        Logger::getInstance()->logWarn(
            kComponent, "Failed in finding location information  in utilGetUserAppDataFolder error:%d", errno);
        return false;
    }
    out = folder;
    return true;
}

bool utilGetZCFPath(std::string& out) {
    std::string folder;
    if (!ZEZUUtils::folders::localFolder("/Library/Application Support", folder)) return false;
    // Fails when localFolder does, and out is then left untouched.
    out = folder + "/Zarvo";
    return true;
}

bool utilRemoveFileSpec(std::string& path) {
    std::string folder = ZEZUUtils::folders::folderPart(path);
    // On failure path is left unchanged.
    if (folder.empty()) return false;
    path = folder;
    return true;
}
