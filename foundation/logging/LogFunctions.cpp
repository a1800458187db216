// The zezu free helpers. Nothing here logs: log writes and registration call these.
#include "foundation/logging/LogFunctions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <optional>

#include "platform/ConsoleUserFiles.h"
#include "platform/FileDescriptor.h"
#include "platform/OperatingSystemVersion.h"
#include "platform/UserFolders.h"

namespace zezu {
namespace {

// Start of the last component, and its end (trailing slashes excluded).
struct LastComponent {
    size_t begin;
    size_t end;
};

// Trailing slashes are dropped, then begin goes just after the slash before them. "a/b/" gives
// {2,3}, the "b"; "/" gives {0,1}, the root itself; "" gives {0,0}, an empty component.
LastComponent lastComponent(const std::string& path) {
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    size_t begin = slash == std::string::npos ? 0 : slash + 1;
    // Without this, "/" would get begin 1 and end 1 and look empty.
    if (end == 1 && path[0] == '/') begin = 0;
    return {begin, end};
}

// Position of the extension's "." in the last component, npos when there is none. A
// leading dot names a hidden file, not an extension.
size_t extensionDot(const std::string& path) {
    const LastComponent last = lastComponent(path);
    if (last.end <= last.begin) return std::string::npos;
    // The search can land before the last component, as in "a.b/c" where it finds position 1; the
    // begin test rejects that, and also "dir/.bashrc", whose dot is the component's first
    // character.
    const size_t dot = path.rfind('.', last.end - 1);
    if (dot == std::string::npos || dot <= last.begin) {
        return std::string::npos;
    }
    return dot;
}

// What is at path, a link not followed, when path lies in the home of the user a root process
// acts for (guarded); unguarded paths are for the caller to look at as it always has.
std::optional<struct stat> consoleUserStatus(const std::string& path, bool& guarded) {
    // guarded tells the caller whether ConsoleUserFiles takes over this path; the status it gives
    // does not follow a link, so a link shows as a link.
    const auto files = platform::ConsoleUserFiles::guarding(path);
    guarded = files.has_value();
    if (!files) return std::nullopt;
    std::string why;
    return files->status(path, why);
}

}  // namespace

platform::FileDescriptor openLogFile(const std::string& path, const LogFileOpening& how, bool* created) {
    // Reset first so a failed open never leaves an earlier true behind.
    if (created) *created = false;
    // A guarded path copies every LogFileOpening field into the ConsoleUserFiles opening and
    // returns its descriptor as it comes, invalid included.
    if (const auto files = platform::ConsoleUserFiles::guarding(path)) {
        platform::ConsoleUserFiles::Opening opening;
        opening.access = how.access;
        opening.create = how.create;
        opening.exclusive = how.exclusive;
        opening.truncate = how.truncate;
        opening.mode = how.mode;
        std::string why;
        platform::ConsoleUserFiles::OpenedFile opened = files->openFile(path, opening, why);
        if (created) *created = opened.created;
        return std::move(opened.descriptor);
    }
    // O_NOFOLLOW makes the open fail when the name itself is a symbolic link.
    int flags = how.access | O_NOFOLLOW;
    if (how.create) {
        // Trying O_CREAT|O_EXCL first is how created is known: success means this call made the
        // file. On EEXIST, unless exclusive is asked for, it falls through to opening the existing
        // file; any other error returns the invalid descriptor.
        platform::FileDescriptor made =
            platform::FileDescriptor::open(path.c_str(), flags | O_CREAT | O_EXCL, how.mode);
        if (made.valid() || errno != EEXIST || how.exclusive) {
            if (created) *created = made.valid();
            return made;
        }
    }
    // O_TRUNC is only needed on this path; a file just made exclusively is already empty.
    if (how.truncate) flags |= O_TRUNC;
    return platform::FileDescriptor::open(path.c_str(), flags);
}

bool getCurrentTime(timeval& now) { return ::gettimeofday(&now, nullptr) == 0; }

bool getDatetime(std::string& text) {
    const time_t now = ::time(nullptr);
    tm local{};
    if (!::localtime_r(&now, &local)) return false;
    char buffer[64];
    // The time uses dashes, so the text holds no colon or slash and can sit inside a file name, as
    // appendTimeStampToFile uses it.
    const size_t length = std::strftime(buffer, sizeof buffer, "%m-%d-%Y %H-%M-%S", &local);
    if (length == 0) return false;
    text.assign(buffer, length);
    return true;
}

int getLogMessage(char* buffer, size_t size, const char* format, va_list* arguments) {
    if (!arguments || !buffer || size < 2 || !format) return 0;
    // With the limit size - 1, at most size - 2 characters plus the terminator are written.
    // vsnprintf returns the length the whole text would need, so a result of size - 1 or more
    // means it was cut.
    const int length = std::vsnprintf(buffer, size - 1, format, *arguments);
    if (length < 0) {
        buffer[0] = '\0';
        return 0;
    }
    return length;
}

bool getUserFolder(std::string& path) {
    const std::optional<platform::UserAccount> user = platform::consoleUser();
    if (!user || user->home.empty()) return false;
    path = user->home;
    return true;
}

bool getUserFolderPath(std::string& path) {
    const std::optional<std::string> home = platform::processHomeFolder();
    // Homes longer than 1024 characters are refused; path stays unchanged on any failure.
    if (!home || home->empty() || home->size() > 1024) return false;
    path = *home;
    return true;
}

bool getTempPath(std::string& path) {
    std::string home;
    // Library and Logs are made one level at a time, each 0700 for the console user; path is set
    // only once both exist.
    if (!getUserFolder(home)) return false;
    std::string library = home;
    appendPath(library, "Library");
    if (!platform::makeFolderForConsoleUser(library, 0700)) return false;
    std::string logs = library;
    appendPath(logs, "Logs");
    if (!platform::makeFolderForConsoleUser(logs, 0700)) return false;
    path = logs;
    return true;
}

bool changeFileExtension(std::string& path, const std::string& extension) {
    removeFileExtension(path);
    return addFileExtension(path, extension);
}

bool appendPath(std::string& path, const std::string& component) {
    // Slashes are stripped from both ends of component and from the end of path (a lone "/" kept),
    // then one slash joins them. "dir/" and "/x/" give "dir/x"; "/" and "x" give "/x"; an empty
    // component only trims path.
    size_t first = 0;
    while (first < component.size() && component[first] == '/') ++first;
    std::string rest = component.substr(first);
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (path.empty()) {
        path = rest;
        return true;
    }
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (rest.empty()) return true;
    if (path.back() != '/') path.push_back('/');
    path += rest;
    return true;
}

bool removeLastPathComponent(std::string& path) {
    const LastComponent last = lastComponent(path);
    // begin 0 means no slash precedes the last component: "a" becomes "" and "/" stays "/".
    // Otherwise the slashes before the component go too, so "a//b" becomes "a" and "/a" becomes
    // "/".
    if (last.begin == 0) {
        path = (!path.empty() && path[0] == '/') ? "/" : "";
        return true;
    }
    size_t end = last.begin;
    while (end > 1 && path[end - 1] == '/') --end;
    path.resize(end);
    return true;
}

bool createDirectoryPath(const std::string& path) {
    if (path.empty()) return false;
    if (const auto files = platform::ConsoleUserFiles::guarding(path)) {
        std::string why;
        // Guarded folders are made through ConsoleUserFiles with mode 0777; any other path goes
        // through std::filesystem.
        return files->makeFolders(path, 0777, false, why);
    }
    std::error_code error;
    // create_directories reports false for a folder that already exists, so success is judged by
    // error and a final is_directory check instead.
    std::filesystem::create_directories(path, error);
    return !error && std::filesystem::is_directory(path, error);
}

bool fileExistsAtPath(const std::string& path) {
    bool guarded = false;
    // Guarded, a link at path counts as absent; unguarded, stat follows links and judges the
    // target.
    if (const std::optional<struct stat> found = consoleUserStatus(path, guarded); guarded)
        return found && !S_ISDIR(found->st_mode) && !S_ISLNK(found->st_mode);
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode);
}

bool folderExitsAtPath(const std::string& path) {
    bool guarded = false;
    if (const std::optional<struct stat> found = consoleUserStatus(path, guarded); guarded)
        return found && S_ISDIR(found->st_mode);
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool isFileName(const std::string& text) {
    std::string name;
    return getFilePathBaseName(text, name) && name == text;
}

bool getFileSize(const std::string& path, int64_t& size) {
    bool guarded = false;
    std::optional<struct stat> found = consoleUserStatus(path, guarded);
    if (guarded) {
        // Guarded, only a regular file has a size; unguarded, any entry stat reaches, a folder
        // included, gives its st_size.
        if (!found || !S_ISREG(found->st_mode)) return false;
        size = static_cast<int64_t>(found->st_size);
        return true;
    }
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return false;
    size = static_cast<int64_t>(status.st_size);
    return true;
}

bool addFileExtension(std::string& path, const std::string& extension) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    path += ".";
    path += extension;
    return true;
}

bool getFileExtension(const std::string& path, std::string& extension) {
    const size_t dot = extensionDot(path);
    if (dot == std::string::npos) return false;
    // The extension ends at the component's end, leaving trailing slashes out: "a/b.log/" gives
    // "log".
    extension = path.substr(dot + 1, lastComponent(path).end - dot - 1);
    return true;
}

bool removeFileExtension(std::string& path) {
    const size_t dot = extensionDot(path);
    if (dot == std::string::npos) return true;
    // Cutting at the dot drops the extension and everything after it, trailing slashes included:
    // "a/b.log/" becomes "a/b".
    path.resize(dot);
    return true;
}

bool utilGetCurrentOSVersion(long& major, long& minor, long& patch) {
    const std::optional<platform::OperatingSystemVersion> version = platform::operatingSystemVersion();
    if (!version) return false;
    major = version->major;
    minor = version->minor;
    patch = version->patch;
    return true;
}

bool getFilePathBaseName(const std::string& path, std::string& name) {
    name.clear();
    const LastComponent last = lastComponent(path);
    if (last.end <= last.begin) return false;
    // "/" yields "/" as its own name, since lastComponent treats the root as a component.
    name = path.substr(last.begin, last.end - last.begin);
    return true;
}

bool copyContentOfFileToFile(const std::string& source, const std::string& target) {
    // Both ends go through openLogFile, so a guarded source or target is opened the way the
    // console user would open it.
    const platform::FileDescriptor in = openLogFile(source, LogFileOpening{O_RDONLY});
    if (!in.valid()) return false;
    // Unlinking first keeps "overwrite" while never writing through a planted link.
    if (const auto files = platform::ConsoleUserFiles::guarding(target)) {
        std::string why;
        if (!files->removeFile(target, why)) return false;
    } else if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
        return false;
    }
    // create together with exclusive: if anything appears at target between the unlink and this
    // open, the copy fails instead of writing into it.
    const platform::FileDescriptor out = openLogFile(target, LogFileOpening{O_WRONLY, true, true});
    if (!out.valid()) return false;
    char block[4096];
    for (;;) {
        const ssize_t got = ::read(in.get(), block, sizeof block);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A read of 0 marks the end of the source; a copy that fails partway leaves a partial
        // target.
        if (got == 0) return true;
        if (!platform::writeAll(out.get(), {block, static_cast<size_t>(got)})) return false;
    }
}

bool appendTimeStampToFile(std::string& path) {
    std::string stamp;
    if (!getDatetime(stamp)) return false;
    std::string extension;
    // The extension is read before removeFileExtension cuts it and is put back after the stamp;
    // "dir/app", with none, becomes "dir/app <stamp>".
    const bool hasExtension = getFileExtension(path, extension);
    std::string result = path;
    removeFileExtension(result);
    result += " " + stamp;
    if (hasExtension) addFileExtension(result, extension);
    path = result;
    return true;
}

}  // namespace zezu
